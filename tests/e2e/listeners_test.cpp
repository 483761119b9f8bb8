// The listening sockets: binding, publication, failures and the on-demand wait.
#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <optional>
#include <thread>

using namespace e2e;

namespace {

using Lines = std::vector<std::string>;

class ListenersTest : public VekTest {
protected:
    void configure(const std::string& settings, const std::vector<std::string>& childArgs = {}) {
        writeSettings(settings);
        writeProgArgs(childCommand(childArgs));
    }

    // The lines openListeners printed: those after the settings and before the
    // start-up clean-up.
    static Lines listenerLines(const Lines& all) {
        Lines out;
        for (const auto& l : linesBefore(all, "stateFilePathLen="))
            if (l.rfind("Listen", 0) == 0) out.push_back(l);
        return out;
    }

    // The socket value of "Listen completed on Port <port> with socket N".
    static std::string socketOf(const Lines& lines, int port) {
        std::string prefix = "Listen completed on Port " + std::to_string(port) + " with socket ";
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        return "";
    }
};

// What a process has done so far: processor time and context switches, of
// all its threads.
struct Activity {
    long cpuMs = 0;
    long wakeUps = 0;
};
Activity activityOf(pid_t pid) {
    Activity a;
    std::string stat = procText(pid, "stat");
    size_t name = stat.rfind(')'); // the command name may hold blanks
    if (name == std::string::npos) return a;
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stol(field); // utime, stime
    a.cpuMs = ticks * 1000 / sysconf(_SC_CLK_TCK);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream status(procText(pid, ("task/" + task.path().filename().string() + "/status").c_str()));
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos) a.wakeUps += std::stol(line.substr(line.find(':') + 1));
    }
    return a;
}

// The pid of the launch of `id`, from vek's "id %d for pid %d handle %d " (a
// Windows pid under Wine); "" when there is none.
std::string launchedPid(Process& vek, int id) {
    std::string head = "id " + std::to_string(id) + " for pid ";
    for (const auto& l : vek.outLines())
        if (l.compare(0, head.size(), head) == 0) return l.substr(head.size(), l.find(' ', head.size()) - head.size());
    return "";
}

// The program a native process runs, as /proc names it.
std::string imageOf(const std::string& pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).string();
}

std::string ports(int http, int https) {
    return "/config/http/port=" + std::to_string(http) + "\n/config/https/port=" + std::to_string(https) + "\n";
}

} // namespace

TEST_F(ListenersTest, BothPortsListenOnTheConfiguredAddressHttpFirst) {
    int http = freePort(), https = freePort();
    configure(ports(http, https) + "/config/http/ipAddress=127.0.0.1\n");
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine(homeArg() + " started")) << vek.out();

    Lines lines = listenerLines(vek.outLines());
    ASSERT_EQ(lines.size(), 4u) << vek.out();
    EXPECT_EQ(lines[0], "Listen completed on Port " + std::to_string(http) + " with socket " + socketOf(lines, http));
    EXPECT_EQ(lines[1], "Listening on port " + std::to_string(http));
    EXPECT_EQ(lines[2], "Listen completed on Port " + std::to_string(https) + " with socket " + socketOf(lines, https));
    EXPECT_EQ(lines[3], "Listening on port " + std::to_string(https));
    EXPECT_NE(socketOf(lines, http), socketOf(lines, https));
    EXPECT_EQ(vek.errLines(), (Lines{"Attempting to convert specified ipAddress string: 127.0.0.1 ",
                                     "Attempting to convert specified ipAddress string: 127.0.0.1 "}));
    EXPECT_EQ(listeningAddresses(http), Lines{"127.0.0.1"});
    EXPECT_EQ(listeningAddresses(https), Lines{"127.0.0.1"});
    EXPECT_TRUE(vek.running());
}

TEST_F(ListenersTest, WithoutAddressTheListenerTakesEveryLocalAddress) {
    int http = freePort();
    configure("/config/http/port=" + std::to_string(http) + "\n");
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine(homeArg() + " started")) << vek.out();
    EXPECT_EQ(listeningAddresses(http), Lines{"0.0.0.0"});
    EXPECT_EQ(vek.err(), "");
}

TEST_F(ListenersTest, PublishedSocketIsTheOnePrinted) {
    int http = freePort(), https = freePort();
    configure(ports(http, https) + "/config/vek/immediateStart=1\n",
              {"--id=$INSTANCE_ID", "--report=report{id}.txt", "--serve"});
    Process& vek = startVek();
    auto report = readReport("report0.txt");
    ASSERT_TRUE(report.has_value()) << vek.out();
    Lines lines = vek.outLines();
    EXPECT_EQ((*report)["env.ORIG_HTTP_HANDLE"], socketOf(lines, http));
    EXPECT_EQ((*report)["env.ORIG_SSL_HANDLE"], socketOf(lines, https));
    EXPECT_NE(socketOf(lines, http), "");
}

