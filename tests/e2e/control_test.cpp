// vek --status, --recycle and --stop: asking the vek of a home from outside,
// and never a process that is not that vek, nor believing a file it did not
// write.
#include "harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// The home tree's owner in the tests where it is not vek's account.
constexpr uid_t kOwner = 65534; // nobody
const char* const kOneAccountUnderWine =
    "every Wine process runs as one Unix user and Wine's TCP table names no holders: "
    "the tree's owner cannot be told from vek's account there";

class ControlTest : public VekTest {
protected:
    // `vek <args> <home>` as the same build runs it; its exit code.
    Process& control(std::vector<std::string> args) {
        args.push_back(homeArg());
        return start(withArgs(args));
    }

    // The pid vek reports for the nth launch of id ("id N for pid P").
    std::string launchedPid(Process& vek, int id, int nth = 1) {
        std::string prefix = "id " + std::to_string(id) + " for pid ";
        if (!vek.waitLines(Stream::Out, prefix, nth)) return "";
        int seen = 0;
        for (const auto& l : vek.outLines())
            if (l.compare(0, prefix.size(), prefix) == 0 && ++seen == nth) {
                std::string rest = l.substr(prefix.size());
                return rest.substr(0, rest.find(' '));
            }
        return "";
    }

    void recyclingSettings() {
        writeSettings("/config/http/port=" + std::to_string(freePort()) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n"
                      "/config/vek/recycle/pauseTime=0\n");
    }

    // Waits (bounded, scaled) until vek's status file holds `text`.
    bool statusFileHolds(const std::string& text, int timeoutMs = 30000) {
        return waitUntil([&] { return readFile(".tarv/private/vek/vek.status").value_or("").find(text) != std::string::npos; },
                         scaled(timeoutMs));
    }

    // A program run as the tree's owner, in dir (the test's root when "").
    RunOptions asOwner(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "") {
        RunOptions o;
        o.program = "/usr/bin/setpriv";
        o.args = {"--reuid=" + std::to_string(kOwner), "--regid=" + std::to_string(kOwner), "--clear-groups", program};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.cwd = dir;
        return o;
    }

    // The whole home tree becomes the owner's, as an application's home is;
    // the test's directory lets the owner in.
    void handTreeOver() {
        ASSERT_EQ(0, chmod(root().c_str(), 0755));
        for (const auto& e : fs::recursive_directory_iterator(home()))
            ASSERT_EQ(0, lchown(e.path().c_str(), kOwner, kOwner)) << e.path();
        ASSERT_EQ(0, lchown(home().c_str(), kOwner, kOwner));
    }

    // A file the owner puts in place: made aside and renamed over, as the
    // owner of the directory may do with any file in it.
    void ownerPuts(const std::string& rel, const std::string& text, uid_t owner = kOwner) {
        writeFile(rel + ".new", text);
        std::string at = home() + "/" + rel;
        ASSERT_EQ(0, lchown((at + ".new").c_str(), owner, owner));
        ASSERT_EQ(0, rename((at + ".new").c_str(), at.c_str()));
    }

    std::string statusFile() { return readFile(".tarv/private/vek/vek.status").value_or(""); }

    // The last line a command printed on standard output, "" when none.
    static std::string lastLine(Process& p) {
        std::vector<std::string> lines = p.outLines();
        return lines.empty() ? "" : lines.back();
    }

    // Whether text parses as JSON (python3's own parser).
    bool isJson(const std::string& text) {
        std::string path = root() + "/status.json";
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        std::string command = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path + "'";
        return system(command.c_str()) == 0;
    }
};

} // namespace

