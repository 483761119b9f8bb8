// Stopping vek on request: SIGTERM and SIGINT (Ctrl-C under Wine) and
// vek --stop end it in order: every instance is asked to end (SIGTERM; on
// Windows Ctrl-C on its console), gets the grace period, and is then ended
// with whatever it started; SIGHUP is passed on to the instances. Every other
// way vek ends does the same with what its instances run.
#include "harness.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Lines = std::vector<std::string>;

// The lines from the last one that starts with `prefix` to the end.
Lines linesFromLast(const Lines& lines, const std::string& prefix) {
    for (size_t i = lines.size(); i-- > 0;)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return Lines(lines.begin() + (long)i, lines.end());
    return {};
}

struct StopSignal {
    int signo;
    const char* shown; // what vek names it in "Stop requested by %s"
};

const StopSignal kSigterm = {SIGTERM, "SIGTERM"};
const StopSignal kSigint = {SIGINT, "Ctrl-C (SIGINT)"};

class StopTest : public VekTest {
protected:
    int port = 0;

    // Marks every instance (and what it starts) so that the process table shows them.
    std::string tag() const { return "--tag=" + fs::path(root()).filename().string(); }

    void configure(bool immediate, bool recycle, const std::vector<std::string>& extraArgs, bool foreground = false) {
        port = freePort();
        std::string s = "/config/http/port=" + std::to_string(port) + "\n";
        if (immediate) s += "/config/vek/immediateStart=1\n";
        if (recycle) s += "/config/vek/recycle/pauseTime=0\n";
        if (foreground) s += "/config/vek/foreground=1\n";
        writeSettings(s);
        std::vector<std::string> args = {"--id=$INSTANCE_ID", kReportArgument, tag()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        writeProgArgs(childCommand(args));
    }

    // Waits (bounded) until no process of any instance is left.
    bool noInstanceProcessLeft() {
        return waitUntil([&] { return processesWithArgument(tag()).empty(); });
    }

    // What every orderly stop leaves: code 0, the exit-log line, no pid file,
    // no instance process, and a port that the next vek on this home binds.
    void expectStoppedInOrder(Process& vek) {
        EXPECT_EQ(vek.outLines().back(), "Application Stop Requested") << vek.out();
        EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
        EXPECT_FALSE(pidFile().has_value());
        EXPECT_TRUE(noInstanceProcessLeft()) << vek.out();
        EXPECT_FALSE(isListening(port));
        Process& next = startVek();
        EXPECT_TRUE(next.waitOutLine("Listening on port " + std::to_string(port))) << next.out();
        EXPECT_TRUE(next.waitOutLine("Wrote pid")) << next.out();
        EXPECT_TRUE(next.running());
    }

    // The signal that a test of this build can deliver as a stop request.
    StopSignal stopSignal() const { return isWine() ? kSigint : kSigterm; }
};

} // namespace

TEST_F(StopTest, WithNoInstanceVekStopsAtOnce) {
    std::vector<StopSignal> signals = {kSigint};
    // Wine ends a program on SIGTERM at once, with status 143 and no handler called.
    if (!isWine()) signals.push_back(kSigterm);
    for (const StopSignal& sig : signals) {
        SCOPED_TRACE(sig.shown);
        configure(false, false, {});
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine(homeArg() + " started")) << vek.out();
        vek.signal(sig.signo);
        // Natively the 4-second select notices the request at once; the Windows
        // select is not alertable and notices it when its period ends.
        ASSERT_EQ(vek.waitExit(isWine() ? scaled(10000) : 3000), 0) << vek.out();
        Lines lines = vek.outLines();
        EXPECT_EQ(countLinesStartingWith(lines, std::string("Stop requested by ") + sig.shown), 1) << vek.out();
        EXPECT_EQ(countLinesStartingWith(lines, "Ending instance"), 0);
        expectStoppedInOrder(vek);
        killAll();
        fs::remove(home() + "/logs/vekExit.log");
    }
}

