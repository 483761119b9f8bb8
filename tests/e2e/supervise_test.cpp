// Supervision: what vek does when an instance ends, by its exit code and the
// two settings that shape a run, and the most instances one wait can cover.
#include "harness.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

struct Mode {
    bool immediate;
    bool recycle;
};

std::string modeName(const Mode& m) {
    return std::string(m.immediate ? "Immediate" : "OnDemand") + (m.recycle ? "Recycling" : "");
}
void PrintTo(const Mode& m, std::ostream* os) { *os << modeName(m); }

// The lines from the last one that starts with `prefix` to the end.
Lines linesFromLast(const Lines& lines, const std::string& prefix) {
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return Lines(lines.begin() + (long)i, lines.end());
    return {};
}

class SuperviseTest : public VekTest {
protected:
    int port = 0;

    // One HTTP listener; every instance reports itself under reports/<id>.txt.
    void configure(const Mode& m, const std::string& extraSettings = "") {
        port = freePort();
        std::string s = "/config/http/port=" + std::to_string(port) + "\n";
        if (m.immediate) s += "/config/vek/immediateStart=1\n";
        if (m.recycle) s += "/config/vek/recycle/pauseTime=0\n";
        writeSettings(s + extraSettings);
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=reports/{id}.txt"}));
    }
};

// ---- Exit codes that stop vek ---------------------------------------------------------

struct StopCase {
    const char* name;
    int childCode;
    int vekCode;
    const char* message;
    bool lineEnd; // the console text ends its line
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const char* const kJvmFailed =
    "JVM failed to start properly or exited abnormally. Please ensure application is resolved with "
    "the latest libraries. Stopping Application";

const StopCase kStopCases[] = {
    {"Zero", 0, 0, "Application Stop Requested", true},
    {"TwoFiftyFive", 255, 0, "Application Stop Requested", true},
    {"One", 1, 14, kJvmFailed, false},
    {"MinusOne", -1, 14, "Application failed to stop/start properly. Stopping Application", false},
};

class StopCodeTest : public SuperviseTest,
                     public ::testing::WithParamInterface<std::tuple<bool, StopCase>> {};

TEST_P(StopCodeTest, EndsVekWithItsCodeExitLogAndNoPidFile) {
    bool immediate = std::get<0>(GetParam());
    const StopCase& c = std::get<1>(GetParam());
    if (c.childCode == -1 && !isWine())
        GTEST_SKIP() << "Linux keeps 8 bits of an exit status, so -1 arrives as 255";
    configure({immediate, false});
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    ASSERT_TRUE(pidFile().has_value());
    // On demand, this very request starts the instance that answers it.
    if (immediate) {
        ASSERT_FALSE(takeReport(0).empty());
    }
    HttpResult r = httpGet(port, "/exit/" + std::to_string(c.childCode));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "bye 0\n");
    ASSERT_EQ(vek.waitExit(), expectedStatus(c.vekCode)) << vek.out();
    if (!immediate) {
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Detected connection"), 1);
    }
    Lines tail = linesFromLast(vek.outLines(), "Instance 0 exited");
    std::string why = "Instance 0 ended with exit code " + std::to_string(c.childCode) + ": vek stops with code " +
                      std::to_string(c.vekCode);
    EXPECT_EQ(tail, (Lines{"Instance 0 exited", why, c.message})) << vek.out();
    if (c.lineEnd) {
        EXPECT_EQ(vek.out().back(), '\n');
    } else {
        EXPECT_NE(vek.out().back(), '\n');
    }
    EXPECT_EQ(maskedExitLog(), exitLogLine(c.message, c.vekCode));
    EXPECT_FALSE(pidFile().has_value());
}

INSTANTIATE_TEST_SUITE_P(Codes, StopCodeTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kStopCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Immediate" : "OnDemand") +
                                    std::get<1>(info.param).name;
                         });

// ---- Exit codes that let the run go on ------------------------------------------------

class GoOnTest : public SuperviseTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(GoOnTest, CodeTwoRestartsAtOnceOnlyInImmediateMode) {
    const Mode m = GetParam();
    configure(m);
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    HttpResult r = httpGet(port, "/");
    ASSERT_EQ(r.status, 200) << vek.out();
    std::string firstPid = takeReport(0);
    ASSERT_FALSE(firstPid.empty());
    EXPECT_EQ(r.body, "instance 0 pid " + firstPid + "\n");