TEST_F(ControlTest, StatusShowsTheLiveInstancesThroughTwoRecycles) {
    recyclingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve"}));
    Process& vek = startVek();
    std::string first = launchedPid(vek, 0);
    ASSERT_FALSE(first.empty()) << vek.out();
    writeStateByte(0, 32);
    std::string second = launchedPid(vek, 1);
    ASSERT_FALSE(second.empty()) << vek.out();
    writeStateByte(1, 32);
    std::string third = launchedPid(vek, 2);
    ASSERT_FALSE(third.empty()) << vek.out();
    // The status file is written at most every 100 ms: the third launch is its last change.
    ASSERT_TRUE(statusFileHolds("\ninstance 2 " + third + " ")) << readFile(".tarv/private/vek/vek.status").value_or("");

    Process& table = control({"--status"});
    ASSERT_EQ(table.waitExit(), 0) << table.out() << table.err();
    std::vector<std::string> lines = table.outLines();
    ASSERT_GE(lines.size(), 6u) << table.out();
    EXPECT_EQ(lines[0].rfind("vek ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" (immediate), ports "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("launches 3, recycles done 0, failed 0", 0), 0u) << lines[1];
    auto row = [&](const std::string& id, const std::string& pid, const std::string& recycle) {
        for (const auto& l : lines)
            if (std::regex_match(l, std::regex(id + " +" + pid + " +[0-9T:-]+ +-?[0-9]+ +" + recycle))) return true;
        return false;
    };
    EXPECT_TRUE(row("0", first, "being replaced by 1")) << table.out();
    EXPECT_TRUE(row("1", second, "being replaced by 2")) << table.out();
    EXPECT_TRUE(row("2", third, "replacing 1")) << table.out();

    Process& json = control({"--status", "--json"});
    ASSERT_EQ(json.waitExit(), 0) << json.err();
    EXPECT_TRUE(isJson(json.out())) << json.out();
    EXPECT_NE(json.out().find("{\"id\":2,\"pid\":" + third + ","), std::string::npos) << json.out();
    EXPECT_NE(json.out().find("\"launches\":3,"), std::string::npos) << json.out();
}

// A status write that fails (on Windows a reader holding the file refuses the
// rename over it; here a directory stands at the temporary name) is made again
// once it can: the file ends up saying what vek does without another change,
// and the failure is said once.
TEST_F(ControlTest, AStatusWriteThatFailedIsMadeAgainOnceItCan) {
    int port = freePort();
    writeSettings("/config/http/port=" + std::to_string(port) + "\n/config/http/ipAddress=127.0.0.1\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve"}));
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    std::string temp = home() + "/.tarv/private/vek/vek.status.tmp";
    ASSERT_TRUE(std::filesystem::create_directory(temp));
    std::string pid;
    {
        HttpResult first = httpGet(port, "/");
        ASSERT_EQ(first.status, 200) << vek.out();
        pid = launchedPid(vek, 0);
        ASSERT_FALSE(pid.empty()) << vek.out();
    }
    ASSERT_TRUE(vek.waitFor("Unable to write the status file ", Stream::Out)) << vek.out();
    // Meanwhile the file says so, and so does the command.
    {
        Process& behind = control({"--status"});
        ASSERT_EQ(behind.waitExit(), 0) << behind.err();
        std::vector<std::string> lines = behind.outLines();
        ASSERT_GE(lines.size(), 2u) << behind.out();
        EXPECT_TRUE(std::regex_match(lines[0], std::regex("Out of date: vek could not write its status file after "
                                                          "[0-9T:-]+; what follows may no longer hold")))
            << lines[0];
        EXPECT_EQ(lines[1].rfind("vek " + pidFile().value_or("") + " serves ", 0), 0u) << lines[1];
        Process& json = control({"--status", "--json"});
        ASSERT_EQ(json.waitExit(), 0) << json.err();
        EXPECT_NE(json.out().find("\"current\":false,"), std::string::npos) << json.out();
    }
    pause(2500); // two more attempts fail meanwhile
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to write the status file "), 1) << vek.out();
    ASSERT_TRUE(std::filesystem::remove(temp));

    EXPECT_TRUE(statusFileHolds("\ninstance 0 " + pid + " ")) << "the status file never named instance 0 (pid " << pid << ")";
    Process& table = control({"--status"});
    ASSERT_EQ(table.waitExit(), 0) << table.out() << table.err();
    bool listed = false;
    for (const auto& l : table.outLines()) listed = listed || std::regex_match(l, std::regex("0 +" + pid + " +.*"));
    EXPECT_TRUE(listed) << table.out();
    EXPECT_EQ(table.out().rfind("vek ", 0), 0u) << "up to date again: " << table.out();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to write the status file "), 1) << vek.out();
}

TEST_F(ControlTest, StopWaitsForVekAndGivesItsExitCode) {
    recyclingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve"}));
    Process& vek = startVek();
    ASSERT_FALSE(launchedPid(vek, 0).empty()) << vek.out();
    Process& stop = control({"--stop", "--wait=20"});
    EXPECT_EQ(stop.waitExit(30000), 0) << stop.out() << stop.err();
    EXPECT_EQ(vek.waitExit(5000), 0) << vek.out();
    EXPECT_EQ(vek.outLines().back(), "Application Stop Requested") << vek.out();
    EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
    std::vector<std::string> lines = stop.outLines();
    ASSERT_EQ(lines.size(), 2u) << stop.out();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Asked vek [0-9]+ to stop"))) << stop.out();
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("vek [0-9]+ ended with exit code 0"))) << stop.out();
}

