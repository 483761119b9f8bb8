// Long runs: recycles under a steady stream of clients, and up to a thousand
// launch-and-exit cycles without a leak.
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Console lines end in CR LF on the Windows build.
std::string eol() { return isWine() ? "\r\n" : "\n"; }

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Waits (bounded) until at least `n` lines of the stream start with `line`
// (given with its line end, which the count leaves out).
bool waitCount(Process& p, Stream s, const std::string& line, int n, int timeoutMs = -1) {
    std::string prefix = line.substr(0, line.size() - eol().size());
    return p.waitLines(s, prefix, n, timeoutMs < 0 ? defaultTimeoutMs() : timeoutMs);
}

class SoakTest : public VekTest {
protected:
    int port = 0;
};

// Children of a native pid with their process states.
std::map<pid_t, char> childrenOf(pid_t parent) {
    std::map<pid_t, char> out;
    for (const auto& p : scanProcesses())
        if (p.ppid == parent) out[p.pid] = p.state;
    return out;
}

// The process's anonymous memory in KiB: its heap, stack and data pages, as
// many as it has touched, without the pages of the program and its libraries
// (which grow as code runs for the first time, and say nothing of a leak).
long anonymousKiB(pid_t pid) {
    std::istringstream rollup(procText(pid, "smaps_rollup"));
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Anonymous:", 0) == 0) return std::stol(line.substr(10));
    return -1;
}

} // namespace

TEST_F(SoakTest, FiftyRecyclesUnderASteadyStreamOfClientsLoseNoRequest) {
    port = freePort();
    writeSettings("/config/http/port=" + std::to_string(port) +
                  "\n/config/vek/immediateStart=1\n/config/vek/recycle/pauseTime=0\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=reports/{id}.txt"}));
    Process& vek = startVek();
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex mu;
    std::vector<std::string> failures;
    auto client = [&] {
        while (!stop) {
            HttpResult r = httpGet(port, "/");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (r.status == 200 && r.body.rfind("instance ", 0) == 0) {
                ++answered;
            } else {
                std::lock_guard<std::mutex> g(mu);
                failures.push_back(r.raw.empty() ? "no answer" : r.raw);
            }
        }
    };
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread> threads;
        ~Joiner() { halt(); }
        void halt() {
            stop = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } clients{stop, {}};
    clients.threads.emplace_back(client);
    clients.threads.emplace_back(client);

    // Ids 0 and 1 take turns: the current instance asks for a replacement,
    // and once the replacement serves, one of the two is told to exit with
    // a code that lets vek go on. The client threads never see a moment
    // without a live instance.
    int cur = 0;
    int byteOf[2] = {-1, -1};
    std::map<std::string, int> printed; // how often vek printed each "state for" line
    auto expectState = [&](int id, int value) {
        std::string line = "state for " + std::to_string(id) + " is " + std::to_string(value) + eol();
        return waitCount(vek, Stream::Err, line, ++printed[line]);
    };
    int exits[2] = {0, 0};
    for (int i = 0; i < 50 && !HasFatalFailure(); ++i) {
        SCOPED_TRACE("recycle " + std::to_string(i + 1));
        int other = 1 - cur;
        if (byteOf[cur] == 32) { // 32 again would be no change
            int v = 40 + i % 60;
            ASSERT_EQ(httpGet(port, "/state/" + std::to_string(v)).body,
                      "state " + std::to_string(cur) + " " + std::to_string(v) + "\n");
            byteOf[cur] = v;
            ASSERT_TRUE(expectState(cur, v)) << vek.err();
        }
        ASSERT_EQ(httpGet(port, "/state/32").body, "state " + std::to_string(cur) + " 32\n");
        byteOf[cur] = 32;
        ASSERT_TRUE(expectState(cur, 32)) << vek.err();
        std::string started = takeReport(other);
        if (started.empty()) VEK_SKIP_IF_WINE_REFUSED_A_PROCESS(vek);
        ASSERT_FALSE(started.empty()) << vek.out();

        std::string bye = httpGet(port, "/exit/2").body;
        ASSERT_TRUE(bye == "bye 0\n" || bye == "bye 1\n") << bye;
        int gone = bye[4] - '0';
        ASSERT_TRUE(waitCount(vek, Stream::Out, "Instance " + std::to_string(gone) + " exited" + eol(), ++exits[gone]))
            << vek.out();
        // The next holder of the id must not inherit the 32.
        writeStateByte(gone, 0);
        byteOf[gone] = 0;
        cur = gone == cur ? other : cur;
    }
    clients.halt();

    EXPECT_TRUE(failures.empty()) << failures.size() << " requests failed, the first: " << failures.front();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(countOf(vek.out(), "Preparing pipes"), 51);
    EXPECT_TRUE(vek.running());
    EXPECT_FALSE(exitLog().has_value());
    std::cout << "[ soak     ] " << answered.load() << " client requests answered\n";
}