    r = httpGet(port, "/exit/2");
    EXPECT_EQ(r.body, "bye 0\n");
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out();
    Lines tail = linesFromLast(vek.outLines(), "Instance 0 exited");
    ASSERT_GE(tail.size(), 2u) << vek.out();
    EXPECT_EQ(tail[1], std::string("Instance 0 ended with exit code 2: vek ") +
                           (m.immediate ? "starts a replacement" : "waits for the next connection"));

    std::string secondPid;
    if (m.immediate) {
        secondPid = takeReport(0);
        ASSERT_FALSE(secondPid.empty()) << vek.out();
        // Without recycling the replacement starts inside the same run; with
        // it the run ends and the next run starts one.
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "waitMillis="), m.recycle ? 2 : 1);
        r = httpGet(port, "/");
    } else {
        pause(1500);
        EXPECT_FALSE(exists("reports/0.txt")) << "an instance started without a connection";
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 1);
        r = httpGet(port, "/");
        secondPid = takeReport(0);
        ASSERT_FALSE(secondPid.empty()) << vek.out();
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Detected connection"), 2);
    }
    EXPECT_NE(secondPid, firstPid);
    EXPECT_EQ(r.body, "instance 0 pid " + secondPid + "\n");
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 2);
    EXPECT_TRUE(vek.running());
    EXPECT_FALSE(exitLog().has_value());
}

INSTANTIATE_TEST_SUITE_P(Modes, GoOnTest,
                         ::testing::Values(Mode{true, false}, Mode{true, true}, Mode{false, false},
                                           Mode{false, true}),
                         [](const auto& info) { return modeName(info.param); });

TEST_F(SuperviseTest, InstanceKilledBySignalIsReplacedLikeCodeTwo) {
    VEK_SKIP_ON_WINE("a Windows process has no signals");
    configure({true, false});
    Process& vek = startVek();
    std::string pid = takeReport(0);
    ASSERT_FALSE(pid.empty()) << vek.out();
    int exited = 0;
    for (int signo : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signo);
        ASSERT_EQ(::kill((pid_t)std::stoi(pid), signo), 0);
        std::string next = takeReport(0);
        ASSERT_FALSE(next.empty()) << vek.out();
        EXPECT_NE(next, pid);
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Instance 0 exited"), ++exited);
        EXPECT_EQ(httpGet(port, "/").body, "instance 0 pid " + next + "\n");
        pid = next;
    }
    EXPECT_TRUE(vek.running());
    EXPECT_FALSE(exitLog().has_value());
}

// ---- The limit of one wait ------------------------------------------------------------

TEST_F(SuperviseTest, SixtyFiveLiveInstancesEndVekWithCode14AndError87) {
    // Every instance asks for its replacement as it starts, so instances pile
    // up one poll apart. Their output goes to files, so that vek's last text,
    // which has no line end, stays whole on the console.
    writeSettings("/config/vek/immediateStart=1\n/config/vek/recycle/pauseTime=0\n"
                  "/config/vek/loggingLevel=500\n");
    const std::string tag = "--tag=" + fs::path(root()).filename().string();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--state=32", "--serve", tag}));
    Process& vek = startVek();
    int status = vek.waitExit(scaled(120000));
    // Wine on a loaded machine can refuse to create processes long before 65.
    if (status == expectedStatus(13)) VEK_SKIP_IF_WINE_REFUSED_A_PROCESS(vek);
    ASSERT_EQ(status, expectedStatus(14)) << vek.out();
    const std::string message = "Failed to wait for processes. Error: 87. Handles: ";
    Lines lines = vek.outLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), message);
    // The 65th launch (id 64) makes the next wait fail. How many more come
    // before it is a race: a row that became live during a poll is polled in
    // the same poll, and its instance may have written its byte by then (on
    // a loaded machine it often has, and the next one's too).
    EXPECT_EQ(countLinesStartingWith(lines, "id 64 for pid "), 1);
    EXPECT_EQ(countLinesStartingWith(lines, "Instance "), 0);
    EXPECT_EQ(maskedExitLog(), exitLogLine(message, 14));
    EXPECT_FALSE(pidFile().has_value());
    // The fatal exit stops nothing else: every instance launched runs on.
    int launched = 0;
    for (const auto& l : lines)
        if (l.compare(0, 3, "id ") == 0 && l.find(" for pid ") != std::string::npos) ++launched;
    std::vector<pid_t> running = processesWithArgument(tag);
    EXPECT_EQ((int)running.size(), launched) << vek.out();
    for (pid_t pid : running)
        if (pid > 1) ::kill(pid, SIGKILL);
}