// A vek that could not write its exit log (a directory stands there): the
// stop is still waited for, and the command says that the code is unknown
// (5) instead of giving one.
TEST_F(ControlTest, StopWaitWithoutAnExitLogSaysTheCodeIsUnknown) {
    recyclingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve"}));
    std::filesystem::create_directories(home() + "/logs/vekExit.log");
    Process& vek = startVek();
    ASSERT_FALSE(launchedPid(vek, 0).empty()) << vek.out();
    Process& stop = control({"--stop", "--wait=20"});
    EXPECT_EQ(stop.waitExit(30000), 5) << stop.out() << stop.err();
    EXPECT_EQ(vek.waitExit(5000), 0) << vek.out();
    std::vector<std::string> lines = stop.outLines();
    ASSERT_EQ(lines.size(), 2u) << stop.out();
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("vek [0-9]+ ended; its exit code cannot be read from "
                                                      "logs/vekExit.log"))) << stop.out();
}

// An instance that does nothing on the request: nothing is recycled within
// the bound, and the command says so with 2.
TEST_F(ControlTest, ARecycleNothingActsOnEndsWithTwo) {
    recyclingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve", kReportArgument}));
    Process& vek = startVek();
    // Its report comes after it has set up its signal handlers; the command
    // finds it in the status file.
    std::string pid = launchedPid(vek, 0);
    ASSERT_EQ(takeReport(0), pid) << vek.out();
    ASSERT_TRUE(statusFileHolds("\ninstance 0 " + pid + " ")) << vek.out();
    Process& recycle = control({"--recycle", "--wait=2"});
    EXPECT_EQ(recycle.waitExit(20000), 2) << recycle.out() << recycle.err();
    EXPECT_EQ(recycle.outLines(),
              (std::vector<std::string>{"Asked vek " + pidFile().value_or("") + " of " + homeArg() + " to recycle its instances",
                                        "instance 0 (pid " + pid + "): still running",
                                        "Recycle not over within 2 s: 1 of 1 instances not replaced"}));
    EXPECT_TRUE(vek.running());
}