TEST_F(StopTest, OneInstanceAndARecycledOneStillFinishingStopWithWhatTheyStarted) {
    // Each instance starts an idle child of its own, which nobody asks to stop.
    configure(true, true, {"--serve", "--spawn"});
    Process& vek = startVek();
    auto first = readReport("reports/0.txt");
    ASSERT_TRUE(first.has_value()) << vek.out();
    EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");
    auto second = readReport("reports/1.txt");
    ASSERT_TRUE(second.has_value()) << vek.out() << vek.err();
    // Two instances and their two children.
    ASSERT_EQ(processesWithArgument(tag()).size(), 4u) << vek.out();

    vek.signal(stopSignal().signo);
    ASSERT_EQ(vek.waitExit(), 0) << vek.out();
    Lines lines = vek.outLines();
    EXPECT_EQ(countLinesStartingWith(lines, std::string("Stop requested by ") + stopSignal().shown), 1);
    EXPECT_EQ(countLinesStartingWith(lines, "Instance 0 exited"), 1) << vek.out();
    EXPECT_EQ(countLinesStartingWith(lines, "Instance 1 exited"), 1) << vek.out();
    // Their exit codes are not acted on, and the line after each says so.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != "Instance 0 exited" && lines[i] != "Instance 1 exited") continue;
        std::string head = lines[i].substr(0, 11) + "ended with exit code ";
        const std::string tail = ": vek is stopping";
        const std::string& next = lines[i + 1];
        EXPECT_EQ(next.compare(0, head.size(), head), 0) << next;
        EXPECT_TRUE(next.size() > tail.size() && next.compare(next.size() - tail.size(), tail.size(), tail) == 0)
            << next;
    }
    // Both end when asked: on SIGTERM natively, on Ctrl-C on their consoles
    // under Wine, their children with them.
    EXPECT_EQ(countLinesStartingWith(lines, "Ending instance "), 0) << vek.out();
    EXPECT_EQ(countLinesStartingWith(lines, "Preparing pipes"), 2);
    if (!isWine()) {
        for (const auto& report : {*first, *second}) {
            pid_t instance = (pid_t)std::stoi(report.at("pid"));
            pid_t child = (pid_t)std::stoi(report.at("child"));
            EXPECT_FALSE(pidAlive(instance));
            EXPECT_FALSE(pidAlive(child));
            // An ended child waits for init to reap it; only a live one counts.
            for (const auto& p : scanProcesses())
                if (p.session == instance) {
                    EXPECT_FALSE(pidAlive(p.pid)) << p.pid;
                }
        }
    }
    expectStoppedInOrder(vek);
}