// ---- Failures no real instance produces ----------------------------------------------

// The pid and handle of the launch of `id`, from "id %d for pid %d handle %d ".
std::pair<std::string, std::string> launchedAs(Process& vek, int id) {
    std::string head = "id " + std::to_string(id) + " for pid ";
    for (const auto& l : vek.outLines()) {
        if (l.compare(0, head.size(), head) != 0) continue;
        size_t at = l.find(" handle ", head.size());
        if (at == std::string::npos) break;
        std::string handle = l.substr(at + 8);
        while (!handle.empty() && handle.back() == ' ') handle.pop_back();
        return {l.substr(head.size(), at - head.size()), handle};
    }
    return {"", ""};
}

TEST_F(SuperviseTest, FailedWaitNamesTheRowWhoseHandleIsInvalid) {
    VEK_REQUIRE_FAILPOINTS();
    struct Case {
        const char* failpoints;
        bool probeFails; // the 1-millisecond wait on the row's own handle fails too
    } cases[] = {{"WaitForMultipleObjects:1:6", false}, {"WaitForMultipleObjects:1+:6", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoints);
        // Output to files, so that the instance's lines keep off vek's last one.
        configure({true, false}, "/config/vek/loggingLevel=500\n");
        Process& vek = startVek(c.failpoints);
        ASSERT_EQ(vek.waitExit(), expectedStatus(14)) << vek.out();
        auto [pid, handle] = launchedAs(vek, 0);
        ASSERT_FALSE(pid.empty()) << vek.out();
        std::string message = "Failed to wait for processes. Error: 6. Handles: ";
        Lines expected{"id 0 for pid " + pid + " handle " + handle + " "};
        if (c.probeFails) {
            message = "Failed to wait for processes. Error: 6. Process " + pid + " has invalid handle " + handle + " ";
            expected.push_back("wait on process " + pid + "  with handle " + handle + " failed");
        }
        expected.push_back(message);
        EXPECT_EQ(linesFromLast(vek.outLines(), "id 0 for pid "), expected) << vek.out();
        EXPECT_NE(vek.out().back(), '\n');
        EXPECT_EQ(maskedExitLog(), exitLogLine(message, 14));
        EXPECT_FALSE(pidFile().has_value());
        // Neither signalled nor waited for: the instance runs on after vek.
        pid_t instance = (pid_t)std::stol(pid);
        EXPECT_TRUE(pidAlive(instance));
        if (instance > 1) ::kill(instance, SIGKILL);
        killAll();
    }
}

TEST_F(SuperviseTest, UnreadableExitCodeIsReportedAndTheRunGoesOn) {
    VEK_REQUIRE_FAILPOINTS();
    configure({true, false});
    Process& vek = startVek("GetExitCodeProcess:1:5");
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();
    // Exit code 0 would stop vek; unread, it counts as a code with no meaning.
    EXPECT_EQ(httpGet(port, "/exit/0").body, "bye 0\n");
    ASSERT_TRUE(vek.waitOutLine("Unable to read exit code of instance 0. Error 5")) << vek.out();
    std::string next = takeReport(0);
    ASSERT_FALSE(next.empty()) << vek.out();
    EXPECT_EQ(httpGet(port, "/").body, "instance 0 pid " + next + "\n");
    EXPECT_TRUE(vek.running());
    EXPECT_FALSE(exitLog().has_value());
    // The next exit code is read again.
    EXPECT_EQ(httpGet(port, "/exit/0").body, "bye 0\n");
    EXPECT_EQ(vek.waitExit(), expectedStatus(0)) << vek.out();
    EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
}

} // namespace
