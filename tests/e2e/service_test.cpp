// vek --service NAME HOME: vek run by the Windows service control manager
// (under Wine: sc create / start / query / stop / delete), and refused with
// its usage code where no manager started it (a console; Linux).
//
// Wine ends a service's process soon after the last ordinary program of the
// prefix has ended, so each service test keeps one running (the sample
// instance, told only to wait). Wine's sc has no "control" command: the
// recycle control goes through the small service-control program.
#include "harness.h"

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

constexpr int kUsage = 64;
const char* const kService = "vektest";
const std::string kUsageLine = "Usage: vek --service <name> [--restart-backoff] <application home directory>";

class ServiceTest : public VekTest {
protected:
    // Runs `sc ARGS...` in the test's prefix to its end; its output.
    std::string sc(const std::vector<std::string>& args) { return scRun(args).second; }
    // The same with its exit status first.
    std::pair<int, std::string> scRun(const std::vector<std::string>& args) {
        RunOptions o = withArgs(args);
        o.program = "sc";
        Process& p = start(o);
        int status = p.waitExit();
        return {status, p.out() + p.err()};
    }

    // Keeps the prefix's services alive (see the top).
    void keepWineBusy() {
        RunOptions o = withArgs({"--no-adopt", "--exit-after=600000"});
        o.program = childBinary();
        start(o);
    }

    // Creates the service for this test's home and starts it.
    void createAndStart(const std::string& home, const std::string& options = "") {
        std::string bin = "\"" + hostPath(vekBinary()) + "\" --service " + kService + " " + options +
                          (options.empty() ? "" : " ") + "\"" + home + "\"";
        auto created = scRun({"create", kService, "binPath=", bin});
        ASSERT_EQ(created.first, 0) << created.second;
        auto started = scRun({"start", kService});
        ASSERT_EQ(started.first, 0) << started.second;
    }

    // The fields of `sc query`: "STATE" -> "4  RUNNING", ...
    std::map<std::string, std::string> query(const std::string& name = kService) {
        std::map<std::string, std::string> fields;
        static const std::regex field(R"(^\s*([A-Z0-9_]+)\s*:\s*(.*?)\s*$)");
        for (const auto& line : splitLines(sc({"query", name}))) {
            std::smatch m;
            if (std::regex_match(line, m, field)) fields[m[1]] = m[2];
        }
        return fields;
    }

    // Polls `sc query` until the state is `state` ("4  RUNNING"); the last
    // fields seen.
    std::map<std::string, std::string> awaitState(const std::string& state, int timeoutMs = 30000,
                                                  const std::string& name = kService) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled(timeoutMs));
        std::map<std::string, std::string> fields;
        do {
            fields = query(name);
            if (fields["STATE"] == state) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < deadline);
        return fields;
    }

    // Until the prefix's own services run: while one of them is being
    // started, Wine's dispatcher connects any program that asks to the
    // manager's pipe for it, a console program too.
    void awaitWineBoot() {
        for (const char* name : {"Eventlog", "PlugPlay", "MountMgr", "NDIS", "nsiproxy"})
            EXPECT_EQ(awaitState("4  RUNNING", 30000, name)["STATE"], "4  RUNNING") << name;
    }

    std::string serviceLog() { return readFile("logs/vekService.log").value_or(""); }

    // Waits until the service log has a line starting with prefix.
    bool awaitLogLine(const std::string& prefix, int n = 1, int timeoutMs = 30000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled(timeoutMs));
        do {
            if (countLinesStartingWith(splitLines(serviceLog()), prefix) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // A running service whose instance 0 answers a recycle request (with the
    // back-off that a service, too, may ask for).
    void startRecyclableService() {
        servingSettings("/config/vek/immediateStart=1\n/config/vek/recycle/pauseTime=0\n");
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve", "--recycle-on-request"}));
        keepWineBusy();
        createAndStart(homeArg(), "--restart-backoff");
        ASSERT_EQ(awaitState("4  RUNNING")["STATE"], "4  RUNNING") << serviceLog();
        ASSERT_TRUE(awaitLogLine("id 0 for pid ")) << serviceLog();
    }

    void servingSettings(const std::string& more = "") {
        port_ = freePort();
        writeSettings("/config/http/port=" + std::to_string(port_) + "\n/config/http/ipAddress=127.0.0.1\n" + more);
    }

    int port_ = 0;
};

} // namespace

TEST_F(ServiceTest, ServiceWithoutNameAndHomeIsRefusedWithItsUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"--service"},
        {"--service", kService},
        {"--service", kService, homeArg(), "extra"},
        {"--service", kService, "--bogus", homeArg()},
        {"--service", kService, "--restart-backoff", homeArg(), "extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        Process& vek = runVek(withArgs(args));
        EXPECT_EQ(vek.waitExit(), kUsage);
        EXPECT_EQ(vek.errLines(), std::vector<std::string>{kUsageLine});
        EXPECT_EQ(vek.out(), "");
    }
    EXPECT_FALSE(exists("logs"));
}

