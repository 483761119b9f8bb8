// Instance output: when it goes to log files, which files, and what happens
// when a file cannot be made.
#include "harness.h"

#include <chrono>
#include <filesystem>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// The creation line of the launch of `id`, from "processCreationFlags" on.
std::string creationLine(Process& vek, int id) {
    std::string end = " for id " + std::to_string(id);
    std::string found;
    for (const auto& l : vek.outLines())
        if (l.rfind("processCreationFlags ", 0) == 0 && l.size() >= end.size() &&
            l.compare(l.size() - end.size(), end.size(), end) == 0)
            found = l;
    return found;
}

// Its dwFlags: 256 is STARTF_USESTDHANDLES.
std::string startFlags(const std::string& creation) {
    size_t at = creation.rfind(" flags ");
    if (at == std::string::npos) return "";
    at += 7;
    return creation.substr(at, creation.find(' ', at) - at);
}

class OutputTest : public VekTest {
protected:
    int port = 0;

    void configure(const std::string& extraSettings) {
        port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) + "\n" + extraSettings);
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=reports/{id}.txt"}));
    }

    // Starts the instance under `id` with a connection (on demand) or waits
    // for it (immediate), and returns its pid.
    std::string instancePid(int id, bool connect) {
        if (connect) {
            EXPECT_EQ(httpGet(port, "/").status, 200);
        }
        std::string rel = "reports/" + std::to_string(id) + ".txt";
        auto r = readReport(rel);
        if (!r) return "";
        fs::remove(home() + "/" + rel);
        return (*r)["pid"];
    }

    Lines logLines(const std::string& rel) const {
        auto text = readFile(rel);
        return text ? splitLines(*text) : Lines{"<missing " + rel + ">"};
    }

    static std::string started(int id, const std::string& pid) {
        return "test-instance " + std::to_string(id) + " pid " + pid + " started";
    }
    static std::string onStderr(int id) { return "test-instance " + std::to_string(id) + " stderr"; }
};

struct LevelCase {
    const char* name;
    const char* settings;
    bool redirected;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

const LevelCase kLevelCases[] = {
    {"Level500", "/config/vek/loggingLevel=500\n", true},
    {"Level501", "/config/vek/loggingLevel=501\n", false},
    {"ForegroundLevel0", "/config/vek/loggingLevel=0\n/config/vek/foreground=1\n", false},
};

class LevelTest : public OutputTest, public ::testing::WithParamInterface<LevelCase> {};

} // namespace

