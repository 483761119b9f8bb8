// Measures vek against what users would run instead, side by side in one run,
// and judges the ratios against the targets in bench/README.md (exit status 1
// when one misses, 2 when the bench itself cannot run). Every supervisor runs
// the same instance program, tiny_server. Repetitions are interleaved (vek,
// then the other tool, then vek again, ...) and reported as the median with
// the minimum and maximum.
//
// Usage: compare_bench <vek> <tiny_server> <spawn_loop> [--reps=N] [--only=SECTION]
// (sections: crash syscalls firstbyte accepting burst gunicorn recycling
// thousand idle cmdline)
// Needs on PATH: wrk, systemd-socket-activate, start_server; perf and strace
// for the system-call counts, /usr/bin/gunicorn and vek-exec beside vek for
// the gunicorn section (each skipped with a note when missing).
#include "procfs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Targets ---------------------------------------------------------------------
constexpr double kCrashLoopRatio = 0.95;     // vek's relaunch rate / the spawn loop's
constexpr double kColdFirstByteRatio = 0.70; // vek / systemd-socket-activate
constexpr double kRecyclingThroughput = 0.97; // recycling every 0.5 s / no recycling
constexpr long kIdleRssKiB = 2048;
constexpr double kLongCommandFileMillis = 10.0; // per launch, 8,000 lines

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

std::string vekPath, serverPath, loopPath;
int reps = 7;
bool allMet = true;
bool anyUnjudged = false;
// What other processes may take of the CPUs the bench runs on before its
// figures say more about them than about vek.
constexpr double kLoadedShare = 0.10;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<pid_t> childrenOf(pid_t parent);

// The supervisors and tools started and not yet stopped, for cannotRun to end.
std::mutex runningLock;
std::vector<pid_t> running;

[[noreturn]] void cannotRun(const std::string& why)
{
    fprintf(stderr, "compare_bench: %s\n", why.c_str());
    std::lock_guard<std::mutex> g(runningLock);
    for (pid_t pid : running) {
        std::vector<pid_t> children = childrenOf(pid);
        kill(pid, SIGKILL);
        for (pid_t c : children) kill(c, SIGKILL);
    }
    _exit(2);
}

// ---- Statistics ------------------------------------------------------------------

struct Spread {
    double median = -1, low = -1, high = -1;
};

Spread spread(std::vector<double> v)
{
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

std::string show(const Spread& s, const char* format = "%.2f")
{
    char a[64], b[64], c[64];
    snprintf(a, sizeof a, format, s.median);
    snprintf(b, sizeof b, format, s.low);
    snprintf(c, sizeof c, format, s.high);
    return std::string(a) + " (" + b + "-" + c + ")";
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) r.push_back(a[i] / b[i]);
    return r;
}

// ---- Load from other processes ---------------------------------------------------
// A section's figures hold only when the CPUs the bench may run on were its
// own: their busy time (from /proc/stat) less what the bench and everything it
// started and reaped used (getrusage) is what other processes took meanwhile.

struct LoadWatch {
    Clock::time_point start;
    long long busyTicks = 0; // on the CPUs of the bench's affinity mask
    double ownSeconds = 0;
    int cpus = 1;
};

long long busyTicksOfMask(int* cpus)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof mask, &mask);
    *cpus = CPU_COUNT(&mask);
    long long busy = 0;
    for (const auto& c : e2e::cpuTicks()) {
        if (!CPU_ISSET(c.first, &mask)) continue;
        const e2e::CpuTicks& t = c.second;
        busy += (long long)(t.user + t.nice + t.system + t.irq + t.softirq + t.steal);
    }
    return busy;
}

double ownCpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage u;
        getrusage(who, &u);
        total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    }
    return total;
}

LoadWatch watchLoad()
{
    LoadWatch w;
    w.start = Clock::now();
    w.busyTicks = busyTicksOfMask(&w.cpus);
    w.ownSeconds = ownCpuSeconds();
    return w;
}

// The share of the bench's CPUs that other processes used since `w`.
double othersShare(const LoadWatch& w)
{
    int cpus;
    double busy = (busyTicksOfMask(&cpus) - w.busyTicks) / (double)sysconf(_SC_CLK_TCK);
    double own = ownCpuSeconds() - w.ownSeconds;
    double available = msSince(w.start) / 1000 * w.cpus;
    return available > 0 ? std::max(0.0, busy - own) / available : 0;
}

// The section's load, printed; true when its figures may be judged.
LoadWatch sectionLoad;
bool sectionQuiet = true;

void beginSection() { sectionLoad = watchLoad(); }

void endSection()
{
    double share = othersShare(sectionLoad);
    sectionQuiet = share <= kLoadedShare;
    printf("  other processes took %.0f%% of the %d CPUs the bench runs on%s\n", share * 100, sectionLoad.cpus,
           sectionQuiet ? "" : ": the machine is loaded, these figures are not judged");
}

// A speed is judged only when the section ran on a quiet machine (endSection
// first); what failed or leaked is judged whatever the load.
void verdict(const std::string& what, bool met, bool speed = true)
{
    if (speed && !sectionQuiet) {
        printf("  %-58s %s\n", what.c_str(), met ? "not judged (would meet)" : "not judged (would miss)");
        anyUnjudged = true;
        return;
    }
    printf("  %-58s %s\n", what.c_str(), met ? "meets target" : "MISSES TARGET");
    if (!met) allMet = false;
}

// ---- Processes -------------------------------------------------------------------

struct Proc {
    pid_t pid = -1;
    int out = -1; // its standard output, when captured
    int err = -1; // its standard error, when captured
};

// With `outFile`, the standard output goes to that file instead (captureOut is
// then ignored): nobody reads it while the process runs.
Proc startProc(const Strings& args, const Strings& env, const std::string& cwd, bool captureOut,
               bool captureErr, const std::string& outFile = "")
{
    if (!outFile.empty()) captureOut = false;
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (captureOut && pipe2(outPipe, O_CLOEXEC) != 0) cannotRun("pipe");
    if (captureErr && pipe2(errPipe, O_CLOEXEC) != 0) cannotRun("pipe");
    // Everything the child needs is made before the fork: the bench has threads,
    // and a forked child may only make async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int fileOut = -1;
    if (!outFile.empty()) {
        fileOut = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fileOut < 0) cannotRun("cannot create " + outFile);
    }
    Proc p;
    p.pid = fork();
    if (p.pid < 0) cannotRun("fork");
    if (p.pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(fileOut >= 0 ? fileOut : captureOut ? outPipe[1] : devnull, 1);
        dup2(captureErr ? errPipe[1] : devnull, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (fileOut >= 0) close(fileOut);
    {
        std::lock_guard<std::mutex> g(runningLock);
        running.push_back(p.pid);
    }
    if (captureOut) {
        close(outPipe[1]);
        p.out = outPipe[0];
    }
    if (captureErr) {
        close(errPipe[1]);
        p.err = errPipe[0];
    }
    return p;
}

// The pids whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> found;
    for (const e2e::ProcInfo& p : e2e::scanProcesses())
        if (p.ppid == parent && p.pid > 1) found.push_back(p.pid);
    return found;
}