TEST_F(ServiceTest, ServiceStartedFromAConsoleSaysTheServiceManagerMustStartIt) {
    servingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID"}));
    if (isWine()) awaitWineBoot();
    Process& vek = runVek(withArgs({"--service", kService, homeArg()}));
    EXPECT_EQ(vek.waitExit(), kUsage);
    EXPECT_EQ(vek.errLines(),
              (std::vector<std::string>{
                  "vek --service must be started by the service control manager (sc start <name>);",
                  "to run vek in a console give only the home directory; on Linux use systemd's vek@.service."}));
    EXPECT_EQ(vek.out(), "") << serviceLog();
    // Nothing of a run: no logs, no pid file, no port.
    EXPECT_FALSE(exists("logs"));
    EXPECT_FALSE(pidFile().has_value());
    EXPECT_FALSE(isListening(port_));
}

TEST_F(ServiceTest, ScStartServesThePortAndScStopEndsVekInOrder) {
    if (!isWine()) GTEST_SKIP() << "the Windows service control manager exists only on the Windows build";
    servingSettings();
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--serve"}));
    keepWineBusy();
    createAndStart(homeArg());
    auto running = awaitState("4  RUNNING");
    ASSERT_EQ(running["STATE"], "4  RUNNING") << serviceLog();
    EXPECT_EQ(running["WIN32_EXIT_CODE"], "0  (0x0)");

    HttpResult reply = httpGet(port_, "/");
    EXPECT_EQ(reply.status, 200) << reply.raw << serviceLog();
    ASSERT_TRUE(awaitLogLine("id 0 for pid ")) << serviceLog();

    sc({"stop", kService});
    auto stopped = awaitState("1  STOPPED");
    ASSERT_EQ(stopped["STATE"], "1  STOPPED") << serviceLog();
    EXPECT_EQ(stopped["WIN32_EXIT_CODE"], "0  (0x0)");
    EXPECT_EQ(stopped["SERVICE_EXIT_CODE"], "0  (0x0)");
    EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
    std::vector<std::string> log = splitLines(serviceLog());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::regex_match(log[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d service vektest started by the service control manager)")))
        << log[0];
    EXPECT_EQ(countLinesStartingWith(log, "Application home directory is " + homeArg()), 1) << serviceLog();
    EXPECT_EQ(countLinesStartingWith(log, "Wrote pid"), 1);
    // The instance was asked, not ended, and the stop's lines come in order.
    std::vector<std::string> tail = log;
    tail.erase(tail.begin(), std::find(tail.begin(), tail.end(), "Stop requested by the service control manager"));
    ASSERT_FALSE(tail.empty()) << serviceLog();
    EXPECT_EQ(countLinesStartingWith(tail, "Ending instance"), 0) << serviceLog();
    EXPECT_EQ(countLinesStartingWith(tail, "Instance 0 ended with exit code 0: vek is stopping"), 1) << serviceLog();
    EXPECT_EQ(tail.back(), "Application Stop Requested");
    EXPECT_FALSE(pidFile().has_value());
    EXPECT_FALSE(isListening(port_));
    // Started again after a delete and a create, the log is appended to.
    auto deleted = scRun({"delete", kService});
    EXPECT_EQ(deleted.first, 0) << deleted.second;
    createAndStart(homeArg());
    ASSERT_EQ(awaitState("4  RUNNING")["STATE"], "4  RUNNING") << serviceLog();
    EXPECT_EQ(countLinesStartingWith(splitLines(serviceLog()), "Wrote pid"), 2) << serviceLog();
}

TEST_F(ServiceTest, ControlCode128RecyclesTheInstancesAndOtherCodesAreRefused) {
    if (!isWine()) GTEST_SKIP() << "the Windows service control manager exists only on the Windows build";
    const char* control = getenv("VEK_SERVICE_CONTROL");
    ASSERT_TRUE(control != nullptr && *control) << "VEK_SERVICE_CONTROL is not set";
    startRecyclableService();
    if (HasFatalFailure()) return;

    auto send = [&](const std::string& code) {
        RunOptions o = withArgs({kService, code});
        o.program = control;
        Process& p = start(o);
        int status = p.waitExit();
        return std::make_pair(status, p.out() + p.err());
    };
    // Another user-defined code recycles nothing (Windows refuses it with the
    // handler's ERROR_CALL_NOT_IMPLEMENTED; Wine passes on no answer).
    send("129");
    auto recycle = send("128");
    EXPECT_EQ(recycle.first, 0) << recycle.second;
    ASSERT_TRUE(awaitLogLine("id 1 for pid ")) << serviceLog();
    EXPECT_EQ(countLinesStartingWith(splitLines(serviceLog()), "Passed the recycle request to instance 0"), 1)
        << serviceLog();
    EXPECT_TRUE(awaitLogLine("Instance 0 exited")) << serviceLog();
    EXPECT_EQ(httpGet(port_, "/").status, 200) << serviceLog();
    EXPECT_EQ(query()["STATE"], "4  RUNNING");
    pause(500);
    EXPECT_EQ(countLinesStartingWith(splitLines(serviceLog()), "id 2 for pid "), 0) << serviceLog();
}

// The control command reaches a vek that runs as a service (its events are in
// the namespace of every session, as a service's session is not the
// operator's): the same recycle and orderly stop as from the manager.
TEST_F(ServiceTest, VekRecycleAndVekStopReachTheService) {
    if (!isWine()) GTEST_SKIP() << "the Windows service control manager exists only on the Windows build";
    startRecyclableService();
    if (HasFatalFailure()) return;

    auto control = [&](const std::string& verb) {
        Process& p = start(withArgs({verb, "--wait=30", homeArg()}));
        int status = p.waitExit();
        return std::make_pair(status, p.out() + p.err());
    };
    auto recycled = control("--recycle");
    EXPECT_EQ(recycled.first, 0) << recycled.second << serviceLog();
    EXPECT_EQ(countLinesStartingWith(splitLines(serviceLog()), "Passed the recycle request to instance 0"), 1)
        << serviceLog();
    EXPECT_EQ(httpGet(port_, "/").status, 200) << serviceLog();

    auto stopped = control("--stop");
    EXPECT_EQ(stopped.first, 0) << stopped.second << serviceLog();
    auto state = awaitState("1  STOPPED");
    ASSERT_EQ(state["STATE"], "1  STOPPED") << serviceLog();
    EXPECT_EQ(state["WIN32_EXIT_CODE"], "0  (0x0)");
    EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
    EXPECT_EQ(countLinesStartingWith(splitLines(serviceLog()), "Stop requested by vek --stop"), 1) << serviceLog();
}

// What the manager and the operator see when vek cannot run or stops with an
// error: STOPPED, the service-specific error 1066 with vek's own exit code,
// the exit log as a console run leaves it, and the reason in the diagnostics.
TEST_F(ServiceTest, AFailedRunStopsTheServiceWithVeksCodeAndItsReasonInTheLog) {
    if (!isWine()) GTEST_SKIP() << "the Windows service control manager exists only on the Windows build";
    keepWineBusy();
    struct Case {
        std::string name;
        std::string home;      // the home as the service gets it
        int code;
        std::string reason;    // the start of a line of the diagnostics
        bool logInHome;        // else in the temporary directory
    };
    std::string missing = hostPath(root() + "/missing");
    fs::create_directories(root() + "/empty");
    std::vector<Case> cases = {
        {"home without configuration", hostPath(root() + "/empty"), 7, "Error. Unable to open file ", true},
        {"instance fails", homeArg(), 14, "Instance 0 ended with exit code 1", true},
        {"home that does not exist", missing, 2, "Unable to change directory to application directory: " + missing,
         false},
    };
    servingSettings("/config/vek/immediateStart=1\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--exit-first", "--exit=1"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        createAndStart(c.home);
        auto stopped = awaitState("1  STOPPED");
        EXPECT_EQ(stopped["STATE"], "1  STOPPED");
        EXPECT_EQ(stopped["WIN32_EXIT_CODE"], "1066  (0x42a)");
        char code[32];
        snprintf(code, sizeof code, "%d  (0x%x)", c.code, c.code);
        EXPECT_EQ(stopped["SERVICE_EXIT_CODE"], code);
        std::string logPath;
        if (c.logInHome) {
            fs::path homeDir = c.home == homeArg() ? fs::path(home()) : fs::path(root() + "/empty");
            logPath = (homeDir / "logs/vekService.log").string();
        } else {
            for (auto& e : fs::recursive_directory_iterator(root() + "/wine/drive_c"))
                if (e.path().filename() == "vekService.log") logPath = e.path().string();
            EXPECT_NE(logPath.find("/Temp/"), std::string::npos) << logPath;
        }
        std::ifstream in(logPath);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_GE(countLinesStartingWith(splitLines(text), c.reason), 1) << logPath << ":\n" << text;
        if (!c.logInHome) {
            EXPECT_GE(countLinesStartingWith(splitLines(text), "Unable to write " + c.home + "\\logs\\vekService.log"), 1)
                << text;
        }
        auto deleted = scRun({"delete", kService});
        EXPECT_EQ(deleted.first, 0) << deleted.second;
    }
}
