// Measures what users feel of vek's speed, against the targets below:
//   1. launch cycles per second in immediate mode (an instance that exits at
//      once with a code that does not stop vek), and vek's resident memory
//      and descriptor count before and after them;
//   2. the time from a client's connect to the answer, in on-demand mode,
//      when that very connection starts the instance.
// Usage: launch_bench <vek> <sample-instance> [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kTargetLaunchesPerSecond = 50.0;
constexpr double kTargetFirstAnswerMs = 100.0;
constexpr long kTargetRssGrowthKiB = 512;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string makeHome(const std::string& settings, const std::string& progArgs)
{
    char tmpl[] = "/tmp/vek-bench.XXXXXX";
    std::string home = mkdtemp(tmpl);
    std::string vekDir = home + "/.tarv/private/vek";
    std::string cmd = "mkdir -p '" + vekDir + "'";
    if (system(cmd.c_str()) != 0) exit(2);
    writeFile(vekDir + "/vek.properties", settings);
    writeFile(vekDir + "/progArgs.config", progArgs);
    return home;
}

struct Vek {
    pid_t pid = -1;
    int out = -1;
    std::string buffer;
};

Vek startVek(const std::string& vek, const std::string& home)
{
    int fds[2];
    if (pipe(fds) != 0) exit(2);
    Vek v;
    v.pid = fork();
    if (v.pid == 0) {
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(fds[0]);
        execl(vek.c_str(), vek.c_str(), home.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    v.out = fds[0];
    return v;
}

// Reads what vek printed during `ms` milliseconds and returns how often
// `needle` occurred in it.
long countFor(Vek& v, const char* needle, int ms)
{
    long count = 0;
    auto start = Clock::now();
    char chunk[65536];
    std::string carry;
    while (msSince(start) < ms) {
        pollfd p{v.out, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(v.out, chunk, sizeof chunk);
        if (n <= 0) break;
        carry.append(chunk, (size_t)n);
        size_t pos = 0, hit;
        while ((hit = carry.find(needle, pos)) != std::string::npos) {
            ++count;
            pos = hit + strlen(needle);
        }
        size_t keep = std::min(carry.size(), strlen(needle));
        carry.erase(0, carry.size() - keep);
    }
    return count;
}

long statusKiB(pid_t pid, const char* key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
    return -1;
}

int fdCount(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

void stopVek(Vek& v, const std::string& home)
{
    kill(v.pid, SIGKILL);
    waitpid(v.pid, nullptr, 0);
    close(v.out);
    // Instances whose cwd is the home directory are ours.
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/%d/cwd", pid);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == home) kill(pid, SIGKILL);
    }
    closedir(d);
    std::string cmd = "rm -rf '" + home + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", home.c_str());
}

// One GET; returns the milliseconds until the whole answer arrived, or -1.
double timedGet(int port, const char* path)
{
    auto start = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    std::string req = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    if (write(fd, req.data(), req.size()) < 0) {
        close(fd);
        return -1;
    }
    char buf[4096];
    bool any = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        any = true;
    }
    close(fd);
    return any ? msSince(start) : -1;
}

bool verdict(const char* what, bool ok)
{
    printf("  %-44s %s\n", what, ok ? "meets target" : "MISSES TARGET");
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <vek> <sample-instance> [seconds]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // vek starts instances in the home directory: the paths must not be relative.
    char resolved[4096];
    std::string vek = realpath(argv[1], resolved) ? resolved : argv[1];
    std::string child = realpath(argv[2], resolved) ? resolved : argv[2];
    int seconds = argc > 3 ? atoi(argv[3]) : 5;
    bool allOk = true;

    {
        int port = freePort();
        std::string home = makeHome(
            "/config/http/port=" + std::to_string(port) +
                "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n",
            child + "\n--id=$INSTANCE_ID\n--exit=2\n--exit-after=0\n");
        Vek v = startVek(vek, home);
        countFor(v, "Instance ", 1000); // warm-up
        long rssBefore = statusKiB(v.pid, "VmRSS:");
        int fdsBefore = fdCount(v.pid);
        long launches = countFor(v, "Instance ", seconds * 1000);
        long rssAfter = statusKiB(v.pid, "VmRSS:");
        int fdsAfter = fdCount(v.pid);
        double rate = launches / (double)seconds;
        printf("immediate mode, instance exits at once (code 2)\n");
        printf("  launch cycles per second: %.1f (target >= %.0f)\n", rate, kTargetLaunchesPerSecond);
        printf("  resident memory: %ld KiB -> %ld KiB after %ld more cycles\n", rssBefore, rssAfter,
               launches);
        printf("  descriptors:     %d -> %d\n", fdsBefore, fdsAfter);
        allOk &= verdict("launch rate", rate >= kTargetLaunchesPerSecond);
        allOk &= verdict("memory flat", rssAfter - rssBefore <= kTargetRssGrowthKiB);
        allOk &= verdict("descriptors flat", fdsAfter == fdsBefore);
        stopVek(v, home);
    }

    {
        int port = freePort();
        std::string home = makeHome(
            "/config/http/port=" + std::to_string(port) + "\n/config/http/ipAddress=127.0.0.1\n",
            child + "\n--id=$INSTANCE_ID\n");
        Vek v = startVek(vek, home);
        countFor(v, "started", 1000);
        std::vector<double> samples;
        for (int i = 0; i < 20; ++i) {
            double ms = timedGet(port, "/");
            if (ms >= 0) samples.push_back(ms);
            timedGet(port, "/exit/2");
            countFor(v, "Instance ", 300);
        }
        std::sort(samples.begin(), samples.end());
        double median = samples.empty() ? -1 : samples[samples.size() / 2];
        printf("on-demand mode, the connection starts the instance\n");
        printf("  connect-to-answer median: %.1f ms over %zu runs (target <= %.0f ms)\n", median,
               samples.size(), kTargetFirstAnswerMs);
        allOk &= verdict("first answer", median >= 0 && median <= kTargetFirstAnswerMs);
        stopVek(v, home);
    }
    return allOk ? 0 : 1;
}