// The pid file names a process that is no vek of this home: it is never
// signalled, and the command says so with 4.
TEST_F(ControlTest, APidFileThatNamesAnotherProcessIsNeverActedOn) {
    VEK_SKIP_ON_WINE("the other process is a Linux one here; Windows pids are checked through vek's named events");
    pid_t other = fork();
    if (other == 0) {
        execl("/bin/sleep", "sleep", "30", (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(other, 1);
    writeSettings("");
    writeFile(".tarv/private/vek/vek.pid", std::to_string(other));
    for (const char* verb : {"--stop", "--recycle", "--status"}) {
        SCOPED_TRACE(verb);
        Process& c = control({verb});
        EXPECT_EQ(c.waitExit(10000), 4);
        EXPECT_EQ(c.errLines(), std::vector<std::string>{"vek: no vek serves " + home() + " (its pid file names process " +
                                                         std::to_string(other) + ", which is no vek of this home)"});
    }
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "still running, never signalled";
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
}

TEST_F(ControlTest, AVekOfAnotherHomeIsNeverActedOn) {
    recyclingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve"}));
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    std::string pid = pidFile().value_or("");
    ASSERT_FALSE(pid.empty());
    // A second home whose pid file names the first home's vek.
    std::string other = root() + "/other";
    std::filesystem::create_directories(other + "/.tarv/private/vek");
    { std::ofstream(other + "/.tarv/private/vek/vek.pid") << pid; }
    for (const char* verb : {"--stop", "--status"}) {
        RunOptions o = withArgs({verb, hostPath(other)});
        Process& c = start(o);
        EXPECT_EQ(c.waitExit(10000), 4) << c.out() << c.err();
        EXPECT_EQ(c.err().find("vek: no vek serves "), 0u) << c.err();
    }
    pause(300);
    EXPECT_TRUE(vek.running());
    Process& mine = control({"--status"});
    EXPECT_EQ(mine.waitExit(), 0) << mine.err();
}

// With vek-exec instances: --recycle --wait returns once the replacement has
// taken over (0), and with 1 and the reason when the replacement failed.
TEST_F(ControlTest, RecycleWaitReportsWhetherAVekExecRecycleTookPlace) {
    VEK_SKIP_ON_WINE("vek-exec recycles on Linux");
    if (execBinary().empty() || serversDir().empty()) GTEST_SKIP() << "no VEK_EXEC or VEK_SERVERS_DIR";
    recyclingSettings();
    writeProgArgs(execBinary() + "\n--id\n$INSTANCE_ID\n--ready-after\n0.5\n--\n/usr/bin/python3\n" + serversDir() +
                  "/probe.py\n--report\nreports/$INSTANCE_ID.txt\n--fd={http}\n--release\nrelease\n");
    Process& vek = startVek();
    // Whether the request comes before the server's half second is up or
    // after, it is done once the server is ready. The command finds the
    // instance in the status file.
    ASSERT_TRUE(readReport("reports/0.txt")) << vek.out() << vek.err();
    ASSERT_TRUE(statusFileHolds("\ninstance 0 " + launchedPid(vek, 0) + " ")) << vek.out();

    std::string first = launchedPid(vek, 0);
    Process& good = control({"--recycle", "--wait=30"});
    EXPECT_EQ(good.waitExit(40000), 0) << good.out() << good.err();
    std::string fresh = launchedPid(vek, 1);
    EXPECT_EQ(countLinesStartingWith(good.outLines(), "instance 0 (pid " + first + "): replaced by instance 1 (pid " +
                                                          fresh + "), then ended with exit code "),
              1)
        << good.out();
    EXPECT_EQ(lastLine(good), "Recycled: 1 instance replaced; live now: instance 1 (pid " + fresh + ")");

    // The new server is ready: the old one ended only once it was. A request
    // that reaches it before it has seen that end is held until then.
    writeFile("release", "exit 100 1");
    Process& bad = control({"--recycle", "--wait=30"});
    EXPECT_EQ(bad.waitExit(40000), 1) << bad.out() << bad.err();
    std::string out = bad.out();
    EXPECT_NE(out.find("The recycle failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("the replacement instance 0 (pid " + launchedPid(vek, 0, 2) + ") of instance 1 (pid " + fresh +
                       ") ended with exit code 75"),
              std::string::npos)
        << out;
    EXPECT_TRUE(vek.running());
    Process& status = control({"--status"});
    EXPECT_EQ(status.waitExit(), 0);
    EXPECT_EQ(countLinesStartingWith(status.outLines(), "launches 3, recycles done 1, failed 1"), 1) << status.out();
}

// An instance written against the child library's recycle request recycles the
// same way on both builds: vek passes the request on (Linux: SIGHUP; Windows:
// the instance's named event), the instance asks for its replacement and ends.
TEST_F(ControlTest, AnInstanceThatAnswersTheLibrarysRequestIsRecycledOnBothBuilds) {
    recyclingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve", "--recycle-on-request", kReportArgument}));
    Process& vek = startVek();
    std::string first = launchedPid(vek, 0);
    ASSERT_FALSE(first.empty()) << vek.out();
    // Its report comes once it watches for the request; the command finds it
    // in the status file.
    ASSERT_EQ(takeReport(0), first) << vek.out();
    ASSERT_TRUE(statusFileHolds("\ninstance 0 " + first + " ")) << vek.out();
    Process& recycle = control({"--recycle", "--wait=30"});
    EXPECT_EQ(recycle.waitExit(40000), 0) << recycle.out() << recycle.err() << vek.out();
    std::string second = launchedPid(vek, 1);
    ASSERT_FALSE(second.empty()) << vek.out();
    EXPECT_NE(second, first);
    EXPECT_EQ(lastLine(recycle), "Recycled: 1 instance replaced; live now: instance 1 (pid " + second + ")")
        << recycle.out();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), isWine() ? "Passed the recycle request to instance 0"
                                                              : "Forwarded SIGHUP to instance 0"),
              1)
        << vek.out();
    EXPECT_TRUE(vek.running());
}

// An instance that recycles itself by ending (with 3, as the README's sample
// does) is replaced too: in immediate mode by the instance vek starts after
// it, on demand by the one the next connection starts. Either way the
// command exits with 0 and says what took the instance's place.
TEST_F(ControlTest, RecycleWaitCountsAnInstanceThatEndsForItsSuccessor) {
    for (bool immediate : {true, false}) {
        SCOPED_TRACE(immediate ? "immediate" : "on demand");
        int port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) + "\n/config/http/ipAddress=127.0.0.1\n" +
                      "/config/vek/immediateStart=" + (immediate ? "1" : "0") + "\n");
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve", "--recycle-on-request", kReportArgument}));
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        if (!immediate) {
            ASSERT_EQ(httpGet(port, "/").status, 200) << vek.out();
        }
        std::string first = launchedPid(vek, 0);
        ASSERT_FALSE(first.empty()) << vek.out();
        // Its report comes once it watches for the request.
        ASSERT_EQ(takeReport(0), first) << vek.out();
        ASSERT_TRUE(statusFileHolds("\ninstance 0 " + first + " ")) << statusFile();
        std::string asked = "Asked vek " + pidFile().value_or("") + " of " + homeArg() + " to recycle its instances";

        Process& recycle = control({"--recycle", "--wait=30"});
        EXPECT_EQ(recycle.waitExit(40000), 0) << recycle.out() << recycle.err() << vek.out();
        if (immediate) {
            std::string next = launchedPid(vek, 0, 2);
            ASSERT_FALSE(next.empty()) << vek.out();
            EXPECT_EQ(recycle.outLines(),
                      (std::vector<std::string>{asked,
                                                "instance 0 (pid " + first + "): ended with exit code 3; instance 0 (pid " +
                                                    next + ") took its place",
                                                "Recycled: 1 instance replaced; live now: instance 0 (pid " + next + ")"}));
        } else {
            EXPECT_EQ(recycle.outLines(),
                      (std::vector<std::string>{asked,
                                                "instance 0 (pid " + first +
                                                    "): ended with exit code 3; the next connection starts its successor",
                                                "Recycled: 1 instance replaced; live now: none"}));
            // As it says.
            EXPECT_EQ(httpGet(port, "/").status, 200) << vek.out();
            EXPECT_FALSE(launchedPid(vek, 0, 2).empty()) << vek.out();
        }
        EXPECT_TRUE(vek.running());
        killAll();
        fs::remove_all(home() + "/reports");
    }
}

