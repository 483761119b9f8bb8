#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace e2e {

namespace {

// True when nothing is bound to the loopback port now.
bool canBind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = bind(fd, (sockaddr*)&a, sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The lowest port the kernel gives outgoing connections.
int firstEphemeralPort() {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return f >> low ? low : 32768;
}

// Any port the kernel finds free.
int kernelPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace

bool testPortRange(int* low, int* high) {
    const char* v = getenv("VEK_TEST_PORTS");
    if (v == nullptr || *v == 0) return false;
    int lo = 0, hi = 0, used = 0;
    if (sscanf(v, "%d-%d%n", &lo, &hi, &used) != 2 || v[used] != 0 || lo < 1024 || hi > 65535 || lo > hi) {
        fprintf(stderr, "VEK_TEST_PORTS=%s is no range LOW-HIGH of ports from 1024 to 65535\n", v);
        exit(2);
    }
    *low = lo;
    *high = hi;
    return true;
}

int freePort() {
    // Below the ports the kernel hands to outgoing connections: the clients
    // of other tests would otherwise take one between this choice and vek's
    // bind. Each choice is held by a lock on a file of its own until this
    // test program ends, so that tests running side by side, in any build
    // tree, never choose the same port.
    static std::mutex guard;
    std::lock_guard<std::mutex> hold(guard);
    int first = 10000, last = firstEphemeralPort() - 1;
    bool ranged = testPortRange(&first, &last);
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/vek-test-ports";
    mkdir(dir.c_str(), 01777);
    chmod(dir.c_str(), 01777);
    if (ranged || last - first >= 1000) {
        int span = last - first + 1;
        long seed = getpid() * 7919L + (long)std::chrono::steady_clock::now().time_since_epoch().count();
        int at = (int)(seed % span);
        if (at < 0) at += span;
        for (int tries = 0; tries < span; ++tries, at = (at + 1) % span) {
            int port = first + at;
            std::string file = dir + "/" + std::to_string(port);
            int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !canBind(port)) {
                ::close(fd);
                continue;
            }
            return port; // fd stays open: the lock lasts as long as the program
        }
        if (ranged) {
            fprintf(stderr, "VEK_TEST_PORTS=%d-%d: no port of the range is free\n", first, last);
            return -1;
        }
    }
    // No such range on this machine.
    return kernelPort();
}

int portToBind() {
    int low, high;
    return testPortRange(&low, &high) ? freePort() : 0;
}

} // namespace e2e