TEST_P(LevelTest, OutputGoesToTheSharedFilesOnlyInTheBackgroundAtLevel500OrLess) {
    const LevelCase& c = GetParam();
    configure(c.settings);
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    std::string pid = instancePid(0, true);
    ASSERT_FALSE(pid.empty()) << vek.out();
    EXPECT_EQ(httpGet(port, "/print/hello-there").body, "printed 0\n");
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Redirecting program stdout and stderr to file"), c.redirected ? 1 : 0);
    EXPECT_EQ(startFlags(creationLine(vek, 0)), c.redirected ? "256" : "0") << creationLine(vek, 0);
    if (c.redirected) {
        EXPECT_EQ(logLines("logs/stdout.log"), (Lines{started(0, pid), "hello-there"}));
        EXPECT_EQ(logLines("logs/stderr.log"), (Lines{onStderr(0), "hello-there"}));
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "test-instance "), 0);
        EXPECT_EQ(countLinesStartingWith(vek.errLines(), "test-instance "), 0);
    } else {
        EXPECT_FALSE(exists("logs/stdout.log"));
        EXPECT_FALSE(exists("logs/stderr.log"));
        if (!isWine()) { // under Wine an unredirected windowless child's output never reaches vek's streams
            EXPECT_TRUE(vek.waitOutLine("hello-there")) << vek.out();
            EXPECT_TRUE(vek.waitErrLine("hello-there")) << vek.err();
            EXPECT_EQ(countLinesStartingWith(vek.outLines(), started(0, pid)), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, LevelTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutputTest, WithRecyclingEachIdWritesItsOwnDirectory) {
    configure("/config/vek/loggingLevel=500\n/config/vek/immediateStart=1\n/config/vek/recycle/pauseTime=0\n");
    Process& vek = startVek();
    std::string first = instancePid(0, false);
    ASSERT_FALSE(first.empty()) << vek.out();
    EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");
    std::string second = instancePid(1, false);
    ASSERT_FALSE(second.empty()) << vek.out();
    EXPECT_EQ(logLines("logs/0/stdout.log"), Lines{started(0, first)});
    EXPECT_EQ(logLines("logs/0/stderr.log"), Lines{onStderr(0)});
    EXPECT_EQ(logLines("logs/1/stdout.log"), Lines{started(1, second)});
    EXPECT_EQ(logLines("logs/1/stderr.log"), Lines{onStderr(1)});
    EXPECT_FALSE(exists("logs/stdout.log"));
    EXPECT_FALSE(exists("logs/stderr.log"));
}

TEST_F(OutputTest, EveryLaunchStartsEmptyFilesAndKeepsThePreviousOnesBesideThem) {
    for (bool recycle : {false, true}) {
        SCOPED_TRACE(recycle ? "recycling: logs/0" : "no recycling: logs");
        configure(std::string("/config/vek/loggingLevel=500\n") + (recycle ? "/config/vek/recycle/pauseTime=0\n" : ""));
        std::string dir = recycle ? "logs/0/" : "logs/";
        writeFile(dir + "stdout.log", "stale out\n");
        writeFile(dir + "stderr.log", "stale err\n");
        writeFile(dir + "stdout.log.1", "older\n");
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        std::string first = instancePid(0, true);
        ASSERT_FALSE(first.empty()) << vek.out();
        EXPECT_EQ(logLines(dir + "stdout.log.1"), Lines{"stale out"});
        EXPECT_EQ(logLines(dir + "stderr.log.1"), Lines{"stale err"});
        EXPECT_EQ(httpGet(port, "/print/last-words").body, "printed 0\n");
        EXPECT_EQ(logLines(dir + "stdout.log"), (Lines{started(0, first), "last-words"}));
        EXPECT_EQ(logLines(dir + "stderr.log"), (Lines{onStderr(0), "last-words"}));

        // It dies; the next connection starts its replacement, which must not
        // take away what it said.
        EXPECT_EQ(httpGet(port, "/exit/3").body, "bye 0\n");
        ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out();
        // Wine lets a windowless child hold its log files for a moment after it
        // exits; a launch within it fails to move or create them (error 32).
        if (isWine()) std::this_thread::sleep_for(std::chrono::milliseconds(scaled(200)));
        std::string second = instancePid(0, true);
        ASSERT_FALSE(second.empty()) << vek.out();
        EXPECT_EQ(logLines(dir + "stdout.log.1"), (Lines{started(0, first), "last-words"})) << vek.out();
        EXPECT_EQ(logLines(dir + "stderr.log.1"), (Lines{onStderr(0), "last-words"}));
        EXPECT_EQ(logLines(dir + "stdout.log"), Lines{started(0, second)});
        EXPECT_EQ(logLines(dir + "stderr.log"), Lines{onStderr(0)});
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to "), 0) << vek.out();
        killAll();
        fs::remove_all(home() + "/logs");
        fs::remove_all(home() + "/reports");
    }
}

TEST_F(OutputTest, PreviousOutputThatCannotBeKeptIsReportedAndTheNewFileStillStartsEmpty) {
    configure("/config/vek/loggingLevel=500\n");
    writeFile("logs/stdout.log", "stale out\n");
    writeFile("logs/stderr.log", "stale err\n");
    // A directory that is not empty cannot be replaced by a file.
    writeFile("logs/stdout.log.1/in-the-way", "");
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    std::string pid = instancePid(0, true);
    ASSERT_FALSE(pid.empty()) << vek.out();

    Lines lines = vek.outLines();
    auto at = std::find(lines.begin(), lines.end(), "Redirecting program stdout and stderr to file");
    ASSERT_NE(at, lines.end()) << vek.out();
    ASSERT_GE(lines.end() - at, 2);
    std::string out = homeArg() + "\\logs\\stdout.log";
    EXPECT_EQ(at[1], "Unable to keep the previous output " + out + " as " + out + ".1. Error 5");
    EXPECT_EQ(countLinesStartingWith(lines, "Unable to "), 1) << vek.out();
    EXPECT_EQ(startFlags(creationLine(vek, 0)), "256");
    EXPECT_EQ(logLines("logs/stdout.log"), Lines{started(0, pid)});
    EXPECT_TRUE(isDirectory("logs/stdout.log.1"));
    EXPECT_EQ(logLines("logs/stderr.log.1"), Lines{"stale err"});
    EXPECT_TRUE(vek.running());
}

TEST_F(OutputTest, VekKeepsNoLogFileOpenAfterARedirectedLaunch) {
    // vek opens both files for each launch and hands them to the instance; its
    // own copies must go once the instance has them. Under Wine the files are
    // held by the prefix's wineserver, which holds a descriptor for every open
    // file of its programs.
    configure("/config/vek/loggingLevel=500\n");
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    auto holder = [&] { return isWine() ? wineServerPid() : vek.pid(); };
    // Counted while vek waits for a connection again: the first count once it
    // has held still for a moment, the last once it is down to the first (an
    // ended instance may take a moment to let go of its files).
    auto count = [&](int goal) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(defaultTimeoutMs());
        int n = fdCount(holder()), still = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (goal >= 0 ? n <= goal : still == 5) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int next = fdCount(holder());
            still = next == n ? still + 1 : 0;
            n = next;
        }
        return n;
    };
    const int launches = 8;
    int first = -1;
    for (int launch = 1; launch <= launches && !HasFatalFailure(); ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        // Wine lets a windowless child hold its log files for a moment after
        // it exits (see above): the next launch comes once they are let go.
        if (isWine() && launch > 1) count(first);
        ASSERT_FALSE(instancePid(0, true).empty()) << vek.out();
        EXPECT_EQ(httpGet(port, "/exit/2").body, "bye 0\n");
        ASSERT_TRUE(vek.waitLines(Stream::Out, "Instance 0 exited", launch)) << vek.out();
        if (launch == 1) {
            first = count(-1);
            ASSERT_GT(first, 0);
        }
    }
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Redirecting program stdout and stderr to file"), launches);
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to create file"), 0) << vek.out();
    EXPECT_LE(count(first), first) << "descriptors after the first launch: " << first;
}

