// vek under a service manager that asked for word (systemd's Type=notify):
// a datagram socket of the test's own stands in for systemd's, and vek is
// told of it through NOTIFY_SOCKET. What a manager needs: READY=1 only once
// connections are taken, RELOADING=1 and READY=1 around a recycle, STOPPING=1
// at a stop, and status lines that say what runs.
#include "harness.h"

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

bool hasLine(const std::string& text, const std::string& line) {
    for (const auto& l : splitLines(text))
        if (l == line) return true;
    return false;
}

// The value of the first KEY= line, or "" when there is none.
std::string valueOf(const std::string& text, const std::string& key) {
    for (const auto& l : splitLines(text))
        if (l.compare(0, key.size() + 1, key + "=") == 0) return l.substr(key.size() + 1);
    return "";
}

struct Notice {
    std::string text;
    Clock::time_point at;
    // For a message with READY=1: a connection to the port tried the moment it came.
    ConnectResult connect = ConnectResult::Error;
};

// The service manager's end: a datagram socket bound to a path in the test's
// directory or to an abstract name, read by a thread of its own. With a port
// it connects there at each READY=1 (which in on-demand mode starts an instance).
class ManagerSocket {
public:
    ManagerSocket(const std::string& name, int port) : name_(name), port_(port) {
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        memcpy(at.sun_path, name.data(), name.size());
        if (name[0] == '@') at.sun_path[0] = 0;
        socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        if (name[0] != '@') unlink(name.c_str()); // a socket file outlives its socket
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || bind(fd_, (sockaddr*)&at, length) != 0) {
            ADD_FAILURE() << "cannot bind the notify socket " << name << ": " << strerror(errno);
            return;
        }
        reader_ = std::thread([this] { read(); });
    }
    ~ManagerSocket() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    const std::string& name() const { return name_; }

    // Waits until `n` messages hold the line; the index of the n-th, or -1.
    int waitFor(const std::string& line, int n = 1, int timeoutMs = -1) {
        std::unique_lock<std::mutex> lock(mu_);
        int found = -1;
        auto enough = [&] {
            int seen = 0;
            for (size_t i = 0; i < notices_.size(); ++i) {
                if (hasLine(notices_[i].text, line) && ++seen == n) {
                    found = (int)i;
                    return true;
                }
            }
            return false;
        };
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? defaultTimeoutMs() : timeoutMs), enough);
        return found;
    }
    std::vector<Notice> notices() {
        std::lock_guard<std::mutex> lock(mu_);
        return notices_;
    }
    // The messages as one text, for failure output.
    std::string all() {
        std::string text;
        for (const auto& n : notices()) text += "[" + n.text + "]\n";
        return text;
    }
    int count(const std::string& line) {
        int seen = 0;
        for (const auto& n : notices()) seen += hasLine(n.text, line) ? 1 : 0;
        return seen;
    }

private:
    void read() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char buffer[4096];
            ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0) continue;
            Notice n{std::string(buffer, (size_t)got), Clock::now()};
            if (port_ > 0 && hasLine(n.text, "READY=1")) {
                Client client;
                n.connect = client.connect(port_, 2000);
            }
            std::lock_guard<std::mutex> lock(mu_);
            notices_.push_back(n);
            cv_.notify_all();
        }
    }

    std::string name_;
    int port_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Notice> notices_;
};

class NotifyTest : public VekTest {
protected:
    int port = 0;

    void SetUp() override {
        VekTest::SetUp();
        if (isWine()) GTEST_SKIP() << "under Wine: Windows has no notify socket, and vek.exe sends nothing";
        port = freePort();
    }

    void configure(bool immediate, bool recycle, const std::string& progArgs) {
        std::string s = "/config/http/port=" + std::to_string(port) + "\n/config/http/ipAddress=127.0.0.1\n";
        if (immediate) s += "/config/vek/immediateStart=1\n";
        if (recycle) s += "/config/vek/recycle/pauseTime=0\n/config/vek/foreground=1\n";
        writeSettings(s);
        writeProgArgs(progArgs);
    }
    std::string sampleInstance() { return childCommand({"--id=$INSTANCE_ID", kReportArgument, "--serve"}); }