// Waits up to ms for the process to end; true when it did (and was reaped).
bool reap(pid_t pid, int ms, int* status = nullptr)
{
    auto start = Clock::now();
    int s = 0;
    do {
        if (waitpid(pid, &s, WNOHANG) == pid) {
            if (status != nullptr) *status = s;
            // Reaped, its pid may be reused: no longer ours to signal.
            std::lock_guard<std::mutex> g(runningLock);
            running.erase(std::remove(running.begin(), running.end(), pid), running.end());
            return true;
        }
        sleepMs(2);
    } while (msSince(start) < ms);
    return false;
}

// Ends a supervisor we started and the instances it started.
void stopProc(Proc& p, int signal = SIGKILL)
{
    if (p.pid <= 1) return;
    std::vector<pid_t> children = childrenOf(p.pid);
    kill(p.pid, signal);
    if (!reap(p.pid, 3000)) {
        kill(p.pid, SIGKILL);
        reap(p.pid, 3000);
    }
    for (pid_t c : children) kill(c, SIGKILL);
    {
        std::lock_guard<std::mutex> g(runningLock);
        running.erase(std::remove(running.begin(), running.end(), p.pid), running.end());
    }
    p.pid = -1;
}


long wakeups(pid_t pid)
{
    return e2e::procStatusField(pid, "voluntary_ctxt_switches:") +
           e2e::procStatusField(pid, "nonvoluntary_ctxt_switches:");
}


// The fewest descriptors seen over half a second: each live instance holds a
// few of vek's, and instances come and go while vek recycles.
int fewestFds(pid_t pid)
{
    int fewest = e2e::fdCount(pid);
    for (int i = 0; i < 50; ++i) {
        sleepMs(10);
        int n = e2e::fdCount(pid);
        if (n >= 0 && n < fewest) fewest = n;
    }
    return fewest;
}


// ---- Console readers ---------------------------------------------------------------

// Reads a supervisor's console in the background and counts the lines that
// matter to the bench.
struct Reader {
    std::thread thread;
    std::atomic<long> exited{0}, launches{0}, started{0}, workers{0}, alarms{0};
    std::mutex lock;
    Strings alarmLines;

    void line(const std::string& l)
    {
        if (l.rfind("Instance ", 0) == 0 && l.find(" exited") != std::string::npos) ++exited;
        else if (l.rfind("id ", 0) == 0 && l.find(" for pid ") != std::string::npos) ++launches;
        else if (l.size() > 8 && l.compare(l.size() - 8, 8, " started") == 0) ++started;
        else if (l.find("starting new worker") != std::string::npos) ++workers;
        else if (l.find("rror") != std::string::npos || l.find("nable") != std::string::npos ||
                 l.find("failed") != std::string::npos) {
            ++alarms;
            std::lock_guard<std::mutex> g(lock);
            if (alarmLines.size() < 5) alarmLines.push_back(l);
        }
    }
};

// Counts the whole lines in carry and keeps the unfinished rest.
void feed(Reader& r, std::string& carry)
{
    size_t from = 0, nl;
    while ((nl = carry.find('\n', from)) != std::string::npos) {
        std::string l = carry.substr(from, nl - from);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        r.line(l);
        from = nl + 1;
    }
    carry.erase(0, from);
}

void startReader(Reader& r, int fd)
{
    r.thread = std::thread([&r, fd] {
        std::string carry;
        char chunk[65536];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            carry.append(chunk, (size_t)n);
            feed(r, carry);
        }
        close(fd);
    });
}

bool waitFor(const std::function<bool()>& ready, int ms)
{
    auto start = Clock::now();
    while (!ready()) {
        if (msSince(start) > ms) return false;
        sleepMs(1);
    }
    return true;
}

// ---- Homes and sockets -------------------------------------------------------------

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

// True once something listens on the port (found without connecting, which
// would start an on-demand server).
bool listening(int port) { return e2e::isListening(port); }

std::string tempDir()
{
    char tmpl[] = "/tmp/vek-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) cannotRun("mkdtemp");
    return tmpl;
}

void removeTree(const std::string& dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// Where vek's console goes. A pipe read live wakes the bench's reader at
// every line vek writes, and that wake-up is paid inside vek's write: a file
// costs vek no more than a terminal or a log would, and is read by the bench
// only when it looks (catchUp).
enum class Console { Pipe, File };

struct Vek {
    std::string home;
    int port = 0;
    Proc proc;
    Reader reader;
    std::string consoleFile; // empty when the console is a pipe
    int consoleFd = -1;
    std::string carry;
};

// Counts what vek has written to its console file since the last look; with
// the console on a pipe the reader thread counts as it goes.
void catchUp(Vek& v)
{
    if (v.consoleFile.empty()) return;
    if (v.consoleFd < 0) v.consoleFd = open(v.consoleFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (v.consoleFd < 0) return;
    char chunk[65536];
    ssize_t n;
    while ((n = read(v.consoleFd, chunk, sizeof chunk)) > 0) v.carry.append(chunk, (size_t)n);
    feed(v.reader, v.carry);
}

// Makes a fresh home for vek whose command file holds `command`, one entry a line.
void makeVekHome(Vek& v, const std::string& settings, const Strings& command)
{
    v.home = tempDir();
    v.port = freePort();
    std::string dir = v.home + "/.tarv/private/vek";
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0) cannotRun("mkdir");
    std::ofstream(dir + "/vek.properties")
        << "/config/http/port=" << v.port << "\n/config/http/ipAddress=127.0.0.1\n"
        << settings;
    std::ofstream args(dir + "/progArgs.config");
    for (const std::string& c : command) args << c << "\n";
}

// Starts vek on the home made by makeVekHome.
void runVek(Vek& v, Console console = Console::File)
{
    if (console == Console::File) {
        v.consoleFile = v.home + "/console.txt";
        v.proc = startProc({vekPath, v.home}, {}, "", false, false, v.consoleFile);
    } else {
        v.proc = startProc({vekPath, v.home}, {}, "", true, false);
        startReader(v.reader, v.proc.out);
    }
}

void startVek(Vek& v, const std::string& settings, const Strings& command,
              Console console = Console::File)
{
    makeVekHome(v, settings, command);
    runVek(v, console);
}

// Waits up to ms until ready() holds of what vek has written.
bool waitForVek(Vek& v, const std::function<bool()>& ready, int ms)
{
    return waitFor([&] {
        catchUp(v);
        return ready();
    }, ms);
}

void stopVek(Vek& v)
{
    stopProc(v.proc);
    if (v.reader.thread.joinable()) v.reader.thread.join();
    catchUp(v);
    if (v.consoleFd >= 0) close(v.consoleFd);
    removeTree(v.home);
}

const char* kImmediate = "/config/vek/immediateStart=1\n";
const char* kRecycling = "/config/vek/recycle/pauseTime=1\n";

// ---- Clients ---------------------------------------------------------------------

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One GET of `path` on a new connection, the whole answer read into `answer`:
// the microseconds from the connect to its first byte, or -1.
double request(int port, const char* path, std::string* answer)
{
    auto start = Clock::now();
    answer->clear();
    int fd = connectTo(port);
    if (fd < 0) return -1;
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    double micros = -1;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (micros < 0) micros = msSince(start) * 1000;
            answer->append(buf, (size_t)n);
        }
    }
    close(fd);
    return micros;
}

