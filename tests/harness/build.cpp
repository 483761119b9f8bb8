// The build under test, as the environment names it, and the helpers the
// harness's other files share.
#include "harness.h"
#include "internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

std::string envOr(const char* name, const std::string& dflt) {
    const char* v = getenv(name);
    return v ? std::string(v) : dflt;
}

Clock::time_point deadlineAfter(int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = defaultTimeoutMs();
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string findOnPath(const std::string& name) {
    std::string path = envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

bool startsWithPath(const std::string& path, const std::string& prefix) {
    return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Used for the prefix clone and wineserver.
int runQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             int timeoutMs) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extraEnv) replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced) envStore.push_back(kv);
    }
    for (const auto& x : extraEnv) envStore.push_back(x);
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& x : envStore) ev.push_back(const_cast<char*>(x.c_str()));
    ev.push_back(nullptr);
    std::string prog = argv[0].find('/') == std::string::npos ? findOnPath(argv[0]) : argv[0];
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execve(prog.c_str(), av.data(), ev.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        sleepMs(10);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ---- The build under test ---------------------------------------------------------

bool isWine() { return envOr("VEK_TARGET") == "wine"; }
std::string vekBinary() { return envOr("VEK_BIN"); }
std::string vekFpBinary() { return isWine() ? std::string() : envOr("VEK_FP_BIN"); }
std::string childBinary() { return envOr("VEK_CHILD"); }
std::string execBinary() { return envOr("VEK_EXEC"); }
std::string serversDir() { return envOr("VEK_SERVERS_DIR"); }

bool sanitized() {
    const char* v = getenv("VEK_SANITIZED");
    return v != nullptr && *v != 0;
}

int scaled(int ms) { return isWine() ? ms * 3 : ms; }
// A bound only: a wait that is met returns at once, so a generous bound costs
// nothing but the time a failing test takes to say so, and a busy machine
// (eight tests a core, or a Wine start beside them) gets the time it needs.
int defaultTimeoutMs() { return isWine() ? 120000 : 30000; }

int expectedStatus(int code) { return code & 0xff; }
} // namespace e2e