// Root's vek over a tree that another account owns. Whatever process the
// owner names in the pid file, root's command signals nothing, reports no
// stop or recycle, and says why, with 4: a copy of another program named vek
// (not vek's program), vek's own program waiting on a settings file that is a
// FIFO (it listens on no port), a second vek the owner runs on another port
// (the real one listens too); and with no vek serving, vek's program that
// listens on nothing.
TEST_F(ControlTest, NoProcessTheTreesOwnerNamesIsTakenForVek) {
    VEK_SKIP_ON_WINE(kOneAccountUnderWine);
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run vek over a tree another account owns";
    enum Fake { SleepNamedVek, VekOnAFifo, SecondVek };
    struct Row {
        const char* name;
        Fake fake;
        bool vekServes;
        std::string line; // {F}: the fake's pid, {V}: vek's
    } rows[] = {
        {"a copy of sleep named vek", SleepNamedVek, true,
         "vek: no vek serves {H} (its pid file names process {F}, which is no vek of this home)"},
        {"vek's program, listening on no port", VekOnAFifo, true,
         "vek: the pid file of {H} names process {F}, which listens on no port, while vek {V} of that home does; "
         "neither is asked"},
        {"a second vek on another port", SecondVek, true,
         "vek: two veks serve {H}: processes {F} and {V} both listen there; neither is asked"},
        {"vek's program, listening on no port, and no vek", VekOnAFifo, false,
         "vek: no vek serves {H} (its pid file names process {F}, which listens on no port)"},
    };
    std::string sleepCopy = root() + "/bin/vek";
    fs::create_directories(root() + "/bin");
    fs::copy_file("/bin/sleep", sleepCopy);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(home());
        fs::create_directories(home());
        recyclingSettings();
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve", kReportArgument}));
        handTreeOver();
        if (HasFatalFailure()) return;
        Process* vek = nullptr;
        std::string vekPid;
        if (row.vekServes) {
            vek = &startVek();
            ASSERT_FALSE(launchedPid(*vek, 0).empty()) << vek->out();
            ASSERT_FALSE(takeReport(0).empty()) << vek->out();
            vekPid = pidFile().value_or("");
        }

        Process* fake = nullptr;
        if (row.fake == SleepNamedVek) {
            fake = &start(asOwner(sleepCopy, {"300"}, home()));
            // Until setpriv has made it the copy.
            auto runsTheCopy = [&] { return procText(fake->pid(), "cmdline").rfind(sleepCopy + '\0', 0) == 0; };
            for (int i = 0; i < 3000 && !runsTheCopy(); ++i) usleep(10000);
            ASSERT_TRUE(runsTheCopy()) << procText(fake->pid(), "cmdline");
        } else if (row.fake == VekOnAFifo) {
            fs::remove(home() + "/.tarv/private/vek/vek.properties");
            ASSERT_EQ(0, mkfifo((home() + "/.tarv/private/vek/vek.properties").c_str(), 0644));
            ASSERT_EQ(0, lchown((home() + "/.tarv/private/vek/vek.properties").c_str(), kOwner, kOwner));
            fake = &start(asOwner(vekBinary(), {homeArg()}));
            ASSERT_TRUE(fake->waitOutLine("Application home directory is " + homeArg())) << fake->out();
        } else {
            // The owner removes the pid file it cannot write, and runs vek itself.
            fs::remove(home() + "/.tarv/private/vek/vek.pid");
            ownerPuts(".tarv/private/vek/vek.properties",
                      "/config/http/port=" + std::to_string(freePort()) + "\n/config/http/ipAddress=127.0.0.1\n");
            fake = &start(asOwner(vekBinary(), {homeArg()}));
            ASSERT_TRUE(fake->waitOutLine("Wrote pid")) << fake->out();
        }
        std::string fakePid = std::to_string(fake->pid());
        if (row.fake != SecondVek) ownerPuts(".tarv/private/vek/vek.pid", fakePid);

        std::string line = std::regex_replace(
            std::regex_replace(std::regex_replace(row.line, std::regex("\\{H\\}"), home()), std::regex("\\{F\\}"),
                               fakePid),
            std::regex("\\{V\\}"), vekPid);
        for (const char* verb : {"--stop", "--recycle", "--status"}) {
            SCOPED_TRACE(verb);
            Process& c = strcmp(verb, "--status") == 0 ? control({verb}) : control({verb, "--wait=5"});
            EXPECT_EQ(c.waitExit(), 4) << c.out() << c.err();
            EXPECT_EQ(c.errLines(), std::vector<std::string>{line});
            EXPECT_EQ(c.out(), "");
        }
        // Nothing was signalled: SIGTERM or SIGHUP would have ended sleep, and
        // a vek would have said it was asked.
        EXPECT_TRUE(fake->running());
        for (Process* p : {fake, vek}) {
            if (p == nullptr || (row.fake == SleepNamedVek && p == fake)) continue;
            EXPECT_EQ(countLinesStartingWith(p->outLines(), "Stop requested by"), 0) << p->out();
            EXPECT_EQ(countLinesStartingWith(p->outLines(), "Forwarded SIGHUP"), 0) << p->out();
        }
        if (vek != nullptr) {
            EXPECT_TRUE(vek->running());
        }
        killAll();
    }
}

