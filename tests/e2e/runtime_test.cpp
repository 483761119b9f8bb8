// Runtime files: the supervisor pid file, the start-up clean-up of what an
// earlier run left, and the clean-up after each instance.
#include "harness.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// The lines from the first one that starts with `from` up to, not including,
// the first later one that starts with `to`.
Lines linesBetween(const Lines& lines, const std::string& from, const std::string& to) {
    Lines out;
    bool in = false;
    for (const auto& l : lines) {
        if (!in && l.compare(0, from.size(), from) == 0) in = true;
        else if (in && l.compare(0, to.size(), to) == 0) break;
        if (in) out.push_back(l);
    }
    return out;
}

// The lines from the last one that starts with `prefix` to the end.
Lines linesFromLast(const Lines& lines, const std::string& prefix) {
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return Lines(lines.begin() + (long)i, lines.end());
    return {};
}

class RuntimeTest : public VekTest {
protected:
    int port = 0;

    // On demand with one listener: vek waits without starting anything.
    void configureIdle() {
        port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) + "\n");
        writeProgArgs(childCommand({"--id=$INSTANCE_ID"}));
    }

    // What cleanupAtStartup prints for this home, and nothing else.
    Lines cleanupLines() const {
        std::string h = homeArg();
        int len = (int)h.size();
        return {"stateFilePathLen=" + std::to_string(len + 22) + " instanceDirPathLen=" + std::to_string(len + 25),
                "stateFilePath=" + h + "\\.tarv\\private\\state instanceDirPath=" + h +
                    "\\.tarv\\private\\instance"};
    }
    Lines printedCleanup(Process& vek) const {
        return linesBetween(vek.outLines(), "stateFilePathLen=", "Writing pid ");
    }

    // The pid vek gives itself: natively the process we started, under Wine
    // the Windows pid it prints.
    std::string vekPid(Process& vek) {
        if (!isWine()) return std::to_string(vek.pid());
        for (const auto& l : vek.outLines())
            if (l.rfind("Writing pid ", 0) == 0) return l.substr(12, l.find(' ', 12) - 12);
        return "";
    }

    void writeTree(const std::string& root, const std::vector<std::string>& files) {
        for (const auto& f : files) writeFile(root + "/" + f, "x");
    }
};

// A directory that not even root may change until the guard goes.
struct Immutable {
    std::string dir;
    bool ok;
    explicit Immutable(const std::string& d)
        : dir(d), ok(system(("chattr +i '" + d + "' 2>/dev/null").c_str()) == 0) {}
    ~Immutable() {
        if (ok) (void)!system(("chattr -i '" + dir + "'").c_str());
    }
};

} // namespace

// ---- The supervisor pid file -------------------------------------------------------------

TEST_F(RuntimeTest, PidFileHoldsExactlyTheDigitsOfVeksPid) {
    configureIdle();
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    std::string pid = vekPid(vek);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(countLinesStartingWith(vek.outLines(),
                         "Writing pid " + pid + " to " + homeArg() + "\\.tarv\\private\\vek\\vek.pid"),
              1);
    EXPECT_EQ(pidFile(), pid);
}

TEST_F(RuntimeTest, PidFileIsGoneAfterEveryFatalExit) {
    struct Case {
        const char* name;
        std::string program; // progArgs.config
        bool connect;        // an instance is asked to stop
        int code;
    } cases[] = {
        {"stop requested", childCommand({"--id=$INSTANCE_ID"}), true, 0},
        {"program cannot start", hostPath(root() + "/no-such-program") + "\n", true, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) + "\n");
        writeProgArgs(c.program);
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        ASSERT_TRUE(pidFile().has_value());
        httpGet(port, "/exit/0", scaled(3000));
        EXPECT_EQ(vek.waitExit(), expectedStatus(c.code)) << vek.out();
        EXPECT_FALSE(pidFile().has_value());
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to delete vek pid file"), 0);
        killAll();
    }
}

TEST_F(RuntimeTest, PidFileLeftByAKilledVekIsReplaced) {
    configureIdle();
    Process& first = startVek();
    ASSERT_TRUE(first.waitOutLine("Wrote pid")) << first.out();
    std::string firstPid = vekPid(first);
    // SIGKILL to vek and all it started. Under Wine this ends the prefix's
    // server too, so the next vek starts on a fresh one: a vek.exe started
    // right after another was killed in the same prefix was once seen to hang
    // before its first line.
    killAll();
    ASSERT_EQ(pidFile(), firstPid);
    // Longer than any pid, so that a rewrite which does not truncate shows.
    writeFile(".tarv/private/vek/vek.pid", firstPid + "999999999999");

    configureIdle();
    Process& second = startVek();
    ASSERT_TRUE(second.waitOutLine("Wrote pid")) << second.out();
    // The planted longer text is gone, so the file was replaced. (The new pid
    // may equal the old one: a fresh Wine server hands out the same pids.)
    EXPECT_EQ(pidFile(), vekPid(second));
}