// The microseconds to the first byte of an answer to `path`, or -1; `ok` when
// it was tiny_server's whole 200 answer.
double firstByte(int port, const char* path, bool* ok = nullptr)
{
    std::string answer;
    double micros = request(port, path, &answer);
    if (ok != nullptr) *ok = answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.size() >= 3 &&
                             answer.compare(answer.size() - 3, 3, "ok\n") == 0;
    return micros;
}

// Opens a new connection per request until stopped; counts answers and failures.
struct Probe {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<long> ok{0}, failed{0};
};

void startProbe(Probe& p, int port)
{
    p.thread = std::thread([&p, port] {
        while (!p.stop) {
            bool good = false;
            firstByte(port, "/probe", &good);
            if (good) ++p.ok;
            else ++p.failed;
            sleepMs(1);
        }
    });
}

void stopProbe(Probe& p)
{
    p.stop = true;
    if (p.thread.joinable()) p.thread.join();
}

bool serving(int port)
{
    return waitFor([port] {
        bool good = false;
        firstByte(port, "/", &good);
        return good;
    }, 10000);
}

// ---- 1. Crash loop -----------------------------------------------------------------

// vek's full-speed crash-loop rate, for the system-call section's share of
// the status file (0 until measured).
double crashCyclesPerSecond = 0;

double vekCrashRate(double seconds, const Strings& command, Console console)
{
    Vek v;
    startVek(v, kImmediate, command, console);
    if (!waitForVek(v, [&] { return v.reader.exited >= 3; }, 60000)) {
        stopVek(v);
        return 0;
    }
    catchUp(v);
    long before = v.reader.exited;
    auto start = Clock::now();
    sleepMs((int)(seconds * 1000));
    catchUp(v);
    double rate = (v.reader.exited - before) / (msSince(start) / 1000);
    stopVek(v);
    return rate;
}