// An instance that handles the request (SIGTERM; Ctrl-C on its console on
// Windows) and exits by itself: vek waits for it, ends nothing, and its own
// output and exit log after the request are whole.
TEST_F(StopTest, AnInstanceThatHandlesTheRequestEndsByItselfAtEveryKindOfStop) {
    struct Row {
        const char* name;
        int signo;           // 0: vek --stop
        const char* shown;   // in "Stop requested by %s"
        bool foreground;
    };
    std::vector<Row> rows = {
        {"the build's stop signal", stopSignal().signo, stopSignal().shown, false},
        // Natively vek --stop is a SIGTERM; on Windows a named event.
        {"vek --stop", 0, isWine() ? "vek --stop" : "SIGTERM", false},
    };
    if (!isWine()) {
        rows.push_back({"SIGINT", SIGINT, "Ctrl-C (SIGINT)", false});
        // Under Wine vek.exe has no console, so one that shares it has none
        // either and cannot be asked.
        rows.push_back({"an instance in vek's foreground", SIGTERM, "SIGTERM", true});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        configure(true, false, {"--serve", "--on-stop=7"}, row.foreground);
        Process& vek = startVek();
        ASSERT_FALSE(takeReport(0).empty()) << vek.out();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        auto asked = Clock::now();
        if (row.signo != 0) {
            vek.signal(row.signo);
        } else {
            Process& stop = start(withArgs({"--stop", "--wait=20", homeArg()}));
            EXPECT_EQ(stop.waitExit(30000), 0) << stop.out() << stop.err();
        }
        ASSERT_EQ(vek.waitExit(), 0) << vek.out();
        // Well inside the grace period: it ended because it was asked.
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(15));
        Lines lines = vek.outLines();
        auto at = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        EXPECT_EQ(countLinesStartingWith(lines, std::string("Stop requested by ") + row.shown), 1) << vek.out();
        EXPECT_EQ(countLinesStartingWith(lines, "Ending instance"), 0) << vek.out();
        // Its own exit code, which only its handler gives it.
        ASSERT_LT(at("Instance 0 exited"), (long)lines.size()) << vek.out();
        EXPECT_EQ(at("Instance 0 exited") + 1, at("Instance 0 ended with exit code 7: vek is stopping")) << vek.out();
        EXPECT_LT(at(std::string("Stop requested by ") + row.shown), at("Instance 0 exited"));
        expectStoppedInOrder(vek);
        killAll();
        fs::remove(home() + "/logs/vekExit.log");
        fs::remove_all(home() + "/reports"); // the next vek's instance wrote one too
    }
}

TEST_F(StopTest, AnInstanceThatIgnoresSigtermIsEndedWhenASecondRequestCutsTheGraceShort) {
    configure(false, false, {"--serve", "--spawn", "--ignore-term"});
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine(homeArg() + " started"));
    EXPECT_EQ(httpGet(port, "/").status, 200);
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();
    ASSERT_EQ(processesWithArgument(tag()).size(), 2u) << vek.out();

    const std::string asked = std::string("Stop requested by ") + stopSignal().shown;
    vek.signal(stopSignal().signo);
    ASSERT_TRUE(vek.waitOutLine(asked)) << vek.out();
    // The instance goes on; so does the grace period: the Ctrl-C vek sends
    // under Wine does not count as a second request of vek's own.
    pause(1000);
    EXPECT_TRUE(vek.running()) << vek.out();
    EXPECT_EQ(httpGet(port, "/").status, 200);
    // Natively SIGTERM goes to the instance alone. (On Windows Ctrl-C reaches
    // every process on the instance's console, its child too; Wine gives it
    // to the instance alone, so the count shows nothing there.)
    if (!isWine()) {
        EXPECT_EQ(processesWithArgument(tag()).size(), 2u);
    }

    if (isWine()) {
        // Wine turns SIGINT into Ctrl-C only for a program that is on the
        // console Wine gave it; vek.exe left it to reach the instance's.
        Process& stop = start(withArgs({"--stop", "--wait=20", homeArg()}));
        EXPECT_EQ(stop.waitExit(30000), 0) << stop.out() << stop.err();
    } else {
        vek.signal(SIGINT);
    }
    // Half the grace period: it was cut short.
    ASSERT_EQ(vek.waitExit(15000), 0) << vek.out();
    Lines lines = vek.outLines();
    auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_EQ(countLinesStartingWith(lines, "Ending instance "), 1) << vek.out();
    EXPECT_LT(at(asked), at("Ending instance 0"));
    EXPECT_LT(at("Ending instance 0"), at("Instance 0 exited"));
    // Ended with its job, which gives it the exit code 1; not acted on.
    EXPECT_EQ(at("Instance 0 exited") + 1, at("Instance 0 ended with exit code 1: vek is stopping")) << vek.out();
    EXPECT_LT(at("Instance 0 exited"), at("Application Stop Requested"));
    expectStoppedInOrder(vek);
}