TEST_F(OutputTest, LogFileThatCannotBeCreatedIsReportedAndTheInstanceRunsUnredirected) {
    configure("/config/vek/loggingLevel=500\n");
    fs::create_directories(home() + "/logs/stdout.log");
    writeFile("logs/stderr.log", "stale\n");
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    std::string pid = instancePid(0, true);
    ASSERT_FALSE(pid.empty()) << vek.out();

    Lines lines = vek.outLines();
    auto at = std::find(lines.begin(), lines.end(), "Redirecting program stdout and stderr to file");
    ASSERT_NE(at, lines.end()) << vek.out();
    ASSERT_GE(lines.end() - at, 3);
    EXPECT_EQ(at[1], "Unable to create file " + homeArg() + "\\logs\\stdout.log. Error 5");
    EXPECT_EQ(at[2].rfind("Unable to set handle information for Error ", 0), 0u) << at[2];
    EXPECT_EQ(startFlags(creationLine(vek, 0)), "0");
    // The other file was still made, and stays empty.
    EXPECT_EQ(readFile("logs/stderr.log"), "");
    EXPECT_TRUE(isDirectory("logs/stdout.log"));
    EXPECT_EQ(httpGet(port, "/").body, "instance 0 pid " + pid + "\n");
    if (!isWine()) {
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), started(0, pid)), 1);
    }
    EXPECT_TRUE(vek.running());
}