TEST_F(ListenersTest, OnlyHttpsConfiguredLeavesAnInheritedHttpVariableAlone) {
    int https = freePort();
    writeSettings("/config/https/port=" + std::to_string(https) + "\n/config/vek/immediateStart=1\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=report{id}.txt", "--serve"}));
    RunOptions o;
    o.args = {homeArg()};
    o.env = {{"ORIG_HTTP_HANDLE", "777"}};
    Process& vek = start(o);
    auto report = readReport("report0.txt");
    ASSERT_TRUE(report.has_value()) << vek.out();
    Lines lines = listenerLines(vek.outLines());
    EXPECT_EQ(lines, (Lines{"Listen completed on Port " + std::to_string(https) + " with socket " +
                                socketOf(lines, https),
                            "Listening on port " + std::to_string(https)}));
    EXPECT_EQ((*report)["env.ORIG_HTTP_HANDLE"], "777");
    EXPECT_EQ((*report)["env.ORIG_SSL_HANDLE"], socketOf(lines, https));
}

TEST_F(ListenersTest, PortThatCannotBeBoundEndsWithTheRowsCodeAfterNamingItsHolder) {
    enum Holder { kNone, kThisTest, kVekItself };
    struct Case {
        const char* name;
        bool httpHeld, httpsHeld;
        bool samePort; // the HTTPS port is the HTTP port
        int httpOffset; // added to the HTTP port: above 65535 the port is refused as a bind failure
        int code;
        Holder holder; // named on the line before the bind failure
    } cases[] = {
        {"HTTP port held", true, false, false, 0, 22, kThisTest},
        {"HTTPS port held", false, true, false, 0, 23, kThisTest},
        {"HTTPS port is the HTTP port", false, false, true, 0, 23, kVekItself},
        {"HTTP port above 65535", false, false, false, 65536, 22, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int http = freePort(), https = c.samePort ? http : freePort();
        std::optional<PortHolder> heldHttp, heldHttps;
        if (c.httpHeld) heldHttp.emplace(http);
        if (c.httpsHeld) heldHttps.emplace(https);
        ASSERT_TRUE((!heldHttp || heldHttp->ok()) && (!heldHttps || heldHttps->ok()));
        int configured = http + c.httpOffset;
        configure(ports(configured, https) + "/config/http/ipAddress=127.0.0.1\n");
        Process& vek = runVekHome();
        EXPECT_EQ(vek.waitExit(), expectedStatus(c.code));

        int failed = c.code == 22 ? configured : https;
        std::string text = "Could not bind to port: " + std::to_string(failed) + ". Already in use";
        Lines lines = vek.outLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), text); // printed without a line end
        EXPECT_EQ(maskedExitLog(), exitLogLine(text, c.code));
        if (c.code == 23) {
            // HTTP was fully set up before the HTTPS socket was made.
            EXPECT_EQ(listenerLines(lines).back(), "Listening on port " + std::to_string(http));
        } else {
            EXPECT_TRUE(listenerLines(lines).empty()) << vek.out();
        }
        // Nothing listens on the low 16 bits of a port that was refused.
        if (c.httpOffset) {
            EXPECT_FALSE(isListening(http));
        }

        const std::string& before = lines[lines.size() - 2];
        std::string head = "Port " + std::to_string(failed) + " is held by ";
        if (c.holder == kNone) {
            EXPECT_NE(before.rfind("Port ", 0), 0u) << before;
        } else if (isWine()) {
            // Wine's GetExtendedTcpTable gives every row the owner 0: vek can
            // only say that some process holds the port.
            EXPECT_EQ(before, head + "a process that vek cannot identify");
        } else if (c.holder == kThisTest) {
            std::string self = std::to_string(getpid());
            EXPECT_EQ(before, head + "process " + self + " (" + imageOf(self) + ")");
        } else {
            EXPECT_EQ(before, head + "this vek itself: the HTTP and HTTPS ports are the same");
        }
    }
}

// What cannot be learnt about the holder is left out of its line; vek ends
// as any refused bind does.
TEST_F(ListenersTest, HolderThatCannotBeLookedUpChangesNothingButItsLine) {
    VEK_REQUIRE_FAILPOINTS();
    struct Case {
        const char* failpoints;
        bool holderLine; // "Port N is held by process <pid>", without the program
    } cases[] = {
        {"GetExtendedTcpTable:1:8", false},
        {"OpenProcess:1:5", true},
        {"QueryFullProcessImageNameW:1:5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoints);
        int http = freePort();
        PortHolder held(http);
        ASSERT_TRUE(held.ok());
        configure("/config/http/port=" + std::to_string(http) + "\n");
        RunOptions o;
        o.args = {homeArg()};
        o.failpoints = c.failpoints;
        Process& vek = runVek(o);
        EXPECT_EQ(vek.waitExit(), expectedStatus(22));
        std::string text = "Could not bind to port: " + std::to_string(http) + ". Already in use";
        Lines lines = vek.outLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), text);
        EXPECT_EQ(maskedExitLog(), exitLogLine(text, 22));
        std::string expected = c.holderLine ? "Port " + std::to_string(http) + " is held by process " +
                                                  std::to_string(getpid())
                                            : "Application home directory is " + homeArg();
        EXPECT_EQ(lines[lines.size() - 2], expected);
    }
}