TEST_F(RuntimeTest, PidFileThatCannotBeWrittenEndsVek) {
    VEK_REQUIRE_FAILPOINTS();
    // The settings and program files take the first two CreateFileW and
    // CloseHandle calls; the pid file makes the first WriteFile.
    struct Case {
        const char* failpoints;
        std::string line; // {P}: the pid file path
        int code;
        const char* message;
    } cases[] = {
        {"CreateFileW:3:5", "Unable to write to PID FILE with path: {P}.  Error (error 5). ", 7, "Unable to open pid file"},
        {"WriteFile:1:28", "Could not write to file (error 28)", 17, "Unable to write to pid file"},
        {"CloseHandle:3:5", "Error closing handle for {P}. Error: 5", 18, "Error closing file"},
    };
    const std::string path = homeArg() + "\\.tarv\\private\\vek\\vek.pid";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoints);
        configureIdle();
        Process& vek = startVek(c.failpoints);
        ASSERT_EQ(vek.waitExit(), expectedStatus(c.code)) << vek.out();
        std::string line = c.line;
        if (size_t at = line.find("{P}"); at != std::string::npos) line.replace(at, 3, path);
        Lines lines = vek.outLines();
        ASSERT_GE(lines.size(), 2u) << vek.out();
        EXPECT_EQ(lines[lines.size() - 2].rfind("Writing pid ", 0), 0u) << vek.out();
        EXPECT_EQ(lines.back(), line);
        EXPECT_EQ(maskedExitLog(), exitLogLine(c.message, c.code));
        // Set before the file was opened, so the fatal exit removes what was made.
        EXPECT_FALSE(pidFile().has_value());
        EXPECT_EQ(countLinesStartingWith(lines, "Unable to delete vek pid file"), 0);
    }
}

// ---- Start-up clean-up ------------------------------------------------------------------

TEST_F(RuntimeTest, FreshHomePrintsOnlyTheTwoPathLines) {
    configureIdle();
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    EXPECT_EQ(printedCleanup(vek), cleanupLines());
}

TEST_F(RuntimeTest, LeftoverStateFileAndInstanceTreeAreRemovedCompletely) {
    configureIdle();
    writeFile(".tarv/private/state", std::string("\x20\x20\x05", 3));
    writeTree(".tarv/private/instance", {"top.txt", "0/data.txt", "0/sub/deeper/file.txt",
                                         "0/sub/deeper/still/more/leaf.bin", "12/x", "7/a/b/c/d/e"});
    fs::create_directories(home() + "/.tarv/private/instance/3/empty/dirs");
    writeFile("logs/0/stdout.log", "kept");
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    EXPECT_EQ(printedCleanup(vek), cleanupLines());
    EXPECT_FALSE(exists(".tarv/private/state"));
    EXPECT_FALSE(exists(".tarv/private/instance"));
    // Only the state file and the instance tree go.
    EXPECT_TRUE(exists(".tarv/private/vek/vek.properties"));
    EXPECT_EQ(readFile("logs/0/stdout.log"), "kept");
}

TEST_F(RuntimeTest, FileThatCannotBeDeletedIsNamedAndEverythingElseGoes) {
    configureIdle();
    std::string base = ".tarv/private/instance";
    writeTree(base, {"0/a.txt", "0/locked/held.txt", "0/z/deep/b.txt", "5/c.txt"});
    // Running as root, permissions stop nothing; an immutable directory
    // keeps its entries even from root (EPERM, which Windows calls 5).
    Immutable lock(home() + "/" + base + "/0/locked");
    if (!lock.ok) GTEST_SKIP() << "cannot make a directory immutable here";
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    std::string held = homeArg() + "\\.tarv\\private\\instance\\0\\locked\\held.txt";
    Lines expected = cleanupLines();
    // Wine deletes a file when its handle closes and drops the failure of
    // that, so DeleteFileW reports success there.
    if (!isWine()) expected.push_back("Unable to delete " + held + " Error 5");
    EXPECT_EQ(printedCleanup(vek), expected);
    EXPECT_TRUE(exists(base + "/0/locked/held.txt"));
    // The directories on its path stay, silently; everything else is gone.
    EXPECT_FALSE(exists(base + "/0/a.txt"));
    EXPECT_FALSE(exists(base + "/0/z"));
    EXPECT_FALSE(exists(base + "/5"));
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(home() + "/" + base))
        left.push_back(fs::relative(e.path(), home() + "/" + base).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0", "0/locked", "0/locked/held.txt"}));
}