double loopCrashRate(double seconds, bool setsid = false)
{
    char duration[32];
    snprintf(duration, sizeof duration, "%.2f", seconds);
    Strings args = {loopPath, duration, serverPath, "--exit=2"};
    if (setsid) args.insert(args.begin() + 1, "--setsid");
    Proc p = startProc(args, {}, "", true, false);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(p.out, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(p.out);
    reap(p.pid, 10000);
    long cycles = 0;
    double elapsed = 0;
    if (sscanf(text.c_str(), "cycles %ld seconds %lf", &cycles, &elapsed) != 2 || elapsed <= 0)
        cannotRun("spawn_loop printed: " + text);
    return cycles / elapsed;
}

void crashLoop()
{
    printf("\n== Crash loop: an instance that exits at once with code 2, relaunched\n");
    std::vector<double> vek, loop, piped, sessions;
    const Strings command = {serverPath, "--id=$INSTANCE_ID", "--exit=2"};
    for (int r = 0; r < reps; ++r) {
        vek.push_back(vekCrashRate(2.0, command, Console::File));
        loop.push_back(loopCrashRate(2.0));
        piped.push_back(vekCrashRate(2.0, command, Console::Pipe));
        sessions.push_back(loopCrashRate(2.0, true));
    }
    // Judged against the loop that does the same system work as vek: the
    // hand-off, and a session for each child, as each windowless instance gets.
    crashCyclesPerSecond = spread(vek).median;
    Spread ratio = spread(ratios(vek, sessions));
    printf("  vek, console to a file           %s cycles/s\n", show(spread(vek), "%.0f").c_str());
    printf("  spawn loop, hand-off and session %s cycles/s\n", show(spread(sessions), "%.0f").c_str());
    printf("  vek / that spawn loop            %s   (target >= %.2f)\n", show(ratio).c_str(),
           kCrashLoopRatio);
    // Without a target: the loop without sessions, and the console on a pipe.
    printf("  spawn loop, hand-off only        %s cycles/s; vek / it %s\n", show(spread(loop), "%.0f").c_str(),
           show(spread(ratios(vek, loop))).c_str());
    printf("  vek, console on a pipe read live %s cycles/s, %s of the loop with sessions\n",
           show(spread(piped), "%.0f").c_str(), show(spread(ratios(piped, sessions))).c_str());
    endSection();
    verdict("crash-loop rate", ratio.median >= kCrashLoopRatio);
}

// ---- 2. System calls per cycle ---------------------------------------------------

constexpr double kCallsPerCycle = 27; // the 24 the system needs, and 3 more

struct CallCount {
    long cycles = 0;
    std::map<std::string, long> supervisor, child; // child: before its exec; supervisor: not the status file's
    long statusCalls = 0, statusWrites = 0;        // the status file's rewrites, apart
};

// A supervisor's call on vek's status file or its directory (strace -yy
// names every descriptor's path): the rewrite is timed, not per cycle.
bool statusFileCall(const std::string& line)
{
    return line.find("vek.status") != std::string::npos || line.find("/.tarv/private/vek>") != std::string::npos ||
           line.find("/.tarv/private/vek\"") != std::string::npos;
}

// Traces the running process `pid` (and what it starts) for `ms`. strace -ff
// writes one file per process: the supervisor's, and one per child, whose
// calls count up to its execve (after it, the calls are the instance's).
CallCount traceCycles(pid_t pid, int ms)
{
    std::string out = tempDir();
    Proc s = startProc({"strace", "-ff", "-qq", "-yy", "-o", out + "/trace", "-p", std::to_string(pid)}, {},
                       "", false, false);
    sleepMs(ms);
    kill(s.pid, SIGINT);
    reap(s.pid, 10000);
    CallCount c;
    DIR* d = opendir(out.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (strncmp(e->d_name, "trace.", 6) != 0) continue;
        bool supervisor = atoi(e->d_name + 6) == pid;
        std::map<std::string, long> calls;
        bool execd = false;
        std::ifstream f(out + "/" + e->d_name);
        std::string line;
        bool pendingGetpid = false; // the pid the status file's text carries, asked just before it
        while (!execd && std::getline(f, line)) {
            if (line.rfind("<...", 0) == 0 || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0)
                continue;
            size_t paren = line.find('(');
            if (paren == std::string::npos) continue;
            std::string name = line.substr(0, paren);
            if (supervisor && statusFileCall(line)) {
                c.statusCalls += 1 + pendingGetpid;
                if (pendingGetpid) --calls["getpid"];
                if (name == "renameat" || name == "renameat2") ++c.statusWrites;
                pendingGetpid = false;
                continue;
            }
            pendingGetpid = supervisor && name == "getpid";
            ++calls[name];
            if (!supervisor && name == "execve") execd = true;
        }
        // A child caught mid-way, before or after the window, is no cycle.
        if (!supervisor && !execd) continue;
        if (!supervisor) ++c.cycles;
        for (auto& call : calls) (supervisor ? c.supervisor : c.child)[call.first] += call.second;
    }
    if (d != nullptr) closedir(d);
    removeTree(out);
    return c;
}

void printCalls(const char* who, const CallCount& c)
{
    long total = 0, childTotal = 0;
    for (auto& e : c.supervisor) total += e.second;
    for (auto& e : c.child) childTotal += e.second;
    double n = c.cycles > 0 ? (double)c.cycles : 1;
    printf("  %-28s %.1f calls per cycle in the supervisor, %.1f in the child before its exec"
           " (%ld cycles traced)\n",
           who, total / n, childTotal / n, c.cycles);
    std::vector<std::pair<long, std::string>> top;
    for (auto& e : c.supervisor)
        if (e.second > 0) top.push_back({e.second, e.first});
    std::sort(top.rbegin(), top.rend());
    std::string list;
    for (auto& t : top) {
        char item[64];
        snprintf(item, sizeof item, "%s%s %.1f", list.empty() ? "" : ", ", t.second.c_str(),
                 t.first / n);
        list += item;
    }
    printf("      %s\n", list.c_str());
}

// System calls of the running process `pid` alone (not its children) at full
// speed, counted by the kernel's trace points through perf for `seconds`: all
// of them, the spawns (one clone3 a cycle) and the status file's renames (one
// a rewrite). False when perf cannot count here.
bool perfCount(pid_t pid, double seconds, long* calls, long* spawns, long* renames)
{
    std::string dir = tempDir(), out = dir + "/perf.txt";
    char duration[32];
    snprintf(duration, sizeof duration, "%.1f", seconds);
    Proc p = startProc({"perf", "stat", "--no-inherit", "-x", ",", "-o", out, "-e",
                        "raw_syscalls:sys_enter,syscalls:sys_enter_clone3,syscalls:sys_enter_renameat", "-p",
                        std::to_string(pid), "--", "sleep", duration},
                       {}, "", false, false);
    int status = 0;
    bool ended = reap(p.pid, (int)(seconds * 1000) + 10000, &status);
    if (!ended) stopProc(p);
    std::ifstream f(out);
    std::string line;
    *calls = *spawns = *renames = -1;
    while (std::getline(f, line)) {
        long n = atol(line.c_str());
        if (line.find(",raw_syscalls:sys_enter,") != std::string::npos) *calls = n;
        if (line.find(",syscalls:sys_enter_clone3,") != std::string::npos) *spawns = n;
        if (line.find(",syscalls:sys_enter_renameat,") != std::string::npos) *renames = n;
    }
    removeTree(dir);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && *calls >= 0 && *spawns > 0 && *renames >= 0;
}

void systemCalls()
{
    printf("\n== System calls per crash-loop cycle (perf at full speed; strace -ff for 1.5 s, by call)\n");
    bool haveStrace = system("strace -V >/dev/null 2>&1") == 0;
    if (!haveStrace) printf("  strace is not installed (Debian package strace): no breakdown by call\n");
    Vek v;
    startVek(v, kImmediate, {serverPath, "--id=$INSTANCE_ID", "--exit=2"});
    waitForVek(v, [&] { return v.reader.exited >= 3; }, 10000);
    long calls = 0, spawns = 0, renames = 0;
    catchUp(v);
    long exitedBefore = v.reader.exited;
    auto perfStart = Clock::now();
    bool perf = perfCount(v.proc.pid, 2.0, &calls, &spawns, &renames);
    double perfSeconds = msSince(perfStart) / 1000;
    catchUp(v);
    double cyclesPerSecond = (v.reader.exited - exitedBefore) / perfSeconds;
    CallCount vek;
    if (haveStrace) vek = traceCycles(v.proc.pid, 1500);
    stopVek(v);

    CallCount spawn;
    long loopCalls = 0, loopSpawns = 0, loopRenames = 0;
    bool loopPerf = false;
    {
        Proc loop = startProc({loopPath, "--setsid", "6", serverPath, "--exit=2"}, {}, "", false, false);
        sleepMs(300);
        if (perf) loopPerf = perfCount(loop.pid, 2.0, &loopCalls, &loopSpawns, &loopRenames);
        if (haveStrace) spawn = traceCycles(loop.pid, 1500);
        stopProc(loop);
    }

    double callsPerWrite = vek.statusWrites > 0 ? (double)vek.statusCalls / vek.statusWrites : 0;
    double sum = -1;
    if (perf) {
        double perCycle = (double)calls / spawns;
        double statusShare = callsPerWrite * renames / spawns;
        printf("  vek, perf (full speed)       %.1f calls per cycle in the supervisor (%ld cycles counted,"
               " %.0f cycles/s meanwhile)\n",
               perCycle, spawns, cyclesPerSecond);
        printf("      of them the status file's %.2f (%ld rewrites x %.1f calls / %ld cycles); without it %.1f\n",
               statusShare, renames, callsPerWrite, spawns, perCycle - statusShare);
        if (loopPerf)
            printf("  spawn loop, hand-off, session, perf %.1f calls per cycle (%ld cycles counted)\n",
                   (double)loopCalls / loopSpawns, loopSpawns);
        sum = perCycle;
    } else {
        printf("  perf cannot count system calls here (perf stat -e raw_syscalls:sys_enter -p): strace only\n");
    }
    if (haveStrace) {
        printCalls("vek, strace, no status file", vek);
        printf("      the status file: %ld calls in %ld rewrites (%.1f a rewrite) during the trace\n", vek.statusCalls,
               vek.statusWrites, callsPerWrite);
        printCalls("spawn loop, hand-off, session", spawn);
        if (!perf) {
            // Rewritten at most every 100 ms, whatever the cycle rate: scaled
            // to the cycles vek makes at full speed, not to strace's.
            double rate = crashCyclesPerSecond > 0 ? crashCyclesPerSecond : cyclesPerSecond;
            long total = 0;
            for (auto& e : vek.supervisor) total += e.second;
            double writesPerSecond = vek.statusWrites / 1.5;
            double share = rate > 0 ? writesPerSecond * callsPerWrite / rate : 0;
            sum = total / (double)std::max(1L, vek.cycles) + share;
            printf("  vek: %.1f calls per cycle without the status file, %.2f its share at %.0f cycles/s;"
                   " %.1f in all\n",
                   sum - share, share, rate, sum);
        }
    }
    endSection();
    // A count, not a time: judged whatever the load (a loaded machine makes
    // fewer cycles a second, so the status file's share only grows).
    if (sum >= 0)
        verdict("calls per crash-loop cycle at most 27", sum <= kCallsPerCycle, false);
}

// ---- 3. First byte ------------------------------------------------------------------

void firstBytes()
{
    printf("\n== First byte: connect to the first byte of the answer, on-demand start\n");
    Vek v;
    startVek(v, "", {serverPath, "--id=$INSTANCE_ID"});
    if (!waitForVek(v, [&] { return v.reader.started >= 1; }, 10000)) cannotRun("vek did not start");
    std::vector<double> vekCold, vekWarm, sdCold, sdWarm;
    int runs = reps * 3;
    for (int r = 0; r < runs; ++r) {
        sleepMs(50);
        catchUp(v);
        long exited = v.reader.exited;
        vekCold.push_back(firstByte(v.port, "/"));
        vekWarm.push_back(firstByte(v.port, "/"));
        firstByte(v.port, "/exit");
        if (!waitForVek(v, [&] { return v.reader.exited > exited; }, 5000))
            cannotRun("instance did not end");

        // Another program may take the free port first: then try another one.
        int port = 0;
        Proc sd;
        for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
            port = freePort();
            sd = startProc({"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port),
                            serverPath},
                           {}, "", false, false);
            if (!waitFor([port] { return listening(port); }, 5000)) {
                stopProc(sd);
                port = 0;
            }
        }
        if (port == 0) cannotRun("systemd-socket-activate does not listen");
        sleepMs(50);
        sdCold.push_back(firstByte(port, "/"));
        sdWarm.push_back(firstByte(port, "/"));
        firstByte(port, "/exit");
        if (!reap(sd.pid, 3000)) stopProc(sd);
    }
    stopVek(v);
    Spread cold = spread(ratios(vekCold, sdCold)), warm = spread(ratios(vekWarm, sdWarm));
    printf("  cold  vek %s us, systemd-socket-activate %s us\n", show(spread(vekCold), "%.0f").c_str(),
           show(spread(sdCold), "%.0f").c_str());
    printf("        vek / systemd-socket-activate %s   (target <= %.2f)\n", show(cold).c_str(),
           kColdFirstByteRatio);
    printf("  warm  vek %s us, systemd-socket-activate %s us\n", show(spread(vekWarm), "%.0f").c_str(),
           show(spread(sdWarm), "%.0f").c_str());
    printf("        vek / systemd-socket-activate %s\n", show(warm).c_str());
    endSection();
    verdict("cold first byte", cold.median > 0 && cold.median <= kColdFirstByteRatio);
}

