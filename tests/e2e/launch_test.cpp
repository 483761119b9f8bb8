// Launching an instance: the console lines of a launch, the creation flags and
// the session they give the child, what vek keeps afterwards, and a program
// that cannot be started.
#include "harness.h"

#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Matches a line against a pattern in which every "{}" stands for a decimal
// number (a sign allowed); the numbers are appended to `numbers`.
bool matchLine(const std::string& line, const std::string& pattern, std::vector<long>* numbers) {
    size_t l = 0, p = 0;
    while (p < pattern.size()) {
        if (pattern.compare(p, 2, "{}") == 0) {
            size_t start = l;
            if (l < line.size() && line[l] == '-') ++l;
            size_t digits = l;
            while (l < line.size() && isdigit((unsigned char)line[l])) ++l;
            if (l == digits) return false;
            numbers->push_back(std::stol(line.substr(start, l - start)));
            p += 2;
        } else {
            if (l >= line.size() || line[l] != pattern[p]) return false;
            ++l;
            ++p;
        }
    }
    return l == line.size();
}

// The session id of a native process, from /proc/<pid>/stat.
long sessionOf(pid_t pid) {
    auto info = procInfo(pid);
    return info ? info->session : -1;
}

// The descriptors of a native process that are pipes.
std::vector<int> pipeDescriptors(pid_t pid) {
    std::vector<int> pipes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("pipe:", 0) == 0) pipes.push_back(std::stoi(e.path().filename().string()));
    }
    return pipes;
}

class LaunchTest : public VekTest {
protected:
    // vek's stdout without the lines the instances print into it.
    static std::vector<std::string> vekLines(Process& vek) {
        std::vector<std::string> lines;
        for (const auto& l : vek.outLines())
            if (l.rfind("test-instance ", 0) != 0) lines.push_back(l);
        return lines;
    }

    // The lines from the first one equal to `first` to the first one that
    // starts with `lastPrefix`, both included.
    static std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& first,
                                            const std::string& lastPrefix) {
        std::vector<std::string> out;
        bool in = false;
        for (const auto& l : lines) {
            in = in || l == first;
            if (!in) continue;
            out.push_back(l);
            if (l.rfind(lastPrefix, 0) == 0) break;
        }
        return out;
    }
};

} // namespace

TEST_F(LaunchTest, LaunchPrintsItsStepsInOrder) {
    int http = freePort(), https = freePort();
    writeSettings("/config/http/port=" + std::to_string(http) + "\n/config/https/port=" + std::to_string(https) +
                  "\n/config/vek/immediateStart=1\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=report.txt"}));
    Process& vek = startVek();
    auto report = readReport("report.txt");
    ASSERT_TRUE(report) << vek.out() << vek.err();
    ASSERT_TRUE(vek.waitFor("id 0 for pid ", Stream::Out)) << vek.out();
    // The line ends in a blank; wait for its line end too.
    ASSERT_TRUE(vek.waitFor(isWine() ? " \r\n" : " \n", Stream::Out)) << vek.out();

    std::string program = childProgram();
    std::vector<std::string> expected = {
        "waitMillis=-1",
        "cmdLine size = {}",
        "fileName: [" + program + "]",
        "cmdLine now: [" + program + " --id=0 --report=report.txt]",
        "Preparing pipes for sending over socket information.",
        "Setting environment with HTTP_HANDLE to read pipe: {}",
        "Setting environment with SSL_HANDLE to read pipe: {}",
        // No redirection with the default logging level: no handles, no flags.
        "processCreationFlags 134217728  stderrH 0 stdoutH 0. stdinH 0 size 112 flags 0 for id 0",
        "Sending over socket information.",
        "Wrote 628 bytes to pipe",
        "Wrote 628 bytes to pipe",
        "id 0 for pid {} handle {} ",
    };
    std::vector<std::string> got = section(vekLines(vek), "waitMillis=-1", "id 0 for pid ");
    ASSERT_EQ(got.size(), expected.size()) << vek.out();
    std::vector<long> numbers;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(matchLine(got[i], expected[i], &numbers)) << "line " << i << ": " << got[i];
    ASSERT_EQ(numbers.size(), 5u);
    // The printed read ends are what the child was given, and the pid is the child's.
    EXPECT_EQ(std::to_string(numbers[1]), (*report)["env.HTTP_HANDLE"]);
    EXPECT_EQ(std::to_string(numbers[2]), (*report)["env.SSL_HANDLE"]);
    EXPECT_EQ(std::to_string(numbers[3]), (*report)["pid"]);
    EXPECT_NE(numbers[4], 0);
    std::vector<std::string> err = vek.errLines();
    EXPECT_EQ(linesBefore(err, "test-instance"), (std::vector<std::string>{"0 dwProcessid==0", "Next id=0"}));
}