    Process& startNotified(const ManagerSocket& manager) {
        RunOptions opts = withArgs({homeArg()});
        opts.env.push_back({"NOTIFY_SOCKET", manager.name()});
        return start(opts);
    }

    // The pid vek gives instance `id` at its `nth` launch ("id N for pid P ...").
    std::string launchedPid(Process& vek, int id, int nth = 1) {
        std::string prefix = "id " + std::to_string(id) + " for pid ";
        if (!vek.waitLines(Stream::Out, prefix, nth)) return "";
        int seen = 0;
        for (const auto& l : vek.outLines()) {
            if (l.compare(0, prefix.size(), prefix) == 0 && ++seen == nth) {
                std::string rest = l.substr(prefix.size());
                return rest.substr(0, rest.find(' '));
            }
        }
        return "";
    }
    std::string portText() const { return std::to_string(port); }
};

} // namespace

TEST_F(NotifyTest, ReadyComesOnlyOnceThePortTakesConnections) {
    struct Row {
        const char* name;
        bool immediate;
        bool abstractName;
    };
    Row rows[] = {
        {"on demand, the socket a path", false, false},
        {"immediate, the socket an abstract name", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(home() + "/reports");
        configure(row.immediate, false, sampleInstance());
        std::string name = row.abstractName ? "@vek-e2e-" + std::to_string(getpid()) + "-" + portText()
                                             : root() + "/notify-" + portText();
        ManagerSocket manager(name, port);
        Process& vek = startNotified(manager);
        int ready = manager.waitFor("READY=1");
        ASSERT_GE(ready, 0) << vek.out() << manager.all();
        std::vector<Notice> notices = manager.notices();
        EXPECT_EQ(notices[ready].connect, ConnectResult::Connected);
        // The first message names vek as the service's main process.
        EXPECT_EQ(valueOf(notices[0].text, "MAINPID"), std::to_string(vek.pid())) << manager.all();
        std::string status = valueOf(notices[ready].text, "STATUS");
        if (row.immediate) {
            // Ready once the first instance runs, and the status names it.
            EXPECT_EQ(notices[0].text.find("READY=1"), std::string::npos) << manager.all();
            EXPECT_EQ(valueOf(notices[0].text, "STATUS"),
                      "Listening on port " + portText() + ", starting the first instance");
            EXPECT_EQ(status, "Serving on port " + portText() + ": instance 0 running (pid " +
                                  launchedPid(vek, 0) + ")");
        } else {
            EXPECT_EQ(ready, 0) << manager.all();
            EXPECT_EQ(status, "Serving on port " + portText() + " (on demand)");
            // The connection made at READY=1 starts instance 0.
            ASSERT_GE(manager.waitFor("STATUS=Serving on port " + portText() +
                                      " (on demand): instance 0 running (pid " + launchedPid(vek, 0) + ")"),
                      0)
                << manager.all();
        }
        EXPECT_FALSE(takeReport(0).empty()) << vek.out();
        EXPECT_EQ(manager.count("READY=1"), 1) << manager.all();
        killAll();
    }
}

TEST_F(NotifyTest, TheStatusFollowsLaunchesExitsAndAnIdleRecycle) {
    configure(false, false, sampleInstance());
    ManagerSocket manager(root() + "/notify", 0);
    Process& vek = startNotified(manager);
    ASSERT_GE(manager.waitFor("READY=1"), 0) << vek.out();

    // With no instance to replace, a recycle is over as it begins.
    vek.signal(SIGHUP);
    int reloading = manager.waitFor("RELOADING=1");
    ASSERT_GE(reloading, 0) << manager.all();
    int readyAgain = manager.waitFor("READY=1", 2);
    ASSERT_EQ(readyAgain, reloading + 1) << manager.all();
    std::vector<Notice> notices = manager.notices();
    EXPECT_EQ(valueOf(notices[reloading].text, "STATUS"), "Recycling: no instance runs");
    EXPECT_EQ(valueOf(notices[readyAgain].text, "STATUS"), "Recycled. Serving on port " + portText() + " (on demand)");

    // A connection starts instance 0; it ends with 3, and vek waits for the
    // next connection, which starts the next one.
    const std::string serving = "STATUS=Serving on port " + portText() + " (on demand)";
    EXPECT_EQ(httpGet(port, "/").status, 200);
    ASSERT_GE(manager.waitFor(serving + ": instance 0 running (pid " + launchedPid(vek, 0) + ")"), 0)
        << manager.all();
    httpGet(port, "/exit/3");
    ASSERT_GE(manager.waitFor(serving + ". Instance 0 ended with exit code 3"), 0) << manager.all() << vek.out();
    EXPECT_EQ(httpGet(port, "/").status, 200);
    EXPECT_GE(manager.waitFor(serving + ": instance 0 running (pid " + launchedPid(vek, 0, 2) + ")"), 0)
        << manager.all();
    EXPECT_EQ(manager.count("READY=1"), 2) << manager.all();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to notify"), 0) << vek.out();
}

TEST_F(NotifyTest, AStopSaysStoppingAndWhy) {
    struct Row {
        const char* name;
        const char* exitPath; // nullptr: SIGTERM
        int code;
        std::string firstStatus; // with the STOPPING=1
    };
    std::vector<Row> rows = {
        {"SIGTERM", nullptr, 0, "Stopping: 1 instance to end"},
        {"the instance asks for a stop", "/exit/0", 0, "Stopping with code 0: instance 0 ended with exit code 0"},
        {"the instance fails", "/exit/1", 14, "Stopping with code 14: instance 0 ended with exit code 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        configure(true, false, sampleInstance());
        ManagerSocket manager(root() + "/notify", port);
        Process& vek = startNotified(manager);
        ASSERT_GE(manager.waitFor("READY=1"), 0) << vek.out();
        ASSERT_FALSE(takeReport(0).empty()) << vek.out();
        if (row.exitPath == nullptr) vek.signal(SIGTERM);
        else httpGet(port, row.exitPath);
        ASSERT_EQ(vek.waitExit(), row.code) << vek.out();
        int stopping = manager.waitFor("STOPPING=1", 1, 2000);
        ASSERT_GE(stopping, 0) << manager.all();
        std::vector<Notice> notices = manager.notices();
        EXPECT_EQ(valueOf(notices[stopping].text, "STATUS"), row.firstStatus) << manager.all();
        if (row.exitPath == nullptr) {
            // Then as the instance ends.
            ASSERT_GE(manager.waitFor("STATUS=Stopping", 1, 2000), 0) << manager.all();
        }
        EXPECT_EQ(manager.count("STOPPING=1"), 1) << manager.all();
        EXPECT_EQ(manager.count("READY=1"), 1) << manager.all();
        killAll();
        std::filesystem::remove(home() + "/logs/vekExit.log");
    }
}

// A recycle through vek-exec: the old instance starts its replacement and
// ends once the replacement is ready. The manager hears RELOADING=1 when vek
// passes the request on, and READY=1 once the old instance has ended.
TEST_F(NotifyTest, ARecycleIsReloadingUntilTheInstanceFromBeforeHasEnded) {
    if (execBinary().empty() || serversDir().empty()) GTEST_SKIP() << "no VEK_EXEC or VEK_SERVERS_DIR";
    configure(true, true,
              execBinary() + "\n--id\n$INSTANCE_ID\n--ready-after\n0.3\n--\n/usr/bin/python3\n" + serversDir() +
                  "/probe.py\n--report\nreports/$INSTANCE_ID.txt\n--fd={http}\n");
    ManagerSocket manager(root() + "/notify", port);
    Process& vek = startNotified(manager);
    ASSERT_GE(manager.waitFor("READY=1"), 0) << vek.out() << vek.err();
    std::string old = launchedPid(vek, 0);
    ASSERT_TRUE(readReport("reports/0.txt").has_value()) << vek.err();

    vek.signal(SIGHUP);
    int reloading = manager.waitFor("RELOADING=1");
    ASSERT_GE(reloading, 0) << manager.all();
    EXPECT_EQ(valueOf(manager.notices()[reloading].text, "STATUS"),
              "Recycling: instance 0 (pid " + old + ") is being replaced. Serving on port " + portText() +
                  ": instance 0 running (pid " + old + ")");
    int ready = manager.waitFor("READY=1", 2, 20000);
    ASSERT_GE(ready, 0) << manager.all() << vek.out() << vek.err();
    // Said before READY=1 was sent, so in the output by now.
    EXPECT_TRUE(hasLine(vek.out(), "Instance 0 exited")) << vek.out();
    std::string fresh = launchedPid(vek, 1);
    EXPECT_EQ(valueOf(manager.notices()[ready].text, "STATUS"),
              "Recycled. Serving on port " + portText() + ": instance 1 running (pid " + fresh +
                  "). Instance 0 ended with exit code 3");
    // Between the two, the replacement's launch, still part of the recycle.
    bool sawBoth = false;
    for (int i = reloading + 1; i < ready; ++i) {
        std::string status = valueOf(manager.notices()[i].text, "STATUS");
        sawBoth = sawBoth || status == "Recycling: instance 0 (pid " + old + ") is being replaced. Serving on port " +
                                           portText() + ": 2 instances running (0: pid " + old + ", 1: pid " +
                                           fresh + ")";
    }
    EXPECT_TRUE(sawBoth) << manager.all();
    EXPECT_EQ(manager.count("RELOADING=1"), 1) << manager.all();
    EXPECT_TRUE(vek.running());
}

// An instance that ignores the request never ends: the recycle is reported
// over after its bound of 60 s, so that a manager's reload does not wait
// for ever; the instance goes on. Without recycling vek waits on its
// instances with no time-out of its own, which the bound cuts.
TEST_F(NotifyTest, ARecycleThatNeverEndsIsReportedOverAfterSixtySeconds) {
    configure(true, false, sampleInstance());
    ManagerSocket manager(root() + "/notify", port);
    Process& vek = startNotified(manager);
    ASSERT_GE(manager.waitFor("READY=1"), 0) << vek.out();
    std::string pid = launchedPid(vek, 0);
    ASSERT_FALSE(takeReport(0).empty()) << vek.out(); // it heeds SIGHUP from here on
    vek.signal(SIGHUP);
    ASSERT_TRUE(vek.waitOutLine("test-instance 0 got SIGHUP")) << vek.out();
    int reloading = manager.waitFor("RELOADING=1");
    ASSERT_GE(reloading, 0) << manager.all();
    int ready = manager.waitFor("READY=1", 2, 75000);
    ASSERT_GE(ready, 0) << manager.all();
    std::vector<Notice> notices = manager.notices();
    double waited = std::chrono::duration<double>(notices[ready].at - notices[reloading].at).count();
    EXPECT_GE(waited, 59.5);
    EXPECT_LE(waited, 65.0);
    EXPECT_EQ(valueOf(notices[ready].text, "STATUS"),
              "Recycle not over within 60 s: instance 0 (pid " + pid + ") is still running. Serving on port " +
                  portText() + ": instance 0 running (pid " + pid + ")");
    EXPECT_EQ(launchedPid(vek, 0), pid);
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Instance 0 exited"), 0) << vek.out();
    EXPECT_TRUE(vek.running());
}

// A socket nobody reads, or a name that is no socket's: vek says so once and
// serves as it would without.
TEST_F(NotifyTest, ANotifySocketThatCannotBeReachedIsSaidOnceAndVekServesOn) {
    struct Row {
        const char* name;
        std::string socket;
        int error;
    };
    std::vector<Row> rows = {
        {"no socket at the path", root() + "/missing", 2},
        {"neither a path nor an abstract name", "notify", 161},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        configure(false, false, sampleInstance());
        RunOptions opts = withArgs({homeArg()});
        opts.env.push_back({"NOTIFY_SOCKET", row.socket});
        Process& vek = start(opts);
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        EXPECT_EQ(httpGet(port, "/").status, 200) << vek.out();
        httpGet(port, "/exit/3");
        ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out();
        vek.signal(SIGTERM);
        ASSERT_EQ(vek.waitExit(), 0) << vek.out();
        std::vector<std::string> lines = vek.outLines();
        EXPECT_EQ(countLinesStartingWith(lines, "Unable to notify the service manager (NOTIFY_SOCKET). Error " +
                                                    std::to_string(row.error)),
                  1)
            << vek.out();
        EXPECT_EQ(countLinesStartingWith(lines, "Unable to notify"), 1) << vek.out();
        killAll();
        std::filesystem::remove(home() + "/logs/vekExit.log");
    }
}