TEST_F(SoakTest, LaunchAndExitCyclesLeakNoDescriptorMemoryOrZombie) {
    VEK_SKIP_ON_WINE("a Windows process's handles and memory cannot be read from Linux, and a thousand "
                     "Wine process starts take minutes");
    // Every instance writes its pid into a FIFO before it exits with 2. While
    // the test holds the FIFO open for reading the instances run freely; once
    // it lets go, the next instance waits in its open, and vek waits on it:
    // a quiet moment to take vek's figures.
    std::string gate = home() + "/gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0666), 0);
    int reader = open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    writeSettings("/config/vek/immediateStart=1\n");
    writeProgArgs(plainChildCommand({"--id=$INSTANCE_ID", "--exit=2", "--pidfile=gate"}));
    Process& vek = startVek();

    // Reads whatever the instances write, while it runs.
    struct Drainer {
        explicit Drainer(int f) : fd(f) {}
        int fd;
        std::atomic<bool> on{false};
        std::thread t;
        void start() {
            on = true;
            t = std::thread([this] {
                char buf[4096];
                while (on)
                    if (read(fd, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }
        void stop() {
            on = false;
            if (t.joinable()) t.join();
        }
        ~Drainer() {
            stop();
            if (fd >= 0) close(fd);
        }
    } drain(reader);
    drain.start();

    struct Figures {
        int fds;
        long anonKiB;
    };
    // Takes the figures once `cycles` launches have ended, or as many as the
    // bound allowed; gives how many that was.
    auto quietFigures = [&](int cycles, Figures* f) {
        vek.waitCycles(Stream::Out, "Instance 0 exited", cycles);
        ASSERT_TRUE(vek.running()) << vek.out().substr(0, 4000);
        drain.stop();
        close(drain.fd);
        drain.fd = -1;
        // Quiet once the count stays put and the one live instance waits.
        int last = -1;
        for (auto deadline = Clock::now() + std::chrono::milliseconds(defaultTimeoutMs());;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            int now = vek.countLines(Stream::Out, "Instance 0 exited");
            std::map<pid_t, char> kids = childrenOf(vek.pid());
            if (now == last && kids.size() == 1 && kids.begin()->second == 'S') break;
            last = now;
            ASSERT_LT(Clock::now(), deadline) << "vek did not come to rest";
        }
        for (const auto& [pid, state] : childrenOf(vek.pid())) EXPECT_NE(state, 'Z') << "zombie " << pid;
        f->fds = fdCount(vek.pid());
        f->anonKiB = anonymousKiB(vek.pid());
        ASSERT_GT(f->fds, 0);
        ASSERT_GT(f->anonKiB, 0);
        drain.fd = open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(drain.fd, 0);
        drain.start();
    };

    // The first figures after a warm-up, in which vek's heap reaches the size
    // that its launches reuse; the last after up to a thousand launches more.
    Figures early{}, late{};
    quietFigures(50, &early);
    ASSERT_FALSE(HasFatalFailure());
    int start = vek.countLines(Stream::Out, "Instance 0 exited");
    ASSERT_GE(start, 50) << vek.out().substr(0, 4000);
    constexpr int kMost = 1000, kFloor = 200;
    quietFigures(start + kMost, &late);
    ASSERT_FALSE(HasFatalFailure());
    // The figures were taken once the count stood still.
    int cycles = vek.countLines(Stream::Out, "Instance 0 exited") - start;
    recordCycles("launches between the two figures", cycles, kMost);
    ASSERT_GE(cycles, kFloor);

    std::cout << "[ soak     ] descriptors " << early.fds << " -> " << late.fds << ", anonymous memory "
              << early.anonKiB << " -> " << late.anonKiB << " KiB\n";
    EXPECT_EQ(late.fds, early.fds);
    // Memory is counted in whole pages. Once warm, vek's anonymous memory
    // does not move by a single page over thousands of launches, while
    // 100 bytes kept from every launch add at least cycles * 100 bytes (about
    // 98 KiB for a thousand) of pages touched for the first time. Half of
    // that is the bound.
    // The sanitizer's allocator holds freed blocks back (its quarantine), so
    // memory grows there without a leak; LeakSanitizer covers leaks.
    if (!sanitized()) {
        EXPECT_LE(late.anonKiB - early.anonKiB, cycles * 100 / 2 / 1024)
            << "early " << early.anonKiB << " KiB, late " << late.anonKiB << " KiB";
    }
    EXPECT_TRUE(vek.running());
    EXPECT_FALSE(exitLog().has_value());
}