// Standard output and standard error are both buffered and written out at the
// flushes; where they share one file (2>&1), the lines still come in the order
// they were printed, the instance's exit before the next launch's steps.
TEST_F(LaunchTest, OutputAndErrorsOnOneFileKeepTheOrderTheyWerePrintedIn) {
    writeSettings("/config/http/port=" + std::to_string(freePort()) + "\n/config/vek/immediateStart=1\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--exit=2", "--exit-first"}));
    RunOptions opts = withArgs({homeArg()});
    opts.oneStream = true;
    Process& vek = start(opts);
    ASSERT_TRUE(vek.waitLines(Stream::Out, "id 0 for pid ", 2)) << vek.out();
    std::string program = childProgram();
    std::vector<std::string> lines;
    for (const auto& l : vek.outLines())
        if (l.rfind("test-instance ", 0) != 0) lines.push_back(l);
    std::vector<std::string> expected = {
        "waitMillis=-1",
        "0 dwProcessid==0",
        "Next id=0",
        "cmdLine size = {}",
        "fileName: [" + program + "]",
    };
    std::vector<std::string> got = section(lines, "waitMillis=-1", "fileName: ");
    ASSERT_EQ(got.size(), expected.size()) << vek.out();
    std::vector<long> numbers;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(matchLine(got[i], expected[i], &numbers)) << "line " << i << ": " << got[i];
    // The first instance's end, then the second launch, stderr lines in their place.
    std::vector<std::string> relaunch = section(lines, "Instance 0 exited", "cmdLine size = ");
    ASSERT_EQ(relaunch.size(), 5u) << vek.out();
    EXPECT_EQ(relaunch[1], "Instance 0 ended with exit code 2: vek starts a replacement");
    EXPECT_EQ(relaunch[2], "0 dwProcessid==0");
    EXPECT_EQ(relaunch[3], "Next id=0");
    EXPECT_TRUE(vek.err().empty()) << vek.err();
}

TEST_F(LaunchTest, ForegroundModeSetsCreationFlagsAndSession) {
    struct Case {
        std::string setting;
        int flags;
        bool ownSession;
    } cases[] = {
        {"", 134217728, true},
        {"/config/vek/foreground=0\n", 134217728, true},
        {"/config/vek/foreground=1\n", 0, false},
        {"/config/vek/foreground=-3\n", 0, false},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("settings: " + c.setting);
        std::string reportName = "session-" + std::to_string(run++) + ".txt";
        writeSettings("/config/vek/immediateStart=1\n" + c.setting);
        // No listener: the instance reports, exits with 0 at once, and vek stops.
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=" + reportName}));
        Process& vek = startVek();
        auto report = readReport(reportName);
        ASSERT_TRUE(report) << vek.out() << vek.err();
        long vekSession = isWine() ? -1 : sessionOf(vek.pid());
        ASSERT_EQ(vek.waitExit(), expectedStatus(0)) << vek.out();
        EXPECT_TRUE(vek.waitOutLine("processCreationFlags " + std::to_string(c.flags) +
                                    "  stderrH 0 stdoutH 0. stdinH 0 size 112 flags 0 for id 0"))
            << vek.out();
        if (isWine()) continue; // Windows has no sessions to compare
        ASSERT_GT(vekSession, 0);
        long childSession = std::stol((*report)["sid"]);
        if (c.ownSession) {
            EXPECT_EQ(childSession, std::stol((*report)["pid"])) << "the child leads a session of its own";
            EXPECT_NE(childSession, vekSession);
        } else {
            EXPECT_EQ(childSession, vekSession);
            EXPECT_EQ(std::stol((*report)["pgid"]), (long)vek.pid()) << "the child stays in vek's process group";
        }
    }
}

TEST_F(LaunchTest, VekKeepsNoPipeAfterALaunch) {
    VEK_SKIP_ON_WINE("the descriptors of vek.exe are the Wine loader's");
    int http = freePort(), https = freePort();
    writeSettings("/config/http/port=" + std::to_string(http) + "\n/config/https/port=" + std::to_string(https) +
                  "\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=report.txt"}));
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine(homeArg() + " started")) << vek.out();
    int before = fdCount(vek.pid());
    ASSERT_GT(before, 0);
    // Its stdout and stderr are the harness's pipes (and it may have inherited
    // more from the test run); a launch must add none.
    std::vector<int> pipesBefore = pipeDescriptors(vek.pid());
    std::sort(pipesBefore.begin(), pipesBefore.end());

    // On demand: the first request starts the instance, which answers it.
    HttpResult first = httpGet(http, "/");
    ASSERT_EQ(first.status, 200) << vek.out();
    auto report = readReport("report.txt");
    ASSERT_TRUE(report);
    std::vector<int> pipes = pipeDescriptors(vek.pid());
    std::sort(pipes.begin(), pipes.end());
    EXPECT_EQ(pipes, pipesBefore) << "while the instance runs";

    // Once it has ended and vek waits again, vek holds what it held before.
    EXPECT_EQ(httpGet(http, "/exit/2").body, "bye 0\n");
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(defaultTimeoutMs());
    while (fdCount(vek.pid()) != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fdCount(vek.pid()), before);
    EXPECT_TRUE(vek.running()) << vek.out();
}