TEST_F(StopTest, AnInstanceThatIgnoresSigtermIsEndedAfterTheGracePeriod) {
    configure(true, false, {"--serve", "--ignore-term"});
    Process& vek = startVek();
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();
    vek.signal(stopSignal().signo);
    ASSERT_TRUE(vek.waitOutLine(std::string("Stop requested by ") + stopSignal().shown)) << vek.out();
    auto asked = Clock::now();
    ASSERT_TRUE(vek.waitOutLine("Ending instance 0", 45000)) << vek.out();
    // The grace period is 30 seconds; a little slack for a loaded machine.
    EXPECT_GE(Clock::now() - asked, std::chrono::seconds(29));
    ASSERT_EQ(vek.waitExit(), 0) << vek.out();
    expectStoppedInOrder(vek);
}

TEST_F(StopTest, SighupReachesEveryLiveInstanceAndVekGoesOn) {
    VEK_SKIP_ON_WINE("SIGHUP has no Windows counterpart that Wine would deliver");
    configure(true, true, {"--serve"});
    Process& vek = startVek();
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();
    EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");
    ASSERT_FALSE(takeReport(1).empty()) << vek.out();

    vek.signal(SIGHUP);
    ASSERT_TRUE(vek.waitOutLine("test-instance 0 got SIGHUP")) << vek.out();
    ASSERT_TRUE(vek.waitOutLine("test-instance 1 got SIGHUP")) << vek.out();
    Lines lines = vek.outLines();
    EXPECT_EQ(countLinesStartingWith(lines, "Forwarded SIGHUP to instance 0"), 1);
    EXPECT_EQ(countLinesStartingWith(lines, "Forwarded SIGHUP to instance 1"), 1);
    EXPECT_EQ(countLinesStartingWith(lines, "Stop requested"), 0);
    pause(300);
    EXPECT_TRUE(vek.running());
    EXPECT_EQ(httpGet(port, "/").status, 200);
    EXPECT_FALSE(exitLog().has_value());

    // And a stop afterwards is still a stop.
    vek.signal(SIGTERM);
    ASSERT_EQ(vek.waitExit(), 0) << vek.out();
    expectStoppedInOrder(vek);
}