// A status file or exit log that the tree's owner put in place, or one of
// vek's account that names another vek, is not believed: --status and
// --recycle --wait say so with 5, and so does --stop --wait of an exit log
// that is not vek's, which it cannot tell from a forged one.
TEST_F(ControlTest, AStatusFileOrExitLogThatVekDidNotWriteIsNotBelieved) {
    VEK_SKIP_ON_WINE(kOneAccountUnderWine);
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run vek over a tree another account owns";
    recyclingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve", kReportArgument}));
    // An exit log the owner made before vek ran: vek writes its line into it,
    // and it stays the owner's file.
    writeFile("logs/vekExit.log", "");
    handTreeOver();
    Process& vek = startVek();
    std::string pid = launchedPid(vek, 0);
    ASSERT_EQ(takeReport(0), pid) << vek.out();
    ASSERT_TRUE(statusFileHolds("\ninstance 0 " + pid + " ")) << statusFile();
    std::string vekPid = pidFile().value_or("");
    std::string genuine = statusFile();
    const std::string notBelieved =
        "vek: the status file of " + home() + " was not written by vek " + vekPid + ": it is not believed";
    struct Row {
        const char* name;
        std::string text;
        uid_t owner;
    } rows[] = {
        {"the owner's copy of it", std::regex_replace(genuine, std::regex("\nlaunches 1\n"), "\nlaunches 99\n"), kOwner},
        {"one of vek's account that names another vek",
         std::regex_replace(genuine, std::regex("\npid [0-9]+\n"), "\npid 1\n"), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ownerPuts(".tarv/private/vek/vek.status", row.text, row.owner);
        for (std::vector<std::string> args : {std::vector<std::string>{"--status"}, {"--status", "--json"}}) {
            Process& c = control(args);
            EXPECT_EQ(c.waitExit(), 5) << c.out();
            EXPECT_EQ(c.errLines(), std::vector<std::string>{notBelieved});
            EXPECT_EQ(c.out(), "");
        }
        Process& recycle = control({"--recycle", "--wait=5"});
        EXPECT_EQ(recycle.waitExit(), 5) << recycle.out();
        EXPECT_EQ(recycle.outLines(), std::vector<std::string>{"Asked vek " + vekPid + " of " + home() +
                                                               " to recycle its instances"});
        EXPECT_EQ(recycle.errLines(), std::vector<std::string>{notBelieved});
    }
    // vek's own file, once it writes one (here after a change of the state
    // byte), is believed, even where the owner left a file at the name vek
    // writes it under first.
    ownerPuts(".tarv/private/vek/vek.status.tmp", "");
    writeStateByte(0, 5);
    ASSERT_TRUE(statusFileHolds(" 5 -1 -1\n")) << statusFile();
    Process& status = control({"--status"});
    EXPECT_EQ(status.waitExit(), 0) << status.err();
    EXPECT_EQ(countLinesStartingWith(status.outLines(), "launches 1, "), 1) << status.out();

    Process& stop = control({"--stop", "--wait=20"});
    EXPECT_EQ(stop.waitExit(30000), 5) << stop.out() << stop.err();
    EXPECT_EQ(vek.waitExit(5000), 0) << vek.out();
    EXPECT_EQ(stop.outLines(), (std::vector<std::string>{"Asked vek " + vekPid + " to stop",
                                                         "vek " + vekPid + " ended; its exit log logs/vekExit.log was not "
                                                         "written by it"}));
}

// The usual accounts keep working: vek run as its service user over that
// user's tree, asked by root and by that user itself.
TEST_F(ControlTest, VekOfItsOwnTreeIsAskedByRootAndByItsUser) {
    VEK_SKIP_ON_WINE(kOneAccountUnderWine);
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run vek as another account";
    for (bool byRoot : {true, false}) {
        SCOPED_TRACE(byRoot ? "asked by root" : "asked by vek's user");
        fs::remove_all(home());
        fs::create_directories(home());
        writeSettings("/config/http/port=" + std::to_string(freePort()) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n");
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve", "--recycle-on-request", kReportArgument}));
        handTreeOver();
        if (HasFatalFailure()) return;
        Process& vek = start(asOwner(vekBinary(), {homeArg()}));
        std::string first = launchedPid(vek, 0);
        ASSERT_EQ(takeReport(0), first) << vek.out();
        ASSERT_TRUE(statusFileHolds("\ninstance 0 " + first + " ")) << statusFile();
        std::string vekPid = std::to_string(vek.pid());
        auto ask = [&](std::vector<std::string> args) -> Process& {
            args.push_back(homeArg());
            return byRoot ? start(withArgs(args)) : start(asOwner(vekBinary(), args));
        };

        Process& status = ask({"--status"});
        EXPECT_EQ(status.waitExit(), 0) << status.err();
        EXPECT_EQ(countLinesStartingWith(status.outLines(), "vek " + vekPid + " serves " + home() + " (immediate)"), 1)
            << status.out();
        Process& recycle = ask({"--recycle", "--wait=30"});
        EXPECT_EQ(recycle.waitExit(40000), 0) << recycle.out() << recycle.err();
        std::string next = launchedPid(vek, 0, 2);
        EXPECT_EQ(lastLine(recycle), "Recycled: 1 instance replaced; live now: instance 0 (pid " + next + ")")
            << recycle.out();
        Process& stop = ask({"--stop", "--wait=20"});
        EXPECT_EQ(stop.waitExit(30000), 0) << stop.out() << stop.err();
        EXPECT_EQ(lastLine(stop), "vek " + vekPid + " ended with exit code 0") << stop.out();
        EXPECT_EQ(vek.waitExit(5000), 0) << vek.out();
        killAll();
    }
}