// ---- 4. What users wait for: start to accepting, a burst of first connections -------

constexpr double kStartToAcceptingRatio = 0.5; // vek / systemd-socket-activate
constexpr double kBurstLastAnswerRatio = 1.05; // vek / systemd-socket-activate
constexpr int kBurstConnections = 200;

// Milliseconds from `start` until a connection to the port is accepted, or -1
// after 10 s. On loopback the connect returns once the handshake is done.
double acceptingAfter(Clock::time_point start, int port)
{
    while (msSince(start) < 10000) {
        int fd = connectTo(port);
        if (fd >= 0) {
            double ms = msSince(start);
            close(fd);
            return ms;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return -1;
}

void startToAccepting()
{
    printf("\n== Start to accepting: from starting the supervisor to a connection accepted on its port\n");
    std::vector<double> vek, sd, starter;
    for (int r = 0; r < reps; ++r) {
        Vek v;
        makeVekHome(v, "", {serverPath, "--id=$INSTANCE_ID"});
        auto start = Clock::now();
        runVek(v);
        vek.push_back(acceptingAfter(start, v.port));
        // The connection starts an instance: let vek launch it before the
        // stop, so that none is left waiting for its hand-off.
        waitForVek(v, [&] { return v.reader.launches >= 1; }, 5000);
        stopVek(v);

        int port = freePort();
        start = Clock::now();
        Proc sdProc = startProc({"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port),
                                 serverPath},
                                {}, "", false, false);
        sd.push_back(acceptingAfter(start, port));
        stopProc(sdProc); // it became the instance at the connection: the same pid

        std::string dir = tempDir();
        port = freePort();
        start = Clock::now();
        Proc ss = startProc({"start_server", "--port=127.0.0.1:" + std::to_string(port), "--", serverPath}, {},
                            dir, false, false);
        starter.push_back(acceptingAfter(start, port));
        // start_server passes SIGTERM on to its server and waits for it.
        waitFor([&] { return !childrenOf(ss.pid).empty(); }, 5000);
        stopProc(ss, SIGTERM);
        removeTree(dir);
    }
    for (const std::vector<double>* figures : {&vek, &sd, &starter})
        if (std::find(figures->begin(), figures->end(), -1.0) != figures->end())
            cannotRun("a supervisor did not accept within 10 s");
    Spread ratio = spread(ratios(vek, sd));
    printf("  vek %s ms, systemd-socket-activate %s ms, start_server %s ms\n", show(spread(vek)).c_str(),
           show(spread(sd)).c_str(), show(spread(starter)).c_str());
    printf("  vek / systemd-socket-activate %s   (target <= %.2f); vek / start_server %s\n", show(ratio).c_str(),
           kStartToAcceptingRatio, show(spread(ratios(vek, starter)), "%.3f").c_str());
    endSection();
    verdict("start to accepting", ratio.median > 0 && ratio.median <= kStartToAcceptingRatio);
}

// Opens `n` connections to the port at once, each with one request, and
// returns the milliseconds from the first connect to the first byte of the
// last answer (bounded at 10 s); *answered counts the connections answered.
double burstLastAnswer(int port, int n, int* answered)
{
    const std::string req = "GET / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    std::vector<int> fds(n, -1);
    std::vector<int> stage(n, 0); // 0 connecting, 1 request sent, 2 answered or failed
    *answered = 0;
    double last = 0;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fds[i] < 0 || (connect(fds[i], (sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS)) stage[i] = 2;
    }
    int open = n;
    for (int i = 0; i < n; ++i) open -= stage[i] == 2;
    while (open > 0 && msSince(start) < 10000) {
        std::vector<pollfd> p;
        std::vector<int> which;
        for (int i = 0; i < n; ++i)
            if (stage[i] < 2) {
                p.push_back({fds[i], (short)(stage[i] == 0 ? POLLOUT : POLLIN), 0});
                which.push_back(i);
            }
        if (poll(p.data(), p.size(), 100) < 0) break;
        for (size_t k = 0; k < p.size(); ++k) {
            int i = which[k];
            if (p[k].revents == 0) continue;
            if (stage[i] == 0 && (p[k].revents & POLLOUT) && !(p[k].revents & (POLLERR | POLLHUP))) {
                stage[i] = send(fds[i], req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size() ? 1 : 2;
            } else if (stage[i] == 1 && (p[k].revents & POLLIN)) {
                char c;
                if (recv(fds[i], &c, 1, 0) == 1) {
                    ++*answered;
                    last = msSince(start);
                }
                stage[i] = 2;
            } else {
                stage[i] = 2;
            }
            if (stage[i] == 2) --open;
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    return last;
}

void burst()
{
    printf("\n== A burst of %d simultaneous first connections to an on-demand supervisor: the last answer\n",
           kBurstConnections);
    std::vector<double> vek, sd;
    long vekUnanswered = 0, sdUnanswered = 0;
    for (int r = 0; r < reps; ++r) {
        Vek v;
        startVek(v, "", {serverPath, "--id=$INSTANCE_ID"});
        if (!waitForVek(v, [&] { return v.reader.started >= 1; }, 10000)) cannotRun("vek did not start");
        sleepMs(50);
        int answered = 0;
        vek.push_back(burstLastAnswer(v.port, kBurstConnections, &answered));
        vekUnanswered += kBurstConnections - answered;
        stopVek(v);

        int port = freePort();
        Proc p = startProc({"systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port), serverPath},
                           {}, "", false, false);
        if (!waitFor([port] { return listening(port); }, 5000)) cannotRun("systemd-socket-activate does not listen");
        sleepMs(50);
        sd.push_back(burstLastAnswer(port, kBurstConnections, &answered));
        sdUnanswered += kBurstConnections - answered;
        stopProc(p);
    }
    Spread ratio = spread(ratios(vek, sd));
    printf("  vek %s ms, systemd-socket-activate %s ms\n", show(spread(vek)).c_str(), show(spread(sd)).c_str());
    printf("  vek / systemd-socket-activate %s   (target <= %.2f)\n", show(ratio).c_str(), kBurstLastAnswerRatio);
    printf("  unanswered: vek %ld, systemd-socket-activate %ld (of %d)\n", vekUnanswered, sdUnanswered,
           kBurstConnections * reps);
    endSection();
    verdict("burst: last answer", ratio.median > 0 && ratio.median <= kBurstLastAnswerRatio);
    verdict("burst: every connection answered", vekUnanswered == 0, false);
}

// ---- 5. Recycling a real server: gunicorn under vek-exec ----------------------------

// The WSGI application: its answer names the process that served it, so that
// the new server's first answer can be told from the old one's.
const char* kWsgiApp =
    "import os\n"
    "def wsgi(environ, start_response):\n"
    "    body = ('wsgi %d\\n' % os.getpid()).encode()\n"
    "    start_response('200 OK', [('Content-Length', str(len(body)))])\n"
    "    return [body]\n";

// The pid in a whole answer of the application, or 0 when it is none.
int answeringPid(int port)
{
    std::string answer;
    request(port, "/", &answer);
    size_t body = answer.find("\r\n\r\nwsgi ");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 && answer.rfind("HTTP/1.0 200 ", 0) != 0) return 0;
    return body == std::string::npos ? 0 : atoi(answer.c_str() + body + 9);
}

// Clients that each open a new connection per request, without a pause.
constexpr int kAppClients = 4;

struct AppLoad {
    int port = 0;
    Clock::time_point start;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::pair<double, int>> answers; // when (ms after start), by which pid
    long lost = 0;                               // refused, cut off or not answered
    std::vector<std::thread> clients;
};

void runAppClient(AppLoad* load)
{
    while (!load->stop) {
        int pid = answeringPid(load->port);
        double at = msSince(load->start);
        std::lock_guard<std::mutex> g(load->lock);
        if (pid > 0) load->answers.push_back({at, pid});
        else ++load->lost;
    }
}


struct Descendant {
    pid_t pid;
    unsigned long long since;
};

std::vector<Descendant> descendantsOf(pid_t root)
{
    std::vector<Descendant> found;
    std::vector<pid_t> parents = {root};
    while (!parents.empty()) {
        pid_t parent = parents.back();
        parents.pop_back();
        for (pid_t c : childrenOf(parent)) {
            found.push_back({c, e2e::procStartTime(c)});
            parents.push_back(c);
        }
    }
    return found;
}

// Stops a supervisor with `signal`, as a user would, then kills whatever it
// left of the processes below it (those still the ones it started).
void stopTree(Proc& p, int signal)
{
    std::vector<Descendant> below = descendantsOf(p.pid);
    stopProc(p, signal);
    for (const Descendant& d : below)
        if (d.pid > 1 && d.since != 0 && e2e::procStartTime(d.pid) == d.since) kill(d.pid, SIGKILL);
}

struct AppRecycle {
    double newAnswerMs = -1; // from the signal to the first answer of a process that did not exist then
    long lost = 0;
};

// A steady load for 1 s, SIGHUP to the supervisor, then the load on until
// the new server has answered and 3 s more, for the old one's stop.
AppRecycle recycleUnderLoad(pid_t supervisor, int port)
{
    AppLoad load;
    load.port = port;
    load.start = Clock::now();
    for (int i = 0; i < kAppClients; ++i) load.clients.emplace_back(runAppClient, &load);
    sleepMs(1000);
    std::vector<Descendant> old = descendantsOf(supervisor);
    double signalled = msSince(load.start);
    kill(supervisor, SIGHUP);
    AppRecycle run;
    auto isOld = [&](int pid) {
        for (const Descendant& d : old)
            if (d.pid == pid) return true;
        return false;
    };
    waitFor([&] {
        std::lock_guard<std::mutex> g(load.lock);
        for (const auto& a : load.answers)
            if (a.first > signalled && !isOld(a.second)) {
                run.newAnswerMs = a.first - signalled;
                return true;
            }
        return false;
    }, 30000);
    sleepMs(3000);
    load.stop = true;
    for (std::thread& t : load.clients) t.join();
    run.lost = load.lost;
    return run;
}

bool appServing(int port)
{
    return waitFor([port] { return answeringPid(port) > 0; }, 30000);
}

void gunicornRecycle()
{
    printf("\n== Recycling gunicorn (2 workers) by SIGHUP under %d clients, a new connection per request\n",
           kAppClients);
    std::string vekExec = vekPath.substr(0, vekPath.rfind('/') + 1) + "vek-exec";
    if (access("/usr/bin/gunicorn", X_OK) != 0 || access(vekExec.c_str(), X_OK) != 0) {
        printf("  needs /usr/bin/gunicorn (python3-gunicorn) and %s; skipped\n", vekExec.c_str());
        return;
    }
    std::string appDir = tempDir();
    std::ofstream(appDir + "/app.py") << kWsgiApp;
    std::vector<double> vekMs, starterMs;
    long vekLost = 0, starterLost = 0;
    int vekMissing = 0, starterMissing = 0;
    for (int r = 0; r < reps; ++r) {
        Vek v;
        startVek(v, std::string(kImmediate) + "/config/vek/recycle/pauseTime=0\n/config/vek/foreground=0\n"
                                             "/config/vek/loggingLevel=500\n",
                 {vekExec, "--id", "$INSTANCE_ID", "--ready", "notify", "--listen-fds", "--", "/usr/bin/gunicorn",
                  "--workers", "2", "--pythonpath", appDir, "app:wsgi"});
        if (!appServing(v.port)) cannotRun("gunicorn under vek-exec does not answer");
        AppRecycle got = recycleUnderLoad(v.proc.pid, v.port);
        if (got.newAnswerMs < 0) ++vekMissing;
        else vekMs.push_back(got.newAnswerMs);
        vekLost += got.lost;
        stopTree(v.proc, SIGTERM);
        removeTree(v.home);

        // start_server starts the new server on the same socket at SIGHUP and
        // sends SIGTERM to the old one a second later (--interval).
        std::string dir = tempDir();
        int port = freePort();
        // gunicorn finds the socket in SERVER_STARTER_PORT ("host:port=fd")
        // through a shell, which then becomes gunicorn.
        Proc ss = startProc({"start_server", "--port=127.0.0.1:" + std::to_string(port), "--interval=1", "--",
                             "/bin/sh", "-c",
                             "exec /usr/bin/gunicorn --bind fd://${SERVER_STARTER_PORT##*=} --workers 2"
                             " --pythonpath '" + appDir + "' app:wsgi"},
                            {}, dir, false, false);
        if (!appServing(port)) cannotRun("gunicorn under start_server does not answer");
        got = recycleUnderLoad(ss.pid, port);
        if (got.newAnswerMs < 0) ++starterMissing;
        else starterMs.push_back(got.newAnswerMs);
        starterLost += got.lost;
        stopTree(ss, SIGTERM);
        removeTree(dir);
    }
    removeTree(appDir);
    printf("  signal to the new server's first answer: vek-exec %s ms, start_server %s ms\n",
           show(spread(vekMs), "%.0f").c_str(), show(spread(starterMs), "%.0f").c_str());
    printf("  vek-exec / start_server %s\n", show(spread(ratios(vekMs, starterMs))).c_str());
    printf("  requests lost: vek-exec %ld, start_server %ld; recycles without a new answer in 30 s: %d and %d\n",
           vekLost, starterLost, vekMissing, starterMissing);
    endSection();
    verdict("gunicorn recycled by vek-exec, no request lost", vekLost == 0 && vekMissing == 0, false);
}

// ---- 6. Recycling under load --------------------------------------------------------

struct LoadRun {
    double requestsPerSecond = 0;
    long failed = 0;   // wrk's socket errors and non-2xx answers, and the probe's failures
    long probes = 0;
    long recycles = 0;
};

LoadRun underLoad(int port, int seconds)
{
    LoadRun run;
    Probe probe;
    startProbe(probe, port);
    std::string cmd = "wrk -t2 -c8 -d" + std::to_string(seconds) + "s --timeout 2s http://127.0.0.1:" +
                      std::to_string(port) + "/ 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) cannotRun("wrk");
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    pclose(f);
    stopProbe(probe);
    size_t at = text.find("Requests/sec:");
    if (at == std::string::npos) cannotRun("wrk printed: " + text);
    run.requestsPerSecond = atof(text.c_str() + at + 13);
    long a = 0, b = 0, c = 0, d = 0;
    at = text.find("Socket errors:");
    if (at != std::string::npos)
        sscanf(text.c_str() + at, "Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a,
               &b, &c, &d);
    long non2xx = 0;
    at = text.find("Non-2xx or 3xx responses:");
    if (at != std::string::npos) non2xx = atol(text.c_str() + at + 26);
    run.failed = a + b + c + d + non2xx + probe.failed;
    run.probes = probe.ok + probe.failed;
    return run;
}

// Long enough that the no-recycling baseline itself is steady.
constexpr int kLoadSeconds = 20;

// The instances under load all run on one CPU, so that two of them side by
// side serve no more than one: what recycling costs then shows in the figures.
// The machine may be shared, so each run takes the CPU that is idlest then.
// Idle time per CPU, from /proc/stat.
std::map<int, long long> idleTimes()
{
    std::map<int, long long> idle;
    for (const auto& c : e2e::cpuTicks()) idle[c.first] = (long long)c.second.idle;
    return idle;
}

// The CPU the other programs on this machine leave idlest, chosen per run.
std::string instanceCpu()
{
    std::map<int, long long> before = idleTimes();
    sleepMs(200);
    std::map<int, long long> after = idleTimes();
    int best = 0;
    long long most = -1;
    for (auto& e : after) {
        long long gained = e.second - before[e.first];
        if (gained > most) {
            most = gained;
            best = e.first;
        }
    }
    return "--cpu=" + std::to_string(best);
}

Strings instanceCommand(bool recycle, bool slow, bool underVek)
{
    // The old instance serves on until its successor can have started: vek's
    // 50 ms poll and the launch for a fast one, 300 ms more for a slow one.
    Strings c = {serverPath, "--id=$INSTANCE_ID", slow ? "--grace=400" : "--grace=100", instanceCpu()};
    if (recycle) c.push_back("--recycle=500");
    if (slow) c.push_back("--delay=300");
    // The pid file an instance writes, where vek deletes it after the instance.
    if (underVek) c.push_back(recycle ? "--pidfile=logs/$INSTANCE_ID/tarv.pid" : "--pidfile=logs/tarv.pid");
    return c;
}

LoadRun vekLoad(bool recycle, bool slow)
{
    Vek v;
    startVek(v, std::string(kImmediate) + (recycle ? kRecycling : ""), instanceCommand(recycle, slow, true));
    if (!serving(v.port)) cannotRun("vek's instance does not answer");
    catchUp(v);
    long launches = v.reader.launches;
    LoadRun run = underLoad(v.port, kLoadSeconds);
    catchUp(v);
    run.recycles = v.reader.launches - launches;
    stopVek(v);
    return run;
}

LoadRun starterLoad(bool slow)
{
    std::string dir = tempDir();
    int port = freePort();
    Strings args = {"start_server", "--port=127.0.0.1:" + std::to_string(port), "--"};
    for (const std::string& a : instanceCommand(false, slow, false)) args.push_back(a);
    Proc p = startProc(args, {}, dir, false, true);
    Reader r;
    startReader(r, p.err);
    if (!serving(port)) cannotRun("start_server's instance does not answer");
    long workers = r.workers;
    std::atomic<bool> stop{false};
    std::thread hup([&] {
        while (!stop) {
            for (int i = 0; i < 50 && !stop; ++i) sleepMs(10);
            if (!stop) kill(p.pid, SIGHUP);
        }
    });
    LoadRun run = underLoad(port, kLoadSeconds);
    stop = true;
    hup.join();
    run.recycles = r.workers - workers;
    stopProc(p, SIGTERM);
    r.thread.join();
    removeTree(dir);
    return run;
}

void recycling()
{
    printf("\n== Recycling every 0.5 s under load: wrk -t2 -c8 -d%ds, plus a probe that opens a new"
           " connection per request\n",
           kLoadSeconds);
    const char* names[] = {"no recycling", "vek, fast instance", "start_server SIGHUP, fast instance",
                           "vek, instance starting in 300 ms",
                           "start_server SIGHUP, instance starting in 300 ms"};
    std::vector<double> rps[5];
    long failed[5] = {}, probes[5] = {}, recycles[5] = {};
    int runs = reps;
    for (int r = 0; r < runs; ++r) {
        LoadRun got[5] = {vekLoad(false, false), vekLoad(true, false), starterLoad(false),
                          vekLoad(true, true), starterLoad(true)};
        for (int k = 0; k < 5; ++k) {
            rps[k].push_back(got[k].requestsPerSecond);
            failed[k] += got[k].failed;
            probes[k] += got[k].probes;
            recycles[k] += got[k].recycles;
        }
    }
    for (int k = 0; k < 5; ++k) {
        printf("  %-50s %s req/s", names[k], show(spread(rps[k]), "%.0f").c_str());
        if (k > 0) printf(", %s of no recycling", show(spread(ratios(rps[k], rps[0]))).c_str());
        printf("\n      %ld failed, %ld probes, %.1f restarts per run\n", failed[k], probes[k],
               recycles[k] / (double)runs);
    }
    Spread fast = spread(ratios(rps[1], rps[0])), slow = spread(ratios(rps[3], rps[0]));
    endSection();
    verdict("throughput recycling (fast instance) >= 0.97x", fast.median >= kRecyclingThroughput);
    verdict("throughput recycling (slow instance) >= 0.97x", slow.median >= kRecyclingThroughput);
    verdict("no failed request while vek recycles", failed[0] + failed[1] + failed[3] == 0, false);
}

// ---- 7. A thousand recycles -------------------------------------------------------------

void thousandRecycles()
{
    printf("\n== 1,000 recycles in a row (each instance asks at once), with the probe running\n");
    Vek v;
    startVek(v, std::string(kImmediate) + kRecycling,
             {serverPath, "--id=$INSTANCE_ID", "--recycle=0", "--grace=100",
              "--pidfile=logs/$INSTANCE_ID/tarv.pid"});
    if (!waitForVek(v, [&] { return v.reader.launches >= 10; }, 30000)) cannotRun("vek does not recycle");
    sleepMs(100);
    int fdsBefore = fewestFds(v.proc.pid);
    long rssBefore = e2e::procStatusField(v.proc.pid, "VmRSS:");
    catchUp(v);
    long start = v.reader.launches;
    Probe probe;
    startProbe(probe, v.port);
    auto began = Clock::now();
    bool done = waitForVek(v, [&] { return v.reader.launches - start >= 1000; }, 300000);
    double seconds = msSince(began) / 1000;
    stopProbe(probe);
    int fdsAfter = fewestFds(v.proc.pid);
    long rssAfter = e2e::procStatusField(v.proc.pid, "VmRSS:");
    bool alive = !reap(v.proc.pid, 0);
    if (!alive) v.proc.pid = -1; // reaped: nothing left to stop
    catchUp(v);
    long recycled = v.reader.launches - start;
    long alarms = v.reader.alarms;
    Strings alarmLines = v.reader.alarmLines;
    stopVek(v);
    printf("  %ld recycles in %.1f s, vek %s; probe: %ld answered, %ld failed; %ld error lines\n",
           recycled, seconds, alive ? "running" : "ENDED", (long)probe.ok, (long)probe.failed, alarms);
    for (const std::string& l : alarmLines) printf("      %s\n", l.c_str());
    printf("  descriptors %d -> %d, RSS %ld kB -> %ld kB\n", fdsBefore, fdsAfter, rssBefore, rssAfter);
    endSection();
    verdict("1,000 recycles without a failure", done && alive && probe.failed == 0 && alarms == 0, false);
    verdict("descriptors flat, RSS within 64 kB", fdsAfter <= fdsBefore && rssAfter - rssBefore <= 64, false);
}

// ---- 8. Idle ---------------------------------------------------------------------------

void idleFigures(pid_t pid, const char* what, long* rss)
{
    sleepMs(500);
    long w0 = wakeups(pid);
    sleepMs(4000);
    long w1 = wakeups(pid);
    *rss = e2e::procStatusField(pid, "VmRSS:");
    printf("  %-44s RSS %5ld kB, %.2f wake-ups/s\n", what, *rss, (w1 - w0) / 4.0);
}

void idle()
{
    printf("\n== Idle\n");
    long rssOnDemand = 0, rssOne = 0, rss = 0;
    {
        Vek v;
        startVek(v, "", {serverPath, "--id=$INSTANCE_ID"});
        waitForVek(v, [&] { return v.reader.started >= 1; }, 10000);
        idleFigures(v.proc.pid, "vek on demand, no instance yet", &rssOnDemand);
        stopVek(v);
    }
    {
        Vek v;
        startVek(v, kImmediate, {serverPath, "--id=$INSTANCE_ID"});
        serving(v.port);
        idleFigures(v.proc.pid, "vek with one instance", &rssOne);
        stopVek(v);
    }
    {
        Vek v;
        startVek(v, std::string(kImmediate) + kRecycling, {serverPath, "--id=$INSTANCE_ID"});
        serving(v.port);
        idleFigures(v.proc.pid, "vek with one instance, recycling on", &rss);
        stopVek(v);
    }
    {
        // The instance program alone, for scale: a small C process.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr*)&a, sizeof a);
        listen(fd, 16);
        Proc p = startProc({serverPath}, {"SERVER_STARTER_PORT=127.0.0.1:0=" + std::to_string(fd)},
                           "", false, false);
        close(fd);
        idleFigures(p.pid, "tiny_server alone (a small C process)", &rss);
        stopProc(p);
    }
    endSection();
    verdict("idle RSS <= 2.0 MB", rssOnDemand > 0 && rssOne > 0 && rssOnDemand <= kIdleRssKiB &&
                                      rssOne <= kIdleRssKiB);
}

// ---- 9. Long command files ---------------------------------------------------------------

// Milliseconds per crash-loop launch with a command file of `lines` lines.
double launchMillis(int lines)
{
    Strings command = {serverPath, "--exit=2"};
    for (int i = 2; i < lines; ++i) command.push_back("-Dbench.option." + std::to_string(i) + "=v");
    Vek v;
    startVek(v, kImmediate, command);
    // The first few launches are warm-up; a slow build shows here already.
    bool warm = waitForVek(v, [&] { return v.reader.exited >= 3; }, 30000);
    catchUp(v);
    long before = v.reader.exited;
    auto start = Clock::now();
    if (warm) sleepMs(2000);
    catchUp(v);
    double ms = msSince(start);
    long n = v.reader.exited - before;
    stopVek(v);
    return n > 0 ? ms / (double)n : 1e9;
}

void longCommandFiles()
{
    printf("\n== Launch time by command-file length (immediate mode, instance exits at once)\n");
    std::vector<double> one, thousand, eightThousand;
    for (int r = 0; r < 3; ++r) {
        one.push_back(launchMillis(2));
        thousand.push_back(launchMillis(1000));
        eightThousand.push_back(launchMillis(8000));
    }
    Spread a = spread(one), b = spread(thousand), c = spread(eightThousand);
    printf("  2 lines %s ms, 1,000 lines %s ms, 8,000 lines %s ms per launch\n", show(a, "%.2f").c_str(),
           show(b, "%.2f").c_str(), show(c, "%.2f").c_str());
    double growth = b.median > a.median ? (c.median - a.median) / (b.median - a.median) : 0;
    printf("  growth 1,000 -> 8,000 lines: %.1fx the extra time (8.0 when linear)\n", growth);
    endSection();
    verdict("8,000 lines under 10 ms per launch", c.median < kLongCommandFileMillis);
    verdict("launch time linear in the command file (growth at most 10x)", growth > 0 && growth <= 10);
}

std::string absolute(const char* path)
{
    char resolved[4096];
    if (realpath(path, resolved) == nullptr) cannotRun(std::string("no such file: ") + path);
    return resolved;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s <vek> <tiny_server> <spawn_loop> [--reps=N]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    vekPath = absolute(argv[1]);
    serverPath = absolute(argv[2]);
    loopPath = absolute(argv[3]);
    std::string only;
    for (int i = 4; i < argc; ++i) {
        if (strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(1, atoi(argv[i] + 7));
        if (strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    }
    for (const char* tool : {"wrk", "systemd-socket-activate", "start_server"}) {
        std::string check = std::string("command -v ") + tool + " >/dev/null";
        if (system(check.c_str()) != 0) cannotRun(std::string(tool) + " is not on PATH");
    }
    printf("vek %s, %d interleaved repetitions; figures are median (min-max); load average %s\n",
           vekPath.c_str(), reps, e2e::loadAverage().c_str());
    const std::pair<const char*, void (*)()> sections[] = {
        {"crash", crashLoop},        {"syscalls", systemCalls}, {"firstbyte", firstBytes},
        {"accepting", startToAccepting}, {"burst", burst}, {"gunicorn", gunicornRecycle},
        {"recycling", recycling},    {"thousand", thousandRecycles}, {"idle", idle},
        {"cmdline", longCommandFiles}};
    for (const auto& section : sections)
        if (only.empty() || only == section.first) {
            beginSection();
            section.second();
        }
    printf("\nload average %s\n%s\n", e2e::loadAverage().c_str(),
           !allMet ? "Some targets MISSED."
                   : anyUnjudged ? "No judged target missed; some were not judged (machine loaded)."
                                 : "All targets met.");
    return !allMet ? 1 : anyUnjudged ? 3 : 0;
}