// What an instance leaves outside its group: grandchildren that call setsid
// (one of them deaf to SIGTERM), and with foreground 1 the child of a
// /bin/sh instance. They hold the listening socket; after the stop nothing of
// them runs and the port is free.
TEST_F(StopTest, WhatInstancesLeftOutsideTheirGroupIsAskedThenEndedAndThePortFreed) {
    VEK_SKIP_ON_WINE("Windows has no setsid: an instance's job holds all it starts");
    struct Row {
        const char* name;
        const char* foreground;
        std::string script;  // $1: a mark for the process table
        int leftBehind;      // processes asked to stop
        bool deaf;           // one of them ignores SIGTERM
    };
    std::vector<Row> rows = {
        {"grandchildren that call setsid", "0",
         "setsid sleep \"$1\" &\nsetsid sleep \"$1\" &\ntrap '' TERM\nsetsid sleep \"$1\" &\ntrap - TERM\n"
         "exec sleep \"$1\"\n",
         3, true},
        {"the child of a /bin/sh instance in the foreground", "1", "sleep \"$1\" &\nwait\n", 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        port = freePort();
        std::string mark = "9" + std::to_string(port); // seconds to sleep, unique to this run
        writeSettings("/config/http/port=" + std::to_string(port) + "\n/config/vek/immediateStart=1\n" +
                      "/config/vek/foreground=" + row.foreground + "\n");
        writeFile("leave.sh", "#!/bin/sh\n" + row.script);
        fs::permissions(home() + "/leave.sh", fs::perms::owner_all);
        writeProgArgs("/bin/sh\n" + home() + "/leave.sh\n" + mark + "\n");
        Process& vek = startVek();
        size_t expected = (size_t)row.leftBehind + 1;
        auto marked = [&] { return processesWithArgument(mark).size(); };
        ASSERT_TRUE(waitUntil([&] { return marked() >= expected; })) << vek.out();
        ASSERT_EQ(marked(), expected) << vek.out();

        vek.signal(SIGTERM);
        if (row.deaf) {
            ASSERT_TRUE(vek.waitOutLine("Stop requested by SIGTERM")) << vek.out();
            // The others end when asked; the deaf one stays for the grace period.
            ASSERT_TRUE(waitUntil([&] { return marked() <= 1; })) << vek.out();
            pause(1000);
            EXPECT_EQ(marked(), 1u) << "the deaf one is still there, in the grace period";
            vek.signal(SIGTERM);
        }
        ASSERT_EQ(vek.waitExit(10000), 0) << vek.out();
        Lines lines = vek.outLines();
        int asked = 0, ended = 0;
        for (const auto& l : lines) {
            if (l.compare(0, 6, "Asked ") == 0) asked += std::stoi(l.substr(6));
            if (l.compare(0, 6, "Ended ") == 0) ended += std::stoi(l.substr(6));
        }
        EXPECT_EQ(asked, row.leftBehind) << vek.out();
        EXPECT_EQ(ended, row.deaf ? 1 : 0) << vek.out();
        EXPECT_EQ(countLinesStartingWith(lines, "Asked " + std::to_string(asked) +
                                                     " processes that instances left behind to stop"),
                  1);
        EXPECT_TRUE(waitUntil([&] { return marked() == 0; })) << marked() << " left";
        EXPECT_FALSE(isListening(port));
        EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
        killAll();
    }
}

// An instance that starts a child at its very first moment, before it reads
// its hand-off: the child is in the instance's job from its first instruction
// and goes with it at the stop.
TEST_F(StopTest, AChildStartedAtOnceGoesWithItsInstance) {
    configure(true, false, {"--no-adopt", "--spawn", "--exit-after=600000"});
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    ASSERT_TRUE(waitUntil([&] { return processesWithArgument(tag()).size() >= 2; })) << vek.out();
    ASSERT_EQ(processesWithArgument(tag()).size(), 2u) << vek.out();
    vek.signal(stopSignal().signo);
    ASSERT_EQ(vek.waitExit(), 0) << vek.out();
    EXPECT_TRUE(noInstanceProcessLeft()) << vek.out();
}

// Every other way vek ends (an instance's exit code that stops vek, a fatal
// error) ends what ended instances left behind, in the stop's order, and
// leaves the live instances running. Each instance starts a child that
// outlives it; recycling keeps an older instance live beside the one that
// ends. Natively the child of an ended instance is re-parented to vek and
// asked to stop; on Windows it is in the instance's job, which goes with the
// instance whose exit code stops vek.
TEST_F(StopTest, EveryWayVekEndsEndsWhatEndedInstancesLeftAndLeavesLiveOnes) {
    const char* const jvmFailed =
        "JVM failed to start properly or exited abnormally. Please ensure application is resolved with "
        "the latest libraries. Stopping Application";
    struct Row {
        const char* name;
        int exitCode;        // of instance 1 (exit-code rows) or of instance 0 (the fatal row)
        int vekCode;
        const char* message; // the exit log's, printed last by the exit-code rows
        bool lineEnd;        // that text ends its line
        bool fatal;          // instance 0 ends, then instance 1's replacement cannot start
    };
    std::vector<Row> rows = {
        {"an instance exits with 0", 0, 0, "Application Stop Requested", true, false},
        {"an instance exits with 1", 1, 14, jvmFailed, false, false},
        {"an instance exits with 255", 255, 0, "Application Stop Requested", true, false},
        {"a fatal error: the replacement of a live instance cannot start", 2, 13, "failded to create process", true,
         true},
    };
    // Linux keeps 8 bits of an exit status, so -1 arrives as 255 there.
    if (isWine())
        rows.push_back({"an instance exits with -1", -1, 14,
                        "Application failed to stop/start properly. Stopping Application", false, false});
    // The instance and the child of one id: the instance is the one with --spawn.
    auto processesOf = [&](int id) {
        std::vector<pid_t> instance, child;
        for (pid_t pid : processesWithArgument("--id=" + std::to_string(id))) {
            const auto tagged = processesWithArgument(tag());
            if (std::find(tagged.begin(), tagged.end(), pid) == tagged.end()) continue;
            const auto spawning = processesWithArgument("--spawn");
            (std::find(spawning.begin(), spawning.end(), pid) != spawning.end() ? instance : child).push_back(pid);
        }
        return std::make_pair(instance, child);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) +
                      "\n/config/vek/immediateStart=1\n/config/vek/recycle/pauseTime=0\n");
        // A copy of the instance's program, which the fatal row removes.
        fs::create_directories(root() + "/program");
        std::string program = root() + "/program/" + fs::path(childBinary()).filename().string();
        fs::copy_file(childBinary(), program, fs::copy_options::overwrite_existing);
        writeProgArgs(hostPath(program) + "\n--id=$INSTANCE_ID\n--no-adopt\n--spawn\n" + tag() +
                      "\n--state=32\n--state-when=replace$INSTANCE_ID\n--exit=" + std::to_string(row.exitCode) +
                      "\n--exit-when=end$INSTANCE_ID\n");

        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        ASSERT_TRUE(waitUntil([&] { return processesWithArgument(tag()).size() >= 2; })) << vek.out();
        // Instance 0 asks for its replacement and goes on running.
        writeFile("replace0", "");
        ASSERT_TRUE(waitUntil([&] { return processesWithArgument(tag()).size() >= 4; })) << vek.out();
        ASSERT_EQ(processesWithArgument(tag()).size(), 4u) << vek.out();
        // The one that ends leaves its child behind; the other stays live.
        int ends = row.fatal ? 0 : 1, live = row.fatal ? 1 : 0;
        // Named variables, not a structured binding: the lambdas below capture them.
        auto liveOnes = processesOf(live), endingOnes = processesOf(ends);
        const auto& liveInstance = liveOnes.first;
        const auto& liveChild = liveOnes.second;
        const auto& leftChild = endingOnes.second;
        ASSERT_EQ(liveInstance.size(), 1u);
        ASSERT_EQ(liveChild.size(), 1u);
        ASSERT_EQ(leftChild.size(), 1u);
        if (row.fatal) {
            // Instance 0 ends with a code that lets the run go on; beside the
            // live instance 1 nothing replaces it. Then instance 1 asks for
            // its replacement, whose program has gone.
            writeFile("end0", "");
            ASSERT_TRUE(vek.waitOutLine("Instance 0 ended with exit code 2: vek goes on; live instances: 1")) << vek.out();
            fs::remove(program);
            writeFile("replace1", "");
        } else {
            writeFile("end1", "");
        }
        ASSERT_EQ(vek.waitExit(), expectedStatus(row.vekCode)) << vek.out();

        // With recycling, vek removes each ended instance's pid file, which
        // the test instance never wrote: those lines are not looked at.
        Lines lines;
        for (const auto& l : vek.outLines())
            if (l.rfind("Unable to delete file ", 0) != 0) lines.push_back(l);
        const std::string asked = "Asked 1 processes that instances left behind to stop";
        if (row.fatal) {
            // After the failure, on lines of their own, the child instance 0
            // left is asked (natively; on Windows its job was closed when
            // instance 0 ended).
            Lines tail = linesFromLast(lines, "createprocess failed ");
            ASSERT_FALSE(tail.empty()) << vek.out();
            Lines expected = {"createprocess failed 2"};
            if (!isWine()) expected.push_back(asked);
            EXPECT_EQ(tail, expected) << vek.out();
        } else {
            // The child is asked before the last line, as at a stop.
            std::string why = "Instance 1 ended with exit code " + std::to_string(row.exitCode) +
                              ": vek stops with code " + std::to_string(row.vekCode);
            Lines expected = {"Instance 1 exited", why};
            if (!isWine()) expected.push_back(asked);
            expected.push_back(row.message);
            EXPECT_EQ(linesFromLast(lines, "Instance 1 exited"), expected) << vek.out();
            EXPECT_EQ(vek.out().back() == '\n', row.lineEnd);
        }
        EXPECT_EQ(countLinesStartingWith(lines, "Ending instance "), 0) << vek.out();
        EXPECT_EQ(maskedExitLog(), exitLogLine(row.message, row.vekCode));
        EXPECT_FALSE(pidFile().has_value());
        // What the ended instance left has gone (natively vek saw it end;
        // under Wine the job's end takes a moment) ...
        if (!isWine() || !row.fatal) {
            EXPECT_TRUE(waitUntil([&] { return !pidAlive(leftChild[0]); })) << vek.out();
        }
        // ... the live instance and its child run on after vek ...
        EXPECT_TRUE(pidAlive(liveInstance[0])) << vek.out();
        EXPECT_TRUE(pidAlive(liveChild[0])) << vek.out();
        // ... and once they are gone too, the port is free.
        ::kill(liveInstance[0], SIGKILL);
        ::kill(liveChild[0], SIGKILL);
        if (isWine() && row.fatal) ::kill(leftChild[0], SIGKILL);
        EXPECT_TRUE(noInstanceProcessLeft()) << vek.out();
        EXPECT_FALSE(isListening(port));
        PortHolder holder(port);
        EXPECT_TRUE(holder.ok());
        killAll();
        for (const char* f : {"/logs/vekExit.log", "/replace0", "/replace1", "/end0", "/end1"})
            fs::remove(home() + f);
    }
}