// The same through a failed DeleteFileW, so that the case is shown where no
// directory can be made immutable. Call 1 is the state file; the files of the
// tree follow in the order the file system lists them.
TEST_F(RuntimeTest, FileWhoseDeletionFailsIsNamedAndEverythingElseGoes) {
    VEK_REQUIRE_FAILPOINTS();
    configureIdle();
    std::string base = ".tarv/private/instance";
    writeTree(base, {"0/a.txt", "0/sub/b.txt", "0/sub/deeper/c.txt", "5/d.txt"});
    Process& vek = startVek("DeleteFileW:2:5");
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    Lines printed = printedCleanup(vek);
    ASSERT_EQ(printed.size(), 3u) << vek.out();
    Lines expected = cleanupLines();
    EXPECT_EQ(Lines(printed.begin(), printed.begin() + 2), expected);
    const std::string prefix = "Unable to delete " + homeArg() + "\\.tarv\\private\\instance\\";
    const std::string suffix = " Error 5";
    const std::string& report = printed[2];
    ASSERT_EQ(report.rfind(prefix, 0), 0u) << report;
    ASSERT_GT(report.size(), prefix.size() + suffix.size());
    ASSERT_EQ(report.substr(report.size() - suffix.size()), suffix) << report;
    std::string held = report.substr(prefix.size(), report.size() - prefix.size() - suffix.size());
    std::replace(held.begin(), held.end(), '\\', '/');

    // Only the named file and the directories on its path are left.
    std::vector<std::string> expectedLeft{held};
    for (fs::path dir = fs::path(held).parent_path(); !dir.empty(); dir = dir.parent_path())
        expectedLeft.push_back(dir.string());
    std::sort(expectedLeft.begin(), expectedLeft.end());
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(home() + "/" + base))
        left.push_back(fs::relative(e.path(), home() + "/" + base).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expectedLeft);
}

TEST_F(RuntimeTest, SymbolicLinkInTheTreeLeavesItsTargetUntouched) {
    VEK_SKIP_ON_WINE("Wine shows a symbolic link to Windows programs as the directory or file it points at");
    configureIdle();
    std::string outside = root() + "/outside";
    fs::create_directories(outside + "/inner");
    writeFile("../outside/keep.txt", "keep");
    writeFile("../outside/inner/keep2.txt", "keep");
    writeTree(".tarv/private/instance", {"0/own.txt"});
    fs::create_directory_symlink(outside, home() + "/.tarv/private/instance/0/dirlink");
    fs::create_symlink(outside + "/keep.txt", home() + "/.tarv/private/instance/0/filelink");
    fs::create_directory_symlink(outside, home() + "/.tarv/private/instance/rootlink");
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    EXPECT_EQ(printedCleanup(vek), cleanupLines());
    EXPECT_FALSE(exists(".tarv/private/instance"));
    EXPECT_EQ(readFile("../outside/keep.txt"), "keep");
    EXPECT_EQ(readFile("../outside/inner/keep2.txt"), "keep");
}