// An earlier vek killed with SIGKILL leaves its instance serving on the port;
// the next vek of the home ends as any refused bind does, and names it.
TEST_F(ListenersTest, NewVekAfterAKilledOneNamesTheInstanceThatHoldsThePort) {
    int http = freePort();
    std::string tag = "--tag=" + root(); // finds the instance's process under Wine
    configure("/config/http/port=" + std::to_string(http) + "\n/config/vek/immediateStart=1\n",
              {"--id=$INSTANCE_ID", tag});
    Process& first = startVek();
    ASSERT_TRUE(first.waitFor("id 0 for pid ")) << first.out();
    ASSERT_EQ(httpGet(http, "/").status, 200) << first.out();
    std::string instance = launchedPid(first, 0);
    ASSERT_FALSE(instance.empty()) << first.out();
    first.kill();
    EXPECT_EQ(httpGet(http, "/").status, 200); // the instance goes on serving

    Process& second = runVekHome();
    EXPECT_EQ(second.waitExit(), expectedStatus(22)) << second.out();
    std::string text = "Could not bind to port: " + std::to_string(http) + ". Already in use";
    Lines lines = second.outLines();
    ASSERT_GE(lines.size(), 2u) << second.out();
    EXPECT_EQ(lines.back(), text);
    EXPECT_EQ(maskedExitLog(), exitLogLine(text, 22));
    EXPECT_EQ(second.err(), "");
    std::string holderLine = lines[lines.size() - 2];
    EXPECT_EQ(holderLine.rfind("Port " + std::to_string(http) + " is held by ", 0), 0u) << holderLine;
    if (!isWine()) {
        EXPECT_EQ(holderLine, "Port " + std::to_string(http) + " is held by process " + instance + " (" +
                                  imageOf(instance) + "), which works in this home directory: most "
                                  "likely an instance left by an earlier vek");
        EXPECT_NE(imageOf(instance), "");
    }

    // The instance, ended by its pid, was what held the port.
    std::vector<pid_t> left = isWine() ? processesWithArgument(tag) : std::vector<pid_t>{(pid_t)std::stol(instance)};
    ASSERT_EQ(left.size(), 1u);
    ASSERT_GT(left[0], 1);
    ::kill(left[0], SIGKILL);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(defaultTimeoutMs()); isListening(http) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(isListening(http));
    if (isWine()) GTEST_SKIP() << "under Wine: GetExtendedTcpTable names no owner (0 in every row), "
                                  "so the line cannot name the instance's pid";
}

TEST_F(ListenersTest, UnreadableAddressEndsWithCode11BeforeAnyBind) {
    for (const std::string address : {"no.such.address", "255.255.255.255", ""}) {
        SCOPED_TRACE("ipAddress=" + address);
        int http = freePort();
        // The port is taken too: a bind attempt would end with 22 instead.
        PortHolder held(http);
        ASSERT_TRUE(held.ok());
        configure("/config/http/port=" + std::to_string(http) + "\n/config/http/ipAddress=" + address + "\n");
        Process& vek = runVekHome();
        EXPECT_EQ(vek.waitExit(), expectedStatus(11));
        EXPECT_EQ(vek.errLines(), Lines{"Attempting to convert specified ipAddress string: " + address + " "});
        EXPECT_TRUE(listenerLines(vek.outLines()).empty());
        EXPECT_EQ(maskedExitLog(), exitLogLine("Unable to bind to specified IpAddress", 11));
    }
}

TEST_F(ListenersTest, PortIsBoundAgainAtOnceAfterAnEarlierSupervisorEnded) {
    int http = freePort();
    configure("/config/http/port=" + std::to_string(http) + "\n/config/vek/immediateStart=1\n",
              {"--id=$INSTANCE_ID", "--report=report{id}.txt"});
    Process& first = startVek();
    ASSERT_TRUE(readReport("report0.txt").has_value()) << first.out();
    // A served connection, closed by the server side, leaves TIME_WAIT on the port.
    EXPECT_EQ(httpGet(http, "/").status, 200);
    EXPECT_EQ(httpGet(http, "/exit/0").status, 200);
    ASSERT_EQ(first.waitExit(), expectedStatus(0)) << first.out();

    Process& second = startVek();
    EXPECT_TRUE(second.waitFor("Listening on port " + std::to_string(http))) << second.out();
    EXPECT_TRUE(second.running()) << second.out();
}