TEST_F(LaunchTest, ProgramThatCannotStartEndsWithCode13) {
    // A copy of the sample instance in the home, which is vek's current directory.
    fs::path inHome = fs::path(home()) / fs::path(childBinary()).filename();
    fs::copy_file(childBinary(), inHome);
    struct Case {
        std::string program;
        bool nativeOnly;
    } cases[] = {
        {hostPath(root() + "/no-such-program"), false},
        {"no-such-program-on-the-path", false},
        // A bare name is looked up on PATH only, never in the current directory.
        {inHome.filename().string(), true},
    };
    for (const auto& c : cases) {
        if (c.nativeOnly && isWine()) continue; // Windows does search the current directory
        SCOPED_TRACE(c.program);
        writeSettings("/config/vek/immediateStart=1\n");
        writeProgArgs(c.program + "\n--id=$INSTANCE_ID\n");
        RunOptions o;
        o.args = {homeArg()};
        Process& vek = runVek(o);
        EXPECT_EQ(vek.waitExit(), expectedStatus(13)) << vek.out();
        std::vector<std::string> out = vek.outLines();
        ASSERT_GE(out.size(), 2u) << vek.out();
        EXPECT_EQ(out.back(), "createprocess failed 2") << vek.out();
        EXPECT_EQ(out.end()[-2].rfind("processCreationFlags ", 0), 0u) << vek.out();
        EXPECT_EQ(maskedExitLog(), exitLogLine("failded to create process", 13));
        EXPECT_FALSE(pidFile()) << "the fatal exit removes vek's pid file";
    }
}

// Failure rows of the hand-off that no real input reaches, through the
// failpoint build. A failure before the child exists leaves no child; one
// after it leaves the child running.
TEST_F(LaunchTest, HandOffFailuresEndWithTheirCodeAndText) {
    VEK_REQUIRE_FAILPOINTS();
    struct Case {
        std::string failpoints;
        std::vector<std::string> tail; // the last lines of vek's stdout; {} is a number
        int code;
        std::string message;
        bool childCreated;
    } cases[] = {
        {"CreatePipe:1:8",
         {"Preparing pipes for sending over socket information.", "Unable to create pipe to child process: 8"}, 13,
         "failed to create pipe to child process", false},
        {"DuplicateHandle:1:8",
         {"Preparing pipes for sending over socket information.",
          "Unable to duplicate write handle before child create: 8"},
         13, "Unable to duplicate write handle before child create", false},
        // The fourth duplicate is the read end of the HTTPS pipe.
        {"DuplicateHandle:4:8",
         {"Setting environment with HTTP_HANDLE to read pipe: {}",
          "Unable to duplicate read handle before child create: 8"},
         13, "Unable to duplicate read handle before child create", false},
        // The first two duplicates are the listeners' own, at start-up.
        {"WSADuplicateSocketW:3:10038", {"Sending over socket information.", "Dup error 10038"}, 21,
         "Error wsa duplicating socket", true},
        // The first writes are vek's pid file and its status file, the third the HTTP
        // record: the fourth is the HTTPS one.
        {"WriteFile:4:232", {"Wrote 628 bytes to pipe", "Error writing to pipe with handle {}: 232"}, 13,
         "Error writing to pipe", true},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoints);
        int http = freePort(), https = freePort();
        writeSettings("/config/http/port=" + std::to_string(http) + "\n/config/https/port=" +
                      std::to_string(https) + "\n/config/vek/immediateStart=1\n");
        std::string reportName = "report-" + std::to_string(run++) + ".txt";
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=" + reportName, "--exit-after=60000"}));
        RunOptions o;
        o.args = {homeArg()};
        o.failpoints = c.failpoints;
        Process& vek = runVek(o);
        EXPECT_EQ(vek.waitExit(), expectedStatus(c.code)) << vek.out();
        EXPECT_EQ(maskedExitLog(), exitLogLine(c.message, c.code));

        std::vector<std::string> lines = vekLines(vek);
        ASSERT_GE(lines.size(), c.tail.size()) << vek.out();
        std::vector<long> numbers;
        for (size_t i = 0; i < c.tail.size(); ++i) {
            const std::string& got = lines[lines.size() - c.tail.size() + i];
            EXPECT_TRUE(matchLine(got, c.tail[i], &numbers)) << got;
        }
        bool createLine = std::any_of(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.rfind("processCreationFlags ", 0) == 0; });
        EXPECT_EQ(createLine, c.childCreated) << vek.out();
        if (c.childCreated) {
            // Nothing is undone: the child, a live instance, goes on after
            // vek has ended (vek ends only what ended instances left behind).
            auto report = readReport(reportName);
            ASSERT_TRUE(report) << vek.out();
            pid_t child = (pid_t)std::stol((*report)["pid"]);
            EXPECT_TRUE(pidAlive(child));
            if (child > 1) ::kill(child, SIGKILL);
        } else {
            EXPECT_FALSE(exists(reportName));
        }
    }
}