// What the operator saw: an instance that daemonises (the daemon leaves its
// session, deaf to SIGTERM, and keeps the port) and exits with 0. The daemon
// is asked, keeps the grace period, and is then ended; a stop request
// meanwhile cuts the grace short and changes nothing else.
TEST_F(StopTest, ADaemonAnInstanceLeavesWhenItExitsIsAskedThenEnded) {
    VEK_SKIP_ON_WINE("Windows has no setsid: what an instance starts stays in its job (see the test above)");
    port = freePort();
    std::string mark = "9" + std::to_string(port); // seconds to sleep, unique to this run
    writeSettings("/config/http/port=" + std::to_string(port) + "\n/config/vek/immediateStart=1\n");
    writeFile("daemonise.sh", "#!/bin/sh\ntrap '' TERM\nsetsid sleep \"$1\" &\nexit 0\n");
    fs::permissions(home() + "/daemonise.sh", fs::perms::owner_all);
    writeProgArgs("/bin/sh\n" + home() + "/daemonise.sh\n" + mark + "\n");
    Process& vek = startVek();
    const std::string asked = "Asked 1 processes that instances left behind to stop";
    ASSERT_TRUE(vek.waitOutLine(asked)) << vek.out();
    auto marked = [&] { return processesWithArgument(mark).size(); };
    pause(1000);
    EXPECT_TRUE(vek.running()) << vek.out();
    EXPECT_EQ(marked(), 1u) << "the daemon is still there, in the grace period";
    EXPECT_TRUE(isListening(port)) << "the daemon holds the port";

    vek.signal(SIGTERM);
    ASSERT_EQ(vek.waitExit(10000), 0) << vek.out();
    EXPECT_EQ(linesFromLast(vek.outLines(), "Instance 0 exited"),
              (Lines{"Instance 0 exited", "Instance 0 ended with exit code 0: vek stops with code 0", asked,
                     "Ended 1 processes that instances left behind", "Application Stop Requested"}))
        << vek.out();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Stop requested by"), 0) << vek.out();
    EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
    EXPECT_EQ(marked(), 0u);
    EXPECT_FALSE(isListening(port));
}