TEST_F(ListenersTest, OnDemandConnectionIsReportedAndLeftQueuedForTheInstance) {
    int http = freePort();
    configure("/config/http/port=" + std::to_string(http) + "\n", {"--id=$INSTANCE_ID"});
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine(homeArg() + " started")) << vek.out();

    // The request goes out before any instance exists; the instance that the
    // connection starts answers it on the same connection.
    HttpResult answer = httpGet(http, "/");
    EXPECT_EQ(answer.status, 200) << vek.out();
    EXPECT_EQ(answer.body.rfind("instance 0 pid ", 0), 0u) << answer.raw;
    Lines lines = vek.outLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Detected connection"), 1) << vek.out();
}

TEST_F(ListenersTest, OnDemandWithoutConnectionKeepsWaiting) {
    int http = freePort();
    configure("/config/http/port=" + std::to_string(http) + "\n", {"--id=$INSTANCE_ID"});
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitOutLine(homeArg() + " started")) << vek.out();
    // Longer than one 4-second select period, in which vek sleeps: a loop
    // that polls instead shows in the processor time and the wake-ups of its
    // threads (under Wine, of the process that runs vek.exe).
    Activity before = activityOf(vek.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    Activity after = activityOf(vek.pid());
    // A wait of 4 seconds wakes vek once or twice in these 5 (Wine's own
    // threads add a few); a loop that spins takes the processor throughout,
    // and one that sleeps briefly wakes hundreds of times.
    EXPECT_LE(after.cpuMs - before.cpuMs, 500);
    EXPECT_LE(after.wakeUps - before.wakeUps, 50);
    EXPECT_TRUE(vek.running());
    EXPECT_TRUE(isListening(http));
    EXPECT_EQ(vek.out().find("Detected connection"), std::string::npos);
    EXPECT_EQ(vek.out().find("Next id="), std::string::npos); // no instance was started
}

// Failure rows no real input reaches, through the failpoint build: each ends
// with its code and exit-log line after exactly the lines that come before it.
TEST_F(ListenersTest, NetworkFailuresEndWithTheirCodeAndText) {
    VEK_REQUIRE_FAILPOINTS();
    struct Case {
        std::string failpoints;
        Lines tail; // the last lines on stdout; {HTTP} and {HTTPS} are the ports
        int code;
        std::string message; // {HTTP} and {HTTPS} as above
    } cases[] = {
        {"WSAStartup:1:10091", {"Error starting up networking. Returned 10091. Error: 10091"}, 20,
         "rror starting up networking"},
        {"socket:1:10024", {"Could not create a socket. Error == 10024!"}, 10, "Could not create socket"},
        {"WSADuplicateSocketW:1:10055", {"Dup error 10055"}, 21, "Error wsa duplicating socket"},
        // A failed self-duplicate is not noticed until the row's bind.
        {"WSASocketW:1:10024", {"Could not bind to port: {HTTP}. Already in use"}, 22,
         "Could not bind to port: {HTTP}. Already in use"},
        {"WSASocketW:2:10024", {"Listening on port {HTTP}", "Could not bind to port: {HTTPS}. Already in use"}, 23,
         "Could not bind to port: {HTTPS}. Already in use"},
        // Every bind error has the one wording.
        {"bind:1:10013", {"Could not bind to port: {HTTP}. Already in use"}, 22,
         "Could not bind to port: {HTTP}. Already in use"},
        {"listen:2:10048", {"Listening on port {HTTP}", "Could not listen on socket! Error==10048"}, 12,
         "Could not listen on port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoints);
        int http = freePort(), https = freePort();
        auto withPorts = [&](std::string text) {
            for (auto [key, port] : {std::pair<std::string, int>{"{HTTPS}", https}, {"{HTTP}", http}})
                for (size_t at; (at = text.find(key)) != std::string::npos;)
                    text.replace(at, key.size(), std::to_string(port));
            return text;
        };
        configure(ports(http, https));
        RunOptions o;
        o.args = {homeArg()};
        o.failpoints = c.failpoints;
        Process& vek = runVek(o);
        EXPECT_EQ(vek.waitExit(), expectedStatus(c.code));
        Lines out = vek.outLines();
        ASSERT_GE(out.size(), c.tail.size()) << vek.out();
        Lines tail(out.end() - (long)c.tail.size(), out.end());
        Lines expected;
        for (const auto& l : c.tail) expected.push_back(withPorts(l));
        EXPECT_EQ(tail, expected) << vek.out();
        EXPECT_EQ(vek.err(), "");
        EXPECT_EQ(maskedExitLog(), exitLogLine(withPorts(c.message), c.code));
    }
}