TEST_F(RuntimeTest, PathsInTheTreeThatDoNotFitEndVekWithCode16) {
    // Lengths as vek forms them: the home as it names it, backslashes.
    const std::string base = ".tarv/private/instance";
    const size_t baseLen = homeArg().size() + 23;
    struct Case {
        const char* name;
        size_t length;  // of the entry's full path
        bool directory;
        const char* message; // nullptr: removed, vek goes on
    } cases[] = {
        {"file of 259", 259, false, nullptr},
        {"file of 260", 260, false, "unable create file path "},
        {"directory of 258", 258, true, "Unable to concat \\* to dirPath"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configureIdle();
        // A parent of 200 characters, short enough for its own "..", holds the entry.
        ASSERT_LT(baseLen, 150u);
        std::string parent(200 - baseLen - 1, 'p');
        std::string entry = parent + "/" + std::string(c.length - 200 - 1, 'e');
        if (c.directory) {
            fs::create_directories(home() + "/" + base + "/" + entry);
        } else {
            writeFile(base + "/" + entry, "x");
        }
        writeFile(".tarv/private/vek/vek.pid", "4242");
        Process& vek = startVek();
        if (c.message == nullptr) {
            ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
            EXPECT_EQ(printedCleanup(vek), cleanupLines());
            EXPECT_FALSE(exists(base));
        } else {
            ASSERT_EQ(vek.waitExit(), expectedStatus(16)) << vek.out();
            Lines lines = vek.outLines();
            EXPECT_EQ(linesFromLast(lines, "stateFilePathLen="), cleanupLines()) << vek.out();
            EXPECT_EQ(maskedExitLog(), exitLogLine(c.message, 16));
            EXPECT_TRUE(exists(base + "/" + entry));
            // Before writePidFile: an earlier pid file is neither replaced nor deleted.
            EXPECT_EQ(pidFile(), "4242");
        }
        killAll();
        fs::remove_all(home() + "/" + base);
    }
}

TEST_F(RuntimeTest, PidFileInAMissingLogDirectoryIsReportedAndVekGoesOn) {
    // Recycling without redirection: nothing makes logs/0, so the pid file
    // there cannot even be looked for (error 3, which is no success).
    port = freePort();
    writeSettings("/config/http/port=" + std::to_string(port) + "\n/config/vek/recycle/pauseTime=0\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=reports/{id}.txt"}));
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    EXPECT_EQ(httpGet(port, "/").status, 200);
    ASSERT_TRUE(readReport("reports/0.txt").has_value()) << vek.out();
    EXPECT_FALSE(exists("logs/0"));
    EXPECT_EQ(httpGet(port, "/exit/2").body, "bye 0\n");
    std::string line = "Unable to delete file " + homeArg() + "\\logs\\0\\tarv.pid. Error 3";
    ASSERT_TRUE(vek.waitOutLine(line)) << vek.out();
    EXPECT_EQ(linesFromLast(vek.outLines(), "Instance 0 exited"),
              (Lines{"Instance 0 exited", "Instance 0 ended with exit code 2: vek waits for the next connection", line}));
    EXPECT_TRUE(vek.running());
}

// ---- Clean-up after an instance ---------------------------------------------------------

TEST_F(RuntimeTest, ExitedInstanceLosesItsDirectoryAndPidFileButKeepsItsLogs) {
    for (bool recycle : {false, true}) {
        SCOPED_TRACE(recycle ? "recycling" : "no recycling");
        // On demand, so that no new instance under the id recreates the files.
        port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) + "\n/config/vek/loggingLevel=500\n" +
                      (recycle ? "/config/vek/recycle/pauseTime=0\n" : ""));
        std::string pidRel = recycle ? "logs/0/tarv.pid" : "logs/tarv.pid";
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=reports/{id}.txt",
                                    "--mkdir=.tarv/private/instance/{id}",
                                    recycle ? "--pidfile=logs/{id}/tarv.pid" : "--pidfile=logs/tarv.pid"}));
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        // What belongs to no exited instance stays.
        writeFile(".tarv/private/instance/1/other.txt", "other");
        EXPECT_EQ(httpGet(port, "/").status, 200);
        auto report = readReport("reports/0.txt");
        ASSERT_TRUE(report.has_value()) << vek.out();
        ASSERT_EQ(readFile(pidRel), (*report)["pid"]);
        ASSERT_TRUE(exists(".tarv/private/instance/0/sub/deeper/file.txt"));

        EXPECT_EQ(httpGet(port, "/exit/2").body, "bye 0\n");
        ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(defaultTimeoutMs());
        while ((exists(".tarv/private/instance/0") || exists(pidRel)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(exists(".tarv/private/instance/0"));
        EXPECT_FALSE(exists(pidRel));
        EXPECT_TRUE(exists(".tarv/private/instance"));
        EXPECT_EQ(readFile(".tarv/private/instance/1/other.txt"), "other");
        EXPECT_TRUE(exists(recycle ? "logs/0/stdout.log" : "logs/stdout.log"));
        EXPECT_TRUE(vek.running());
        EXPECT_EQ(linesFromLast(vek.outLines(), "Instance 0 exited"),
                  (Lines{"Instance 0 exited", "Instance 0 ended with exit code 2: vek waits for the next connection"}))
            << vek.out();
        killAll();
        fs::remove_all(home() + "/.tarv/private/instance");
        fs::remove_all(home() + "/reports");
    }
}
