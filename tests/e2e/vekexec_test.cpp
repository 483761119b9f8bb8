// vek-exec, the launcher that runs an unmodified server as an instance: the
// forms in which it passes the sockets, its errors and exit codes, and its
// recycling, with a small Python server (tests/servers/probe.py) that reports
// what it was given and logs the signals it gets.
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace e2e;

namespace {

// Empty when serversDir() is empty, not "/probe.py", which would look like a real path at the root
// of the file system.
std::string probeScript() { return serversDir().empty() ? "" : serversDir() + "/probe.py"; }

// Wall-clock seconds since the epoch. The result is compared with times that the probe, another
// process, wrote to its signal log, so it needs a clock both share; the steady clock that
// waitUntil() uses would not do.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The lines of a progArgs.config: vek-exec, its options, "--", the probe and its arguments.
std::string execCommand(const std::vector<std::string>& execOptions,
                        const std::vector<std::string>& probeArgs) {
    // One argument per line, so an option and its value are two entries unless they are joined
    // with "=". For {"--stdin"} and {"--fd={http}"} the lines are the vek-exec binary, --stdin,
    // --, /usr/bin/python3, the script and --fd={http}. The "--" lets the probe have options
    // spelled like those of vek-exec, such as --stdin.
    std::string text = execBinary() + "\n";
    for (const auto& o : execOptions) text += o + "\n";
    text += "--\n/usr/bin/python3\n" + probeScript() + "\n";
    for (const auto& a : probeArgs) text += a + "\n";
    return text;
}

// "3=listen:4711,4=listen:4712" -> {3: "listen:4711", ...}
std::map<int, std::string> parseFds(const std::string& text) {
    std::map<int, std::string> fds;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        // The last item has no comma after it and runs to the end of the text. In the example
        // above the first comma is at 13, so the second item starts at 14 and ends at 27, the
        // length; start then becomes 28 and the loop stops. Empty text gives an empty map.
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        size_t eq = item.find('=');
        // An item without "=" is skipped, and a number that comes twice keeps its last value. Text
        // before the "=" that is not a number makes std::stoi throw, which fails the test.
        if (eq != std::string::npos) fds[std::stoi(item.substr(0, eq))] = item.substr(eq + 1);
        start = end + 1;
    }
    return fds;
}

// A file that does not exist gives no lines, not an error, so a caller cannot tell it from an
// empty one. signalTime() relies on this: a probe that has logged no signal yet counts as "not
// seen".
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
}

// The time of the first logged signal `name` in a probe's signal log, or -1.
double signalTime(const std::string& path, const std::string& name) {
    // The space after the name is part of the comparison, so a longer signal name that begins with
    // the same letters does not match. The -1 also fails the callers that subtract a start time
    // from it: the difference is hugely negative and below even a lower bound of 0.
    for (const auto& l : readLines(path))
        if (l.compare(0, name.size() + 1, name + " ") == 0) return std::stod(l.substr(name.size() + 1));
    return -1;
}

// Waits until the probe has logged signal `name`.
bool waitForSignal(const std::string& path, const std::string& name, int timeoutMs = 20000) {
    return waitUntil([&] { return signalTime(path, name) > 0; }, timeoutMs);
}

// Sends `sig` (named `name` in the log) to a vek-exec that passes it on, and
// waits until its server has logged it once more: vek-exec's loop has then
// taken every signal that came before it.
bool passedOn(pid_t execPid, int sig, const std::string& name, const std::string& log) {
    auto count = [&] {
        int n = 0;
        for (const auto& l : readLines(log)) n += l.compare(0, name.size() + 1, name + " ") == 0;
        return n;
    };
    int before = count();
    kill(execPid, sig);
    return waitUntil([&] { return count() > before; }, 20000);
}

// True while `pid` has signal `sig` blocked (SigBlk in /proc/<pid>/status).
bool blocksSignal(pid_t pid, int sig) {
    std::string status = procText(pid, "status");
    size_t at = status.find("\nSigBlk:");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 8), nullptr, 16) >> (sig - 1)) & 1;
}

// The lines after the first that starts with `prefix` (none when none does).
std::vector<std::string> linesAfter(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return {lines.begin() + i + 1, lines.end()};
    return {};
}

// The first line that starts with `prefix`, "" when none does.
std::string lineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) return l;
    return "";
}

class VekExecTest : public VekTest {
protected:
    // A skip in SetUp() keeps the test body from running, so the tests can use execBinary()
    // without checking it again.
    void SetUp() override {
        VekTest::SetUp();
        if (isWine()) GTEST_SKIP() << "under Wine: vek-exec is tested natively";
        if (execBinary().empty()) GTEST_SKIP() << "no VEK_EXEC";
    }

    // The pid vek reports for instance `id` ("id N for pid P handle H"), the
    // `nth` time (from 1) that id was launched; 0 when none came.
    pid_t instancePid(Process& vek, int id, int nth = 1) {
        // The words after the number are part of the prefix, so id 1 does not match a line for id
        // 10. The pid is read with std::stol, which stops at the space before "handle". The count
        // matters because vek gives an id out again once its holder has ended.
        std::string prefix = "id " + std::to_string(id) + " for pid ";
        if (!vek.waitLines(Stream::Out, prefix, nth)) return 0;
        int seen = 0;
        for (const auto& l : vek.outLines()) {
            if (l.compare(0, prefix.size(), prefix) == 0 && ++seen == nth)
                return (pid_t)std::stol(l.substr(prefix.size()));
        }
        return 0;
    }

    std::string homePath(const std::string& rel) const { return home() + "/" + rel; }

    // The report under reports/ of the server with this pid.
    std::optional<Report> reportOfServer(const std::string& pid) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(homePath("reports"), ec)) {
            if (e.path().extension() != ".txt") continue;
            auto r = readReport("reports/" + e.path().filename().string(), 0);
            if (r && (*r)["pid"] == pid) return r;
        }
        return std::nullopt;
    }

    // The pid in the answer of the server that serves `port`, "" when none answers.
    std::string servingPid(int port) {
        HttpResult r = httpGet(port, "/", 5000);
        if (r.status != 200 || r.body.compare(0, 6, "probe ") != 0) return "";
        return r.body.substr(6, r.body.size() - 7);
    }

    // The report at `rel` once it is another server's than the one of `pid`.
    std::optional<Report> nextReport(const std::string& rel, const std::string& pid, int timeoutMs = 20000) {
        std::optional<Report> r;
        bool came = waitUntil([&] { return (r = readReport(rel, 0)) && (*r)["pid"] != pid; }, timeoutMs);
        return came ? r : std::nullopt;
    }

    // Live processes whose parent is `parent`.
    std::vector<pid_t> childrenOf(pid_t parent) {
        std::vector<pid_t> out;
        // A zombie has ended and merely waits to be reaped, so it is left out; counting it would
        // make an old server look as if it still ran. The list holds direct children at one
        // moment: a server is found under its vek-exec, not under vek.
        for (const auto& p : scanProcesses())
            if (p.ppid == parent && p.state != 'Z') out.push_back(p.pid);
        return out;
    }

    void immediateRecycling(int port) {
        // Writes the settings anew, so it has to come before startVek(). With immediateStart an
        // instance starts without a connection, which lets a test wait for reports/0.txt before it
        // sends any request.
        writeSettings("/config/http/port=" + std::to_string(port) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n"
                      "/config/vek/recycle/pauseTime=0\n/config/vek/foreground=1\n");
    }
};

// ---- The forms in which the sockets reach the server --------------------------------

TEST_F(VekExecTest, PassesTheSocketsInTheFormTheServerAsksFor) {
    struct Row {
        const char* name;
        std::vector<std::string> execOptions;
        std::vector<std::string> probeArgs;
        bool bothServed; // the probe's own options reach both sockets
        std::function<void(Report&, int http, int https)> check;
    };
    auto listenerAt = [](Report& r, const std::string& fdText, int port) {
        auto fds = parseFds(r["fds"]);
        int fd = std::stoi(fdText);
        EXPECT_EQ(fds[fd], "listen:" + std::to_string(port)) << "descriptor " << fd << " in " << r["fds"];
    };
    std::vector<Row> rows = {
        {"numbers in the arguments", {}, {"--fd={http}", "--fd", "{https}"}, true,
         [&](Report& r, int http, int https) {
             ASSERT_EQ(r["arg3"].compare(0, 5, "--fd="), 0) << r["arg3"];
             listenerAt(r, r["arg3"].substr(5), http);
             listenerAt(r, r["arg5"], https);
             EXPECT_EQ(r["env.LISTEN_FDS"], "unset");
         }},
        {"systemd's convention", {"--listen-fds"}, {"--listen-fds"}, true,
         [&](Report& r, int http, int https) {
             EXPECT_EQ(r["env.LISTEN_FDS"], "2");
             EXPECT_EQ(r["env.LISTEN_PID"], r["pid"]);
             EXPECT_EQ(r["env.LISTEN_FDNAMES"], "http:https");
             listenerAt(r, "3", http);
             listenerAt(r, "4", https);
             // Nothing beyond the announced descriptors.
             for (const auto& fd : parseFds(r["fds"])) EXPECT_LE(fd.first, 4) << r["fds"];
         }},
        {"standard input", {"--stdin"}, {"--stdin"}, false,
         [&](Report& r, int http, int) { listenerAt(r, "0", http); }},
        {"a variable", {"--env", "NGINX={http};", "--env=PROBE_EXTRA=s{https}"}, {"--env-fd", "NGINX"}, false,
         [&](Report& r, int http, int https) {
             std::string v = r["env.NGINX"];
             ASSERT_FALSE(v.empty());
             EXPECT_EQ(v.back(), ';');
             listenerAt(r, v.substr(0, v.size() - 1), http);
             ASSERT_EQ(r["env.PROBE_EXTRA"].compare(0, 1, "s"), 0);
             listenerAt(r, r["env.PROBE_EXTRA"].substr(1), https);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int http = freePort(), https = freePort();
        while (https == http) https = freePort();
        writeSettings("/config/http/port=" + std::to_string(http) + "\n/config/https/port=" +
                      std::to_string(https) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n"
                      "/config/vek/foreground=1\n");
        std::filesystem::remove(homePath("reports/probe.txt"));
        std::vector<std::string> probe = {"--report", "reports/probe.txt"};
        probe.insert(probe.end(), row.probeArgs.begin(), row.probeArgs.end());
        writeProgArgs(execCommand(row.execOptions, probe));
        Process& vek = startVek();
        pid_t instance = instancePid(vek, 0);
        auto r = readReport("reports/probe.txt");
        ASSERT_TRUE(r) << vek.out() << vek.err();
        // vek's instance is vek-exec, the server its child.
        EXPECT_EQ((*r)["ppid"], std::to_string(instance));
        EXPECT_EQ((*r)["env.HTTP_HANDLE"], "unset");
        EXPECT_EQ((*r)["env.SSL_HANDLE"], "unset");
        row.check(*r, http, https);
        if (row.bothServed) {
            EXPECT_EQ(httpGet(https, "/").body, "probe " + (*r)["pid"] + "\n");
        }
        EXPECT_EQ(httpGet(http, "/").body, "probe " + (*r)["pid"] + "\n");
        killAll();
    }
}

// ---- Errors and the help text -----------------------------------------------------------

// A hand-off made by the test itself: a listening socket and a pipe holding
// `recordBytes` bytes of a record that names it, both inherited by the next start().
struct Handoff {
    int listener = -1;
    int pipeRead = -1;
    int pipeWrite = -1;
    int port = 0;
    // All zero but for the four values the constructor puts in. The array is the full length of a
    // record, so send() can write at most 628 bytes of it.
    unsigned char record[628] = {};
    // deferred: the record is written only by send().
    explicit Handoff(long recordBytes, bool deferred = false) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)portToBind());
        bind(listener, (sockaddr*)&a, sizeof a);
        listen(listener, 16);
        socklen_t len = sizeof a;
        getsockname(listener, (sockaddr*)&a, &len);
        // Read back from the socket after bind(), so port is the one really in use, whatever
        // number was asked for.
        port = ntohs(a.sin_port);
        // Copies 4 bytes in the machine's own byte order. The value at offset 112 is the
        // listener's descriptor number; it holds good in the child because a descriptor inherited
        // across exec keeps its number, and the listener is not marked close-on-exec.
        auto put = [&](int off, unsigned v) { memcpy(record + off, &v, 4); };
        put(76, 2);
        put(88, 1);
        put(92, 6);
        put(112, (unsigned)listener);
        int p[2];
        if (pipe(p) != 0) return;
        pipeRead = p[0];
        pipeWrite = p[1];
        // The child must not inherit the write end. If it did, the pipe would keep a writer after
        // send() closes the test's copy, and a reader waiting for 628 bytes would not see the end
        // of a 10-byte record.
        fcntl(pipeWrite, F_SETFD, FD_CLOEXEC);
        // Writing before a reader exists does not block, as 628 bytes fit into a pipe's buffer.
        if (!deferred) send(recordBytes);
    }
    // Can be called once per object: it closes the write end, which marks the end of the record
    // for the reader. A smaller recordBytes gives a hand-off that is cut short.
    void send(long recordBytes = 628) {
        if (write(pipeWrite, record, (size_t)recordBytes) != recordBytes) ADD_FAILURE() << "pipe write";
        close(pipeWrite);
        pipeWrite = -1;
    }
    ~Handoff() {
        close(listener);
        close(pipeRead);
        // Still open when the object was made deferred and send() was not called.
        if (pipeWrite >= 0) close(pipeWrite);
    }
    std::string env() const { return std::to_string(pipeRead); }
};

// A server that cannot be started ends vek-exec with 1, so that vek stops
// after one clear line instead of starting it again and again.
TEST_F(VekExecTest, EachSetUpErrorIsOneLineAndEndsWithOne) {
    std::string plainFile = root() + "/not-a-program";
    { std::ofstream(plainFile) << "data\n"; }
    // Without an execute bit exec fails with "Permission denied" even for root, so the row that
    // uses this file gives the same result under any user.
    chmod(plainFile.c_str(), 0644);
    struct Row {
        std::vector<std::string> args;
        long recordBytes; // -1: no HTTP_HANDLE
        int code;
        std::string line;
    };
    // "true" stands in as a program that would end with 0 if it were ever started, so an error
    // that vek-exec missed would show up as a wrong exit code. Most rows get a complete hand-off,
    // which leaves the options or the program as the one thing wrong.
    std::vector<Row> rows = {
        {{"--bogus", "--", "true"}, 628, 1, "vek-exec: unknown option --bogus (see vek-exec --help)"},
        {{"--listen-fds"}, 628, 1, "vek-exec: no program given: vek-exec [OPTIONS] -- PROGRAM [ARGS...]"},
        {{"--id", "x", "--", "true"}, 628, 1,
         "vek-exec: --id takes the instance id ($INSTANCE_ID), not \"x\""},
        {{"--recycle-on", "SIGHUP", "--", "true"}, 628, 1,
         "vek-exec: --recycle-on needs --id $INSTANCE_ID (the state byte to write)"},
        {{"--id", "0", "--recycle-on", "SIGKILL", "--", "true"}, 628, 1,
         "vek-exec: --recycle-on cannot be SIGKILL: it cannot be caught"},
        {{"--id", "0", "--recycle-on", "19", "--", "true"}, 628, 1,
         "vek-exec: --recycle-on cannot be 19: it cannot be caught"},
        {{"--stop-signal", "SIGNOPE", "--", "true"}, 628, 1,
         "vek-exec: --stop-signal takes a signal such as SIGTERM, not \"SIGNOPE\""},
        {{"--exit-map", "0=300", "--", "true"}, 628, 1,
         "vek-exec: --exit-map takes FROM=TO,... with codes 0..255 or TO=recycle, not \"0=300\""},
        {{"--ready-after"}, 628, 1, "vek-exec: --ready-after needs a value (see vek-exec --help)"},
        {{"--ready", "notify:0", "--", "true"}, 628, 1,
         "vek-exec: --ready takes notify, notify:SECONDS or after:SECONDS, not \"notify:0\""},
        {{"--ready", "soon", "--", "true"}, 628, 1,
         "vek-exec: --ready takes notify, notify:SECONDS or after:SECONDS, not \"soon\""},
        {{"--", "true"}, 10, 1, "vek-exec: only 10 of 628 bytes arrived on the pipe named by HTTP_HANDLE"},
        {{"--", "true"}, -1, 1,
         "vek-exec: vek handed over no listener (neither HTTP_HANDLE nor SSL_HANDLE is set)"},
        {{"--", "true", "{https}"}, 628, 1,
         "vek-exec: {https} is used, but vek handed over no such listener (SSL_HANDLE is not set)"},
        {{"--", "/nonexistent/server"}, 628, 1, "vek-exec: /nonexistent/server: not found"},
        {{"--id", "0", "--", "no-such-server-anywhere"}, 628, 1,
         "vek-exec: no-such-server-anywhere: not found"},
        {{"--", plainFile}, 628, 1, "vek-exec: " + plainFile + " cannot be run: Permission denied"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // For -1 the hand-off is still made in full, so that the object is valid; the child is
        // merely not told of it. SSL_HANDLE is not set in any row, and the {https} row depends on
        // that.
        Handoff h(row.recordBytes < 0 ? 628 : row.recordBytes);
        RunOptions o = withArgs(row.args);
        o.program = execBinary();
        o.cwd = home();
        if (row.recordBytes >= 0) o.env.push_back({"HTTP_HANDLE", h.env()});
        Process& p = start(o);
        EXPECT_EQ(p.waitExit(), row.code);
        // The whole list is compared, so a second line, such as a follow-up message, fails the row
        // as much as wrong words do.
        EXPECT_EQ(p.errLines(), std::vector<std::string>{row.line});
        EXPECT_EQ(p.out(), "");
    }
}

TEST_F(VekExecTest, HelpNamesEveryOptionAndExitCode) {
    for (const char* flag : {"--help", "-h"}) {
        RunOptions o = withArgs({flag});
        o.program = execBinary();
        Process& p = start(o);
        EXPECT_EQ(p.waitExit(), 0);
        std::string text = p.out();
        for (const char* needle :
             {"Usage: vek-exec [OPTIONS] -- PROGRAM [ARGS...]", "{http} {https}", "--listen-fds",
              "--stdin", "--env NAME=FORMAT", "--id N", "--recycle-on SIGNAL", "--ready notify[:SECONDS]",
              "--ready after:SECONDS", "--ready-after SECONDS", "--stop-signal SIGNAL", "--stop-timeout SECONDS",
              "--exit-map FROM=TO", "--version", "  2    the server ended by itself after it was ready",
              "  1    the server ended by itself before it was ready, or could not be",
              "  3    the server was recycled", "  64   wrong options", "  65   the hand-off failed",
              "  66   a listener", "  71   a system call failed", "  75   this was a replacement",
              "  126  PROGRAM cannot be run", "  127  PROGRAM not found"})
            EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
    RunOptions o = withArgs({"--version"});
    o.program = execBinary();
    Process& p = start(o);
    EXPECT_EQ(p.waitExit(), 0);
    EXPECT_TRUE(std::regex_match(p.out(), std::regex("vek-exec [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << p.out();
}

// ---- Recycling -------------------------------------------------------------------------

// Without vek: the test plays vek's part. It sees the byte 32 and starts the
// replacement, as vek would, as a child of its own; once that is ready the old
// vek-exec stops its server and exits 3, saying each step.
TEST_F(VekExecTest, ARecycledServerEndsWithExitCodeThreeOnceItsReplacementIsReady) {
    Handoff h(628);
    auto generation = [&](Handoff& handoff, const char* id, const char* report) -> Process& {
        RunOptions o = withArgs({"--id", id, "--ready-after", "2", "--", "/usr/bin/python3", probeScript(),
                                 "--report", report, "--fd={http}"});
        o.program = execBinary();
        o.cwd = home();
        o.env.push_back({"HTTP_HANDLE", handoff.env()});
        return start(o);
    };
    writeFile(".tarv/private/state", std::string("\0\0\x20", 3)); // a 32 left by an earlier holder
    Process& p = generation(h, "2", "probe.txt");
    auto r = readReport("probe.txt");
    ASSERT_TRUE(r) << p.err();
    EXPECT_EQ(readFile(".tarv/private/state"), std::string(3, '\0')) << "the left-over 32 is cleared";
    EXPECT_EQ(httpGet(h.port, "/").body, "probe " + (*r)["pid"] + "\n");
    // Its ready time (2 s from its start, which was before its report): a
    // request before it would be held, and said so, instead of taken at once.
    pause(2200);

    kill(p.pid(), SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return readFile(".tarv/private/state") == std::string("\0\0\x20", 3); }, 20000));
    // Asked for a replacement that has not even started: the old server still answers.
    EXPECT_EQ(httpGet(h.port, "/").body, "probe " + (*r)["pid"] + "\n") << p.err();
    EXPECT_TRUE(p.running()) << p.err();
    Handoff h2(628);
    Process& next = generation(h2, "7", "next.txt");
    auto fresh = readReport("next.txt");
    ASSERT_TRUE(fresh) << next.err();
    EXPECT_EQ(p.waitExit(30000), 3) << p.err();
    double term = signalTime(homePath("probe.txt.signals"), "TERM");
    // The probe reports its start a moment after vek-exec started it.
    EXPECT_GE(term - std::stod((*fresh)["started"]), 1.0) << "not before the replacement was ready";
    EXPECT_EQ(readFile(".tarv/private/state"), std::string(3, '\0')) << "the next holder of id 2 starts neutral";
    std::vector<std::string> lines = p.errLines();
    ASSERT_EQ(lines.size(), 4u) << p.err();
    EXPECT_EQ(lines[0], "vek-exec: SIGHUP: starting a replacement for instance 2");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("vek-exec: replacement \\(pid " + std::to_string(next.pid()) +
                                                      "\\) ready after [0-9]+\\.[0-9] s")))
        << lines[1];
    EXPECT_EQ(lines[2], "vek-exec: old server (pid " + (*r)["pid"] + ") asked to stop with SIGTERM");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("vek-exec: old server ended after [0-9]+\\.[0-9] s")))
        << lines[3];
    EXPECT_EQ(next.errLines(), std::vector<std::string>{"vek-exec: replacing instance 2 (pid " +
                                                        std::to_string(p.pid()) + ")"});
    EXPECT_EQ(httpGet(h2.port, "/").body, "probe " + (*fresh)["pid"] + "\n");
}

// vek passes SIGHUP to every live instance, one still reading its hand-off
// too. A recycle request asks for a server that starts after it: the one this
// vek-exec is about to start does, so no second recycle follows (and the
// generation that was serving when the request came holds it).
TEST_F(VekExecTest, ARecycleRequestBeforeTheServerStartsIsMetByThatStart) {
    Handoff h(628, true);
    RunOptions o = withArgs({"--id", "0", "--ready-after", "0.2", "--", "/usr/bin/python3", probeScript(), "--report",
                             "probe.txt", "--fd={http}"});
    o.program = execBinary();
    o.cwd = home();
    o.env.push_back({"HTTP_HANDLE", h.env()});
    Process& p = start(o);
    // SIGHUP is blocked before the hand-off is read, so it waits as pending
    // (kill() has queued it once it returns) until the record comes.
    ASSERT_TRUE(waitUntil([&] { return blocksSignal(p.pid(), SIGHUP); }, 20000)) << p.err();
    double asked = nowSeconds();
    kill(p.pid(), SIGHUP);
    h.send();
    auto r = readReport("probe.txt");
    ASSERT_TRUE(r) << p.err();
    EXPECT_GT(std::stod((*r)["started"]), asked) << "the server serving started after the request";
    EXPECT_EQ(httpGet(h.port, "/").body, "probe " + (*r)["pid"] + "\n");
    // Past its ready time (0.2 s from its start, which was before its report),
    // and three turns of vek-exec's loop after it (each signal passed on once
    // the server has the one before): one notes the server ready, the next
    // would begin a recycle for a request kept from before the start, and the
    // third comes after that.
    pause(200);
    for (int turn = 0; turn < 3; ++turn)
        ASSERT_TRUE(passedOn(p.pid(), SIGUSR1, "USR1", homePath("probe.txt.signals"))) << p.err();
    EXPECT_TRUE(p.running());
    EXPECT_NE(readFile(".tarv/private/state").value_or(""), std::string(1, '\x20')) << "no replacement asked for";
    EXPECT_EQ(p.errLines(), std::vector<std::string>{"vek-exec: a recycle request came before the server started; "
                                                     "the server starting now meets it"});
}

// Under vek: what each recycling option changes in the old server's end.
TEST_F(VekExecTest, RecyclingOptionsShapeTheOldServersEnd) {
    struct Row {
        const char* name;
        std::vector<std::string> execOptions;
        std::vector<std::string> probeArgs;
        int trigger;
        const char* stopSignal; // what the old server logs
        double minDelay;        // from the replacement's start to that signal
    };
    // The most that delay may be: for READY=1 it shows that the word, not the
    // 30 s of --ready-after, made the replacement ready; loose enough for a
    // machine that runs many tests on each core.
    const double maxDelay = 20;
    std::vector<Row> rows = {
        {"ready after the time given", {"--ready-after", "2.5"}, {}, SIGHUP, "TERM", 2.3},
        {"ready when the replacement says READY=1", {"--ready-after", "30"}, {"--notify-after", "300"},
         SIGHUP, "TERM", 0.2},
        {"the stop signal asked for", {"--ready-after", "0.2", "--stop-signal", "SIGQUIT"}, {}, SIGHUP, "QUIT", 0},
        {"another recycle signal", {"--ready-after", "0.2", "--recycle-on=USR1"}, {}, SIGUSR1, "TERM", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int port = freePort();
        immediateRecycling(port);
        std::vector<std::string> opts = {"--id", "$INSTANCE_ID"};
        opts.insert(opts.end(), row.execOptions.begin(), row.execOptions.end());
        std::vector<std::string> probe = {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}"};
        probe.insert(probe.end(), row.probeArgs.begin(), row.probeArgs.end());
        std::filesystem::remove_all(homePath("reports"));
        writeProgArgs(execCommand(opts, probe));
        Process& vek = startVek();
        pid_t old = instancePid(vek, 0);
        ASSERT_TRUE(readReport("reports/0.txt")) << vek.out() << vek.err();
        // A request before the first server is ready is held until it is: the
        // trigger need not wait for that.
        if (row.trigger != SIGHUP) {
            // Not the recycle signal now: passed on to the server like any other.
            kill(old, SIGHUP);
            ASSERT_TRUE(waitForSignal(homePath("reports/0.txt.signals"), "HUP")) << vek.err();
        }
        kill(old, row.trigger);
        auto fresh = readReport("reports/1.txt");
        ASSERT_TRUE(fresh) << vek.out() << vek.err();
        ASSERT_TRUE(vek.waitOutLine("Instance 0 exited", 20000)) << vek.out() << vek.err();
        double started = std::stod((*fresh)["started"]);
        double stopped = signalTime(homePath("reports/0.txt.signals"), row.stopSignal);
        EXPECT_GE(stopped - started, row.minDelay);
        EXPECT_LE(stopped - started, maxDelay);
        EXPECT_TRUE(vek.running());
        EXPECT_EQ(httpGet(port, "/").body, "probe " + (*fresh)["pid"] + "\n");
        pid_t replacement = instancePid(vek, 1);
        EXPECT_EQ(childrenOf(vek.pid()), std::vector<pid_t>{replacement}) << "one instance left";
        EXPECT_EQ(childrenOf(replacement).size(), 1u) << "one server left";
        killAll();
    }
}

TEST_F(VekExecTest, AnOldServerThatWillNotStopIsKilledWithItsProcessGroup) {
    immediateRecycling(freePort());
    writeProgArgs(execCommand({"--id", "$INSTANCE_ID", "--ready-after", "0.2", "--stop-timeout", "1"},
                              {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}", "--ignore-term",
                               "--worker"}));
    Process& vek = startVek();
    pid_t old = instancePid(vek, 0);
    auto first = readReport("reports/0.txt");
    ASSERT_TRUE(first) << vek.err();
    pid_t server = (pid_t)std::stol((*first)["pid"]);
    EXPECT_EQ((*first)["pgid"], (*first)["pid"]) << "the server leads a process group of its own";
    std::vector<pid_t> group;
    ASSERT_TRUE(waitUntil([&] { return childrenOf(server).size() == 1; }, 10000));
    pid_t worker = childrenOf(server)[0];
    // Ready or not yet (then the request is held until it is).
    kill(old, SIGHUP);
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited", 20000)) << vek.out() << vek.err();
    double term = signalTime(homePath("reports/0.txt.signals"), "TERM");
    EXPECT_GT(term, 0);
    EXPECT_GE(nowSeconds() - term, 0.9) << "a second of grace first";
    EXPECT_FALSE(pidAlive(server));
    EXPECT_TRUE(waitUntil([&] { return !pidAlive(worker); }, 5000)) << "the worker went with it";
    EXPECT_NE(vek.err().find("vek-exec: the old server did not stop within 1 seconds; killing its process group"),
              std::string::npos);
    EXPECT_TRUE(vek.running());
}

// A server ready from its start (--ready-after 0) that ends by itself on
// request: --exit-map gives the codes it names their meaning for vek.
TEST_F(VekExecTest, ExitMapDecidesWhatTheServersOwnExitMeansToVek) {
    struct Row {
        const char* name;
        std::string map;
        int serverExit;
        int execExit; // what the test's own run sees
        std::string vekSays; // vek's line on instance 0's end
        bool replacement;
    };
    std::vector<Row> rows = {
        {"an unmapped 0 is a server's end: started again", "", 0, 2,
         "Instance 0 ended with exit code 2: vek waits for the next connection", false},
        {"0 mapped to 0 stops vek in order", "0=0", 0, 0, "Instance 0 ended with exit code 0: vek stops with code 0",
         false},
        {"0 mapped to 5 lets vek go on", "0=5", 0, 5,
         "Instance 0 ended with exit code 5: vek waits for the next connection", false},
        {"a code the map does not name: started again", "0=5", 9, 2,
         "Instance 0 ended with exit code 2: vek waits for the next connection", false},
        {"a code marked for recycling starts a replacement", "7=recycle,0=5", 7, 3,
         "Instance 0 ended with exit code 3: vek goes on; live instances: 1", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int port = freePort();
        // On demand, so that only a replacement asked for through the state byte starts.
        writeSettings("/config/http/port=" + std::to_string(port) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/recycle/pauseTime=0\n"
                      "/config/vek/foreground=1\n");
        std::vector<std::string> opts = {"--id", "$INSTANCE_ID", "--ready-after", "0"};
        if (!row.map.empty()) opts.push_back("--exit-map=" + row.map);
        std::filesystem::remove_all(homePath("reports"));
        writeProgArgs(execCommand(opts, {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}"}));
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid"));
        EXPECT_EQ(httpGet(port, "/").status, 200);
        ASSERT_TRUE(readReport("reports/0.txt"));
        httpGet(port, "/exit/" + std::to_string(row.serverExit));
        ASSERT_TRUE(vek.waitLines(Stream::Out, "Instance 0 ended with exit code ", 1, 20000)) << vek.out() << vek.err();
        EXPECT_EQ(lineStartingWith(vek.outLines(), "Instance 0 ended with exit code "), row.vekSays) << vek.out();
        // vek-exec ends only once a replacement has taken over, so vek has
        // started it by now if there is one.
        EXPECT_EQ(vek.countLines(Stream::Out, "id 1 for pid "), row.replacement ? 1 : 0) << vek.out();
        if (row.execExit == 0) {
            EXPECT_EQ(vek.waitExit(20000), 0) << vek.out();
        } else if (row.replacement) {
            auto fresh = readReport("reports/1.txt", 20000);
            ASSERT_TRUE(fresh) << vek.out() << vek.err();
            EXPECT_EQ(httpGet(port, "/").body, "probe " + (*fresh)["pid"] + "\n");
        } else {
            // On demand, and going on: the next client starts an instance again.
            EXPECT_EQ(httpGet(port, "/", 20000).status, 200) << vek.out() << vek.err();
            EXPECT_EQ(vek.countLines(Stream::Out, "id 0 for pid "), 2) << vek.out();
        }
        EXPECT_EQ(vek.running(), row.execExit != 0) << vek.out();
        killAll();

        // The exit code itself, seen without vek.
        Handoff h(628);
        std::vector<std::string> args = {"--id", "0", "--ready-after", "0"};
        if (!row.map.empty()) args.push_back("--exit-map=" + row.map);
        for (const std::string& a : {std::string("--"), std::string("/usr/bin/python3"), probeScript(),
                                     std::string("--report"), std::string("direct.txt"), std::string("--fd={http}")})
            args.push_back(a);
        RunOptions o = withArgs(args);
        o.program = execBinary();
        o.cwd = home();
        o.env.push_back({"HTTP_HANDLE", h.env()});
        std::filesystem::remove(homePath("direct.txt"));
        Process& p = start(o);
        ASSERT_TRUE(readReport("direct.txt"));
        httpGet(h.port, "/exit/" + std::to_string(row.serverExit));
        if (row.replacement) {
            // The test plays vek: the byte 32 asks, and it starts the replacement.
            ASSERT_TRUE(waitUntil([&] { return readFile(".tarv/private/state") == std::string(1, '\x20'); }, 10000));
            Handoff h2(628);
            RunOptions r = withArgs({"--id", "5", "--", "/usr/bin/python3", probeScript(), "--report",
                                     "direct5.txt", "--fd={http}"});
            r.program = execBinary();
            r.cwd = home();
            r.env.push_back({"HTTP_HANDLE", h2.env()});
            start(r);
        }
        EXPECT_EQ(p.waitExit(15000), row.execExit) << p.err();
        killAll();
    }
}

// A server's own end means what it means for a server, whatever its code:
// one that was ready and then ended (an uncaught exception ends Python with
// 1; the OOM killer's SIGKILL) is started again, also when it was itself a
// replacement; one that ended before it was ever ready (lighttpd's
// configuration error is 255) failed to start, and vek stops with 14 instead
// of starting it again and again. Each after one line of vek-exec's.
TEST_F(VekExecTest, AServersOwnEndMeansWhatItMeansForAServer) {
    const std::string again = "exit code 2, so that vek starts it again";
    const std::string failed = "before it was ready: a failed start; exit code 1, so that vek stops";
    struct Row {
        const char* name;
        std::vector<std::string> execOptions;
        bool recycledFirst; // the server that ends is a replacement that took over
        std::string release; // the probe's broken release; "" : it serves
        int code;            // how the serving server ends: GET /exit/N, or -1 for SIGKILL
        std::string execLine; // vek-exec's line, a pattern
        std::string vekLine;  // vek's line on that instance's end
    };
    std::vector<Row> rows = {
        {"ready, then 1", {"--id", "$INSTANCE_ID", "--ready-after", "0"}, false, "", 1,
         "the server ended by itself with code 1 after serving [0-9]+\\.[0-9] s; " + again,
         "Instance 0 ended with exit code 2: vek starts a replacement"},
        {"a replacement, ready, then 1", {"--id", "$INSTANCE_ID", "--ready-after", "0"}, true, "", 1,
         "the server ended by itself with code 1 after serving [0-9]+\\.[0-9] s; " + again,
         "Instance 1 ended with exit code 2: vek starts a replacement"},
        {"ready, then 0", {"--id", "$INSTANCE_ID", "--ready-after", "0"}, false, "", 0,
         "the server ended by itself with code 0 after serving [0-9]+\\.[0-9] s; " + again,
         "Instance 0 ended with exit code 2: vek starts a replacement"},
        {"ready, then killed", {"--ready-after", "0"}, false, "", -1,
         "the server ended by itself with code 137 after serving [0-9]+\\.[0-9] s; " + again,
         "Instance 0 ended with exit code 2: vek starts a replacement"},
        {"255 before it was ready", {}, false, "exit 0 255", 0,
         "the server ended with code 255 [0-9]+\\.[0-9] s after its start, " + failed,
         "Instance 0 ended with exit code 1: vek stops with code 14"},
        {"0 before it was ready", {"--id", "$INSTANCE_ID", "--ready", "notify"}, false, "exit 0 0", 0,
         "the server ended with code 0 [0-9]+\\.[0-9] s after its start, " + failed,
         "Instance 0 ended with exit code 1: vek stops with code 14"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int port = freePort();
        immediateRecycling(port);
        std::filesystem::remove_all(homePath("reports"));
        std::filesystem::remove(homePath("release"));
        writeProgArgs(execCommand(row.execOptions,
                                  {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}", "--release", "release"}));
        if (!row.release.empty()) writeFile("release", row.release);
        Process& vek = startVek();
        std::string id = "0";
        auto first = readReport("reports/0.txt");
        ASSERT_TRUE(first) << vek.out() << vek.err();
        if (row.recycledFirst) {
            kill(vek.pid(), SIGHUP);
            ASSERT_TRUE(vek.waitOutLine("Instance 0 exited", 20000)) << vek.out() << vek.err();
            id = "1";
        }
        auto r = readReport("reports/" + id + ".txt");
        ASSERT_TRUE(r) << vek.out() << vek.err();
        if (row.release.empty()) {
            if (row.code >= 0) httpGet(port, "/exit/" + std::to_string(row.code));
            else kill((pid_t)std::stol((*r)["pid"]), SIGKILL);
        }
        std::string ended = "Instance " + id + " ended with exit code ";
        ASSERT_TRUE(vek.waitLines(Stream::Out, ended, 1, 20000)) << vek.out() << vek.err();
        EXPECT_EQ(lineStartingWith(vek.outLines(), ended), row.vekLine) << vek.out();
        std::vector<std::string> own;
        for (const auto& l : vek.errLines())
            if (std::regex_match(l, std::regex("vek-exec: the server ended .*"))) own.push_back(l);
        ASSERT_EQ(own.size(), 1u) << vek.err();
        EXPECT_TRUE(std::regex_match(own[0], std::regex("vek-exec: " + row.execLine))) << own[0];
        if (row.vekLine.find("vek stops") != std::string::npos) {
            EXPECT_EQ(vek.waitExit(20000), 14) << vek.out();
            EXPECT_EQ(vek.countLines(Stream::Out, "Wrote 628 bytes to pipe"), 1) << "no relaunch\n" << vek.out();
        } else {
            // Started again (as instance 0, the lowest free id), and serving.
            auto fresh = nextReport("reports/0.txt", (*first)["pid"]);
            ASSERT_TRUE(fresh) << vek.out() << vek.err();
            EXPECT_EQ(httpGet(port, "/").body, "probe " + (*fresh)["pid"] + "\n");
            EXPECT_TRUE(vek.running());
        }
        killAll();
    }
}

// vek's back-off still holds a server that keeps ending by itself: each end
// is a "start again", and from the 4th quick one in a row vek waits before
// the next launch.
TEST_F(VekExecTest, VeksBackoffHoldsAServerThatKeepsEnding) {
    int port = freePort();
    immediateRecycling(port);
    writeProgArgs(execCommand({"--id", "$INSTANCE_ID", "--ready-after", "0"},
                              {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}", "--release", "release"}));
    writeFile("release", "exit 100 1\n");
    Process& vek = start(withArgs({"--restart-backoff", homeArg()}));
    ASSERT_TRUE(vek.waitOutLine("Waiting 1 s before the next launch: 4 instances in a row ended less than 10 s "
                                "after their launch",
                                30000))
        << vek.out() << vek.err();
    std::filesystem::remove(homePath("release"));
    std::vector<std::string> ends;
    for (const auto& l : vek.outLines())
        if (l.rfind("Instance 0 ended with exit code ", 0) == 0) ends.push_back(l);
    ASSERT_EQ(ends.size(), 4u) << vek.out();
    EXPECT_EQ(ends[3], "Instance 0 ended with exit code 2: vek starts a replacement in 1 s (back-off)");
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "vek-exec: the server ended by itself with code 1 after serving "),
              4)
        << vek.err();
    // The mended release, once the wait is over (or the one after it).
    HttpResult r = httpGet(port, "/", 30000);
    EXPECT_EQ(r.status, 200) << vek.out() << vek.err();
    EXPECT_TRUE(vek.running());
}

// A stop, vek's own (SIGTERM from vek to each instance) or one sent to
// vek-exec itself (SIGTERM, or SIGINT as Ctrl-C on a terminal it shares),
// reaches the server as its --stop-signal, never as SIGTERM when that is
// another (SIGTERM is the immediate stop of unicorn and php-fpm); a server that
// will not stop has its group ended after --stop-timeout, inside vek's grace.
TEST_F(VekExecTest, StopSignalsArePassedToTheServerAndAForcedEndTakesItAlong) {
    struct Row {
        const char* name;
        std::vector<std::string> execOptions;
        bool stubborn;  // the server ignores every stop signal
        bool toVek;     // the stop goes to vek, else to vek-exec
        int sig;
        const char* logged; // what the server logs
    };
    std::vector<Row> rows = {
        {"SIGTERM to vek-exec", {"--id", "$INSTANCE_ID"}, false, false, SIGTERM, "TERM"},
        {"SIGINT to vek-exec", {"--id", "$INSTANCE_ID", "--stop-signal", "SIGQUIT"}, false, false, SIGINT, "QUIT"},
        {"vek's stop", {"--id", "$INSTANCE_ID", "--stop-signal", "SIGQUIT"}, false, true, SIGTERM, "QUIT"},
        {"vek's stop without --id", {"--stop-signal", "SIGQUIT"}, false, true, SIGTERM, "QUIT"},
        {"vek's stop, a server that will not stop", {"--id", "$INSTANCE_ID", "--stop-signal", "SIGQUIT",
         "--stop-timeout", "1"}, true, true, SIGTERM, "QUIT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        immediateRecycling(freePort());
        std::filesystem::remove_all(homePath("reports"));
        // The worker ignores SIGTERM, as a careless one might: it must not outlive its server.
        std::vector<std::string> probe = {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}", "--worker"};
        if (row.stubborn) probe.push_back("--ignore-term");
        writeProgArgs(execCommand(row.execOptions, probe));
        Process& vek = startVek();
        pid_t instance = instancePid(vek, 0);
        auto r = readReport("reports/0.txt");
        ASSERT_TRUE(r);
        pid_t server = (pid_t)std::stol((*r)["pid"]);
        ASSERT_TRUE(waitUntil([&] { return childrenOf(server).size() == 1; }, 10000));
        pid_t worker = childrenOf(server)[0];
        kill(row.toVek ? vek.pid() : instance, row.sig);
        // The probe ends with 0 on it, and so vek-exec, and so vek (which is
        // stopping anyway when the stop was its own).
        EXPECT_EQ(vek.waitExit(20000), 0) << vek.out() << vek.err();
        std::string log = homePath("reports/0.txt.signals");
        EXPECT_GT(signalTime(log, row.logged), 0) << vek.err();
        if (std::string(row.logged) != "TERM") {
            EXPECT_EQ(signalTime(log, "TERM"), -1) << "SIGTERM reached the server";
        }
        EXPECT_TRUE(waitUntil([&] { return !pidAlive(worker); }, 5000)) << "the worker went with its server";
        EXPECT_EQ(vek.countLines(Stream::Out, "id 1 for pid "), 0) << "a stop, not a recycle\n" << vek.out();
        EXPECT_EQ(countLinesStartingWith(vek.errLines(), "vek-exec: the server did not stop within 1 seconds; "
                                                         "killing its process group"),
                  row.stubborn ? 1 : 0)
            << vek.err();
        if (row.stubborn) {
            EXPECT_GE(nowSeconds() - signalTime(log, row.logged), 0.9) << "a second of grace first";
        }
        EXPECT_EQ(vek.countLines(Stream::Out, "Ending instance"), 0) << "vek-exec ended within vek's grace";
        killAll();
    }
    {
        // A server that will not stop is ended with its group within the stop time-out,
        // before vek's own grace runs out.
        Handoff h(628);
        RunOptions o = withArgs({"--id", "0", "--stop-timeout", "1", "--", "/usr/bin/python3", probeScript(),
                                 "--report", "stubborn.txt", "--fd={http}", "--ignore-term", "--worker"});
        o.program = execBinary();
        o.cwd = home();
        o.env.push_back({"HTTP_HANDLE", h.env()});
        Process& p = start(o);
        auto r = readReport("stubborn.txt");
        ASSERT_TRUE(r) << p.err();
        pid_t server = (pid_t)std::stol((*r)["pid"]);
        ASSERT_TRUE(waitUntil([&] { return childrenOf(server).size() == 1; }, 10000));
        pid_t worker = childrenOf(server)[0];
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.waitExit(20000), 128 + SIGKILL) << p.err();
        EXPECT_GT(signalTime(homePath("stubborn.txt.signals"), "TERM"), 0);
        EXPECT_EQ(p.errLines(),
                  std::vector<std::string>{"vek-exec: the server did not stop within 1 seconds; killing its process group"});
        EXPECT_TRUE(waitUntil([&] { return !pidAlive(worker); }, 5000));
    }
    immediateRecycling(freePort());
    std::filesystem::remove_all(homePath("reports"));
    writeProgArgs(execCommand({"--id", "$INSTANCE_ID"}, {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}"}));
    Process& vek = startVek();
    pid_t instance = instancePid(vek, 0);
    auto r = readReport("reports/0.txt");
    ASSERT_TRUE(r);
    kill(instance, SIGKILL);
    pid_t server = (pid_t)std::stol((*r)["pid"]);
    EXPECT_TRUE(waitUntil([&] { return !pidAlive(server); }, 5000)) << "no server without its vek-exec";
}

// ---- Generations: a failed replacement, readiness, coalescing, the home tree --------------

// Clients on new connections, one after the other, for as long as it runs.
struct Load {
    // The counters are atomic and the two strings are guarded by lock. The thread is started in
    // the constructor's body, when all the fields it uses exist.
    std::atomic<bool> stop{false};
    std::atomic<long> requests{0}, failures{0};
    std::mutex lock;
    std::string lastBody, firstFailure;
    std::thread thread;
    explicit Load(int port) {
        thread = std::thread([this, port] {
            while (!stop) {
                // A request may take up to 10 s, so a server that is slow but answers counts as a
                // success, and end() can block for that long while the last request finishes.
                HttpResult r = httpGet(port, "/", 10000);
                ++requests;
                std::lock_guard<std::mutex> hold(lock);
                if (r.status == 200) {
                    lastBody = r.body;
                } else if (failures++ == 0) {
                    firstFailure = r.raw.empty() ? "no answer" : r.raw;
                }
            }
        });
    }
    std::string body() {
        std::lock_guard<std::mutex> hold(lock);
        return lastBody;
    }
    // Has to be called before firstFailure is read, as that is done without the lock. Calling it
    // again is harmless: joinable() is false by then. The destructor calls it too, so that a
    // failed ASSERT that leaves the test early does not destroy a running thread, which would end
    // the whole program.
    void end() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~Load() { end(); }
};

// A release that cannot start: the replacement ends, or never gets ready, while
// clients keep coming. The old server goes on, vek goes on, no request fails,
// the console says why, and the next request recycles as usual.
TEST_F(VekExecTest, AFailedReplacementLeavesTheOldServerServing) {
    struct Row {
        const char* name;
        std::vector<std::string> execOptions;
        std::string release;      // what the new release does ("" : its program is gone)
        std::string oldLine;      // what the old generation says
        std::string newLine;      // what the replacement says
        // How long the old server is watched after the failure: 20 s is past the
        // old generation's own bound on its replacement (the replacement's 2 s
        // and 10 s more), so that nothing of the failed recycle stops it later.
        int watchMillis;
    };
    std::vector<Row> rows = {
        {"it exits 1 half a second after the request", {}, "exit 500 1",
         "vek-exec: replacement ended with code 1 before it was ready; this server goes on",
         "vek-exec: the server ended with code 1 before it was ready; the old server goes on", 20000},
        {"it never sends READY=1", {"--ready", "notify:5"}, "hang",
         "vek-exec: the replacement was not ready within 5 seconds; this server goes on",
         "vek-exec: the server was not ready within 5 seconds; stopping it, and the old server goes on", 0},
        {"its program is gone", {}, "",
         "vek-exec: replacement ended with code 127 before it was ready; this server goes on", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int port = freePort();
        immediateRecycling(port);
        std::filesystem::remove_all(homePath("reports"));
        std::filesystem::remove(homePath("release"));
        std::string program = homePath("bin/server");
        writeFile("bin/server", "#!/bin/sh\nexec /usr/bin/python3 " + probeScript() + " \"$@\"\n");
        chmod(program.c_str(), 0755);
        std::string text = execBinary() + "\n--id\n$INSTANCE_ID\n";
        for (const auto& o : row.execOptions) text += o + "\n";
        text += "--\n" + program + "\n--report\nreports/$INSTANCE_ID.txt\n--fd={http}\n--notify-after\n100\n"
                "--release\nrelease\n";
        writeProgArgs(text);
        Process& vek = startVek();
        auto first = readReport("reports/0.txt");
        ASSERT_TRUE(first) << vek.out() << vek.err();
        std::string oldAnswer = "probe " + (*first)["pid"] + "\n";
        // Not waiting for the first server's READY=1: a request before it is held until then.
        Load load(port);
        ASSERT_TRUE(waitUntil([&] { return load.requests >= 3; }, 20000)) << load.firstFailure;

        if (row.release.empty()) std::filesystem::remove(program);
        else writeFile("release", row.release);
        kill(vek.pid(), SIGHUP);
        ASSERT_TRUE(vek.waitLines(Stream::Err, row.oldLine, 1, 20000)) << vek.out() << vek.err();
        if (!row.newLine.empty()) {
            EXPECT_EQ(countLinesStartingWith(vek.errLines(), row.newLine), 1) << vek.err();
        }
        ASSERT_TRUE(vek.waitOutLine("Instance 1 exited", 20000)) << vek.out();
        ASSERT_TRUE(vek.waitLines(Stream::Out, "Instance 1 ended with exit code ", 1)) << vek.out();
        EXPECT_EQ(lineStartingWith(vek.outLines(), "Instance 1 ended with exit code "),
                  "Instance 1 ended with exit code 75: vek goes on; live instances: 1") << vek.out();
        if (row.watchMillis > 0) pause(row.watchMillis);
        // Answers after the failure come from the old server.
        long answered = load.requests;
        EXPECT_EQ(httpGet(port, "/").body, oldAnswer);
        EXPECT_TRUE(waitUntil([&] { return load.requests >= answered + 2; }, 20000));
        EXPECT_EQ(load.body(), oldAnswer);
        EXPECT_EQ(readFile(".tarv/private/state").value_or("")[0], '\0') << "the request is cleared";
        EXPECT_EQ(signalTime(homePath("reports/0.txt.signals"), "TERM"), -1) << "the old server was asked to stop after the failed recycle";

        // The release mended: the same server recycles as it always did.
        std::filesystem::remove(homePath("release"));
        writeFile("bin/server", "#!/bin/sh\nexec /usr/bin/python3 " + probeScript() + " \"$@\"\n");
        chmod(program.c_str(), 0755);
        kill(vek.pid(), SIGHUP);
        ASSERT_TRUE(vek.waitOutLine("Instance 0 exited", 30000)) << vek.out() << vek.err();
        auto fresh = readReport("reports/1.txt");
        ASSERT_TRUE(fresh);
        EXPECT_GE(signalTime(homePath("reports/0.txt.signals"), "TERM"), std::stod((*fresh)["started"]))
            << "the old server served until the mended replacement had started";
        EXPECT_EQ(httpGet(port, "/").body, "probe " + (*fresh)["pid"] + "\n");
        load.end();
        EXPECT_EQ(load.failures, 0) << load.firstFailure;
        EXPECT_GT(load.requests, 20);
        EXPECT_TRUE(vek.running());
        killAll();
    }
}

// --ready notify waits for READY=1 however long the server takes; the timer
// of --ready after does not cut it short.
TEST_F(VekExecTest, NotifyReadinessWaitsForTheServersOwnWord) {
    int port = freePort();
    immediateRecycling(port);
    writeProgArgs(execCommand({"--id", "$INSTANCE_ID", "--ready", "notify"},
                              {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}", "--notify-after", "3500"}));
    Process& vek = startVek();
    ASSERT_TRUE(readReport("reports/0.txt")) << vek.err();
    // Before the first server's own READY=1: the request is held until it comes.
    kill(vek.pid(), SIGHUP);
    auto fresh = readReport("reports/1.txt", 30000);
    ASSERT_TRUE(fresh) << vek.err();
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited", 30000)) << vek.out() << vek.err();
    double wait = signalTime(homePath("reports/0.txt.signals"), "TERM") - std::stod((*fresh)["started"]);
    EXPECT_GE(wait, 3.3) << "stopped before the replacement said READY=1";
    EXPECT_EQ(httpGet(port, "/").body, "probe " + (*fresh)["pid"] + "\n");
}

// A burst of requests to recycle under load: they merge, never more than two
// servers run at once, one is left, and no request fails.
TEST_F(VekExecTest, AHundredRecycleRequestsInOneSecondMerge) {
    int port = freePort();
    immediateRecycling(port);
    writeProgArgs(execCommand({"--id", "$INSTANCE_ID", "--ready-after", "0.3"},
                              {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}"}));
    Process& vek = startVek();
    ASSERT_TRUE(readReport("reports/0.txt")) << vek.err();
    auto servers = [&] {
        size_t n = 0;
        for (pid_t instance : childrenOf(vek.pid())) n += childrenOf(instance).size();
        return n;
    };
    std::atomic<bool> sampling{true};
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
        while (sampling) {
            size_t n = servers();
            if (n > most) most = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Load load(port);
    for (int i = 0; i < 100; ++i) {
        kill(vek.pid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Settled: every recycle that began has ended, and one instance is left
    // that holds no request for later (the latest "replacing" line is its
    // own, so a request held since then is too); then no recycle begins for
    // two seconds.
    auto balanced = [&] {
        int began = 0, ended = 0, held = 0;
        for (const auto& l : vek.errLines()) {
            auto starts = [&](const char* prefix) { return l.compare(0, strlen(prefix), prefix) == 0; };
            if (starts("vek-exec: replacing instance ")) held = 0;
            if (starts("vek-exec: SIGHUP: starting a replacement for instance ") ||
                starts("vek-exec: a recycle request held until now: starting a replacement for instance "))
                ++began;
            if (starts("vek-exec: old server ended after ")) ++ended;
            if (starts("vek-exec: SIGHUP: this server is not ready yet; it is recycled once it is") ||
                starts("vek-exec: SIGHUP: the server it replaced is still stopping; it is recycled once that has ended"))
                ++held;
        }
        return began == ended && held == 0 && childrenOf(vek.pid()).size() == 1;
    };
    auto countLaunches = [&] { return vek.countLines(Stream::Out, "Wrote 628 bytes to pipe"); };
    bool settled = waitUntil(
        [&] {
            if (!balanced()) return false;
            int launches = countLaunches();
            pause(2000);
            return balanced() && countLaunches() == launches;
        },
        90000);
    int launches = countLaunches();
    load.end();
    sampling = false;
    sampler.join();
    EXPECT_TRUE(settled) << vek.out() << vek.err();
    EXPECT_LE(most.load(), 2u);
    EXPECT_EQ(servers(), 1u);
    EXPECT_EQ(load.failures, 0) << load.firstFailure;
    EXPECT_GE(launches, 2) << "the burst recycled at all";
    EXPECT_TRUE(vek.running());
}

// A burst of recycle requests, 20 SIGHUPs to vek 50 ms apart, while
// replacements come and go. vek passes each to every live instance, also to
// one it launched a moment before, whose vek-exec has not started yet (here
// behind a launcher script that takes a moment, as one that sets up the
// environment does; bash keeps the signals vek blocked, where dash would
// clear them). No launch may die of it (129), no recycle may wait in vain
// for a replacement, and the server left serving runs the release of the
// last request.
TEST_F(VekExecTest, ABurstOfRecycleRequestsKillsNoReplacementAndEndsOnTheLastRelease) {
    int port = freePort();
    immediateRecycling(port);
    writeFile("bin/launcher", "#!/bin/bash\nsleep 0.1\nexec \"$@\"\n");
    chmod(homePath("bin/launcher").c_str(), 0755);
    writeFile("version", "0\n");
    writeProgArgs(homePath("bin/launcher") + "\n" +
                  execCommand({"--id", "$INSTANCE_ID", "--ready-after", "0.3"},
                              {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}", "--version-file", "version"}));
    Process& vek = startVek();
    ASSERT_TRUE(readReport("reports/0.txt")) << vek.out() << vek.err();
    const int requests = 20;
    for (int i = 1; i <= requests; ++i) {
        writeFile("version", std::to_string(i) + "\n");
        kill(vek.pid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The version of the server that answers, from its report.
    auto servingVersion = [&]() -> std::string {
        auto report = reportOfServer(servingPid(port));
        return report ? (*report)["version"] : "";
    };
    // Settled: one instance left, serving the last release, and no launch for two seconds.
    auto launches = [&] { return vek.countLines(Stream::Out, "Wrote 628 bytes to pipe"); };
    bool settled = waitUntil(
        [&] {
            if (childrenOf(vek.pid()).size() != 1 || servingVersion() != std::to_string(requests)) return false;
            int before = launches();
            pause(2000);
            return launches() == before && childrenOf(vek.pid()).size() == 1;
        },
        90000);
    EXPECT_TRUE(settled) << "serving version " << servingVersion() << "\n" << vek.out() << vek.err();
    // Every instance that ended was recycled: none died of a SIGHUP, none failed.
    for (const auto& l : vek.outLines()) {
        if (l.rfind("Instance ", 0) != 0 || l.find(" ended with exit code ") == std::string::npos) continue;
        EXPECT_NE(l.find(" ended with exit code 3: "), std::string::npos) << l;
    }
    EXPECT_EQ(vek.err().find("no replacement started within"), std::string::npos) << vek.err();
    EXPECT_GE(launches(), 3) << "the burst recycled at all";
    EXPECT_TRUE(vek.running());
}

// A request that comes while a recycle is failing is carried out after it:
// the operator mends the release and asks again before the broken replacement
// has given up. The old generation, which goes on after the failure, recycles
// once more, and the mended release takes over.
TEST_F(VekExecTest, ARequestDuringAFailingRecycleIsCarriedOutAfterIt) {
    int port = freePort();
    immediateRecycling(port);
    writeProgArgs(execCommand({"--id", "$INSTANCE_ID", "--ready", "notify:2"},
                              {"--report", "reports/$INSTANCE_ID.txt", "--fd={http}", "--notify-after", "0",
                               "--release", "release"}));
    Process& vek = startVek();
    auto first = readReport("reports/0.txt");
    ASSERT_TRUE(first) << vek.out() << vek.err();
    writeFile("release", "hang\n");
    kill(vek.pid(), SIGHUP);
    // The broken replacement has read its release: mended, and asked again.
    auto broken = readReport("reports/1.txt");
    ASSERT_TRUE(broken) << vek.out() << vek.err();
    ASSERT_EQ((*broken)["release"], "hang");
    std::filesystem::remove(homePath("release"));
    kill(vek.pid(), SIGHUP);
    const std::string failure = "vek-exec: the replacement was not ready within 2 seconds; this server goes on";
    ASSERT_TRUE(vek.waitErrLine(failure, 20000)) << vek.err();
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited", 30000)) << vek.out() << vek.err();
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "vek-exec: SIGHUP: a recycle is under way; the request is held "
                                                     "until it has ended"),
              1)
        << vek.err();
    // (The first request may have been held too, until the first server was ready.)
    EXPECT_EQ(countLinesStartingWith(linesAfter(vek.errLines(), failure),
                                     "vek-exec: a recycle request held until now: starting a replacement for instance 0"),
              1)
        << vek.err();
    std::string pid = servingPid(port);
    EXPECT_NE(pid, (*first)["pid"]);
    EXPECT_NE(pid, (*broken)["pid"]);
    auto mended = reportOfServer(pid);
    ASSERT_TRUE(mended) << pid;
    EXPECT_EQ((*mended)["release"], "none");
    EXPECT_TRUE(vek.running());
}

// Under a root vek over a home tree that another user owns: what that user
// plants in the tree, and readiness forged by anyone this vek did not start,
// change nothing.
TEST_F(VekExecTest, TheHomeTreesOwnerAndStrangersCannotSteerARecycle) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run vek over another user's tree";
    const uid_t owner = 65534, stranger = 4242;
    std::string outside = root() + "/outside";
    std::filesystem::create_directories(outside + "/dir");
    { std::ofstream(outside + "/secret") << "root's own"; }
    chmod((outside + "/secret").c_str(), 0600);
    auto plant = [&](const std::string& rel, const std::string& target) {
        std::string at = homePath(rel);
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        std::filesystem::create_symlink(target, at);
        ASSERT_EQ(0, lchown(at.c_str(), owner, owner));
    };
    // An instance's vek-exec waits while the file hold exists (30 s at most),
    // so that the forgers below meet the old generation's channel open before
    // the replacement claims it.
    writeFile("bin/late", "#!/bin/sh\nn=0\nwhile [ -e '" + homePath("hold") +
                              "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\nexec \"$@\"\n");
    chmod(homePath("bin/late").c_str(), 0755);
    auto configure = [&](const std::string& ready) {
        immediateRecycling(freePort());
        writeProgArgs(homePath("bin/late") + "\n" + execBinary() + "\n--id\n$INSTANCE_ID\n--ready\n" + ready +
                      "\n--\n/usr/bin/python3\n" + probeScript() + "\n--report\nreports/$INSTANCE_ID.txt\n--fd={http}\n");
    };

    // The whole tree is the other user's, as an application's home is.
    auto handTreeOver = [&] {
        for (const auto& e : std::filesystem::recursive_directory_iterator(home()))
            if (lchown(e.path().c_str(), owner, owner) != 0) ADD_FAILURE() << e.path();
        ASSERT_EQ(0, chown(home().c_str(), owner, owner));
    };

    // 1. The state file is a link to a file of root's: never written through.
    // (Planted once vek runs: vek removes a state file left from before it.)
    configure("after:0.3");
    handTreeOver();
    {
        Process& vek = startVek();
        ASSERT_TRUE(readReport("reports/0.txt", 15000)) << vek.out() << vek.err();
        plant(".tarv/private/state", outside + "/secret");
        // Ready or not yet (then the request is held until it is).
        kill(vek.pid(), SIGHUP);
        EXPECT_TRUE(vek.waitLines(Stream::Err, "vek-exec: cannot write the state byte in " + home() +
                                                   "/.tarv/private/state: Permission denied; the server goes on",
                                  1, 10000))
            << vek.err();
        EXPECT_TRUE(vek.running());
        killAll();
    }
    EXPECT_EQ(readFile("../outside/secret"), std::string("root's own"));
    std::filesystem::remove(homePath(".tarv/private/state"));
    // So that the report awaited below is the next vek's.
    std::filesystem::remove(homePath("reports/0.txt"));

    // 2. Forged readiness from the tree's owner, from another user, and from a
    // process of root that this vek did not start; and the directory where
    // older versions kept their ready files, planted as a link.
    plant(".tarv/private/vek-exec", outside + "/dir");
    configure("after:3");
    handTreeOver();
    Process& vek = startVek();
    ASSERT_TRUE(readReport("reports/0.txt", 15000)) << vek.out() << vek.err();
    writeFile("hold", "");
    std::string name = std::string(1, '\0') + "vek-exec/" + std::to_string(vek.pid()) + "/0/handover";
    // One forger: connects as soon as the channel is open, says "ready", and
    // ends once it is turned away (30 s at most). Its working directory is the
    // test's, so that the fixture ends one that is left.
    auto forge = [&](uid_t uid, bool grandchild) -> pid_t {
        pid_t pid = fork();
        if (pid != 0) return pid;
        if (grandchild && fork() != 0) _exit(0);
        if (chdir(root().c_str()) != 0) _exit(2);
        if (uid != 0 && setuid(uid) != 0) _exit(2);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size());
        for (int i = 0; i < 15000; ++i) {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            if (connect(fd, (sockaddr*)&a, len) == 0) {
                if (send(fd, "ready", 5, MSG_NOSIGNAL) != 5) {
                }
                timeval bound = {30, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                char b;
                while (recv(fd, &b, 1, 0) > 0) {
                }
                _exit(0);
            }
            close(fd);
            usleep(2000);
        }
        _exit(1);
    };
    std::vector<pid_t> forgers = {forge(owner, false), forge(stranger, false), forge(0, true)};
    // Ready or not yet (then the request is held until it is).
    kill(vek.pid(), SIGHUP);
    EXPECT_TRUE(vek.waitLines(Stream::Err, "vek-exec: refused a hand-over connection from ", 3, 30000)) << vek.out() << vek.err();
    std::filesystem::remove(homePath("hold"));
    for (pid_t f : forgers) waitpid(f, nullptr, 0);
    auto fresh = readReport("reports/1.txt", 30000);
    ASSERT_TRUE(fresh) << vek.err();
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited", 30000)) << vek.out() << vek.err();
    double wait = signalTime(homePath("reports/0.txt.signals"), "TERM") - std::stod((*fresh)["started"]);
    EXPECT_GE(wait, 2.7) << "the old server stopped before its replacement was ready";
    for (uid_t uid : {owner, stranger, (uid_t)0})
        EXPECT_NE(vek.err().find("(uid " + std::to_string(uid) + "), which is no instance of this vek"),
                  std::string::npos)
            << uid << "\n" << vek.err();
    EXPECT_TRUE(std::filesystem::is_empty(outside + "/dir"));
    EXPECT_TRUE(vek.running());
}

// A typo or a missing program in immediate mode: vek stops with 14 after one
// clear line, instead of starting it again and again.
TEST_F(VekExecTest, ASetUpErrorStopsVekInsteadOfLooping) {
    struct Row {
        const char* name;
        std::string progArgs;
        std::string line;
    };
    std::vector<Row> rows = {
        {"an unknown option", execBinary() + "\n--bogus\n--\n/bin/true\n",
         "vek-exec: unknown option --bogus (see vek-exec --help)"},
        {"a missing program", execBinary() + "\n--id\n$INSTANCE_ID\n--\n/nonexistent/server\n",
         "vek-exec: /nonexistent/server: not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeSettings("/config/http/port=" + std::to_string(freePort()) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n/config/vek/foreground=1\n");
        writeProgArgs(row.progArgs);
        Process& vek = startVek();
        EXPECT_EQ(vek.waitExit(20000), 14) << vek.out() << vek.err();
        EXPECT_LE(countLinesStartingWith(vek.outLines(), "Wrote 628 bytes to pipe"), 2);
        EXPECT_EQ(countLinesStartingWith(vek.errLines(), row.line), 1) << vek.err();
        killAll();
    }
}

// ---- Windows ----------------------------------------------------------------------------

// vek-exec.exe under vek.exe, with winprobe.exe (tests/fixtures) as a server
// that knows nothing of vek.
class WindowsVekExecTest : public VekTest {
protected:
    std::string exe, probe;
    void SetUp() override {
        VekTest::SetUp();
        if (!isWine()) GTEST_SKIP() << "vek-exec.exe runs under Wine";
        // Both programs are looked for relative to vek's own binary. If its path has no slash,
        // npos + 1 wraps to 0 and the directory part is empty, which leaves plain relative names.
        std::string bin = vekBinary();
        exe = bin.substr(0, bin.find_last_of('/') + 1) + "vek-exec.exe";
        probe = bin.substr(0, bin.find_last_of('/') + 1) + "tests/winprobe.exe";
        if (access(exe.c_str(), F_OK) != 0 || access(probe.c_str(), F_OK) != 0)
            GTEST_SKIP() << "no " << exe << " or " << probe;
    }
    void settings(int port) {
        writeSettings("/config/http/port=" + std::to_string(port) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n"
                      "/config/vek/recycle/pauseTime=0\n/config/vek/foreground=1\n");
    }
    // progArgs.config: vek-exec.exe, its options, "--", winprobe.exe and its arguments.
    std::string probeCommand(const std::vector<std::string>& execOptions, const std::vector<std::string>& args) {
        // hostPath() is used for what vek.exe has to start, while access() in SetUp() gets the
        // paths as the test sees them.
        std::string text = hostPath(exe) + "\n";
        for (const auto& o : execOptions) text += o + "\n";
        text += "--\n" + hostPath(probe) + "\n";
        for (const auto& a : args) text += a + "\n";
        return text;
    }
    // Runs a second vek that asks the one serving this home to recycle and waits for the outcome.
    // The tests take 0 as a finished hand-over and 1 as a replacement that failed.
    int recycleNow() {
        Process& recycle = start(withArgs({"--recycle", "--wait", homeArg()}));
        int code = recycle.waitExit(scaled(40000));
        EXPECT_NE(code, kStillRunning) << recycle.out() << recycle.err();
        return code;
    }
};

TEST_F(WindowsVekExecTest, PassesTheSocketHandleAndTheMappedExitCode) {
    if (!isWine()) GTEST_SKIP() << "vek-exec.exe runs under Wine";
    std::string bin = vekBinary();
    std::string exe = bin.substr(0, bin.find_last_of('/') + 1) + "vek-exec.exe";
    if (access(exe.c_str(), F_OK) != 0) GTEST_SKIP() << "no " << exe;
    writeSettings("/config/http/port=" + std::to_string(freePort()) +
                  "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n"
                  "/config/vek/foreground=1\n");
    // cmd's own exit code is 0 after an echo; the map turns it into 5, which lets vek go on.
    writeProgArgs(hostPath(exe) + "\n--exit-map\n0=5\n--\ncmd.exe\n/c\necho\nsock={http}\n");
    Process& vek = startVek();
    // Two exits of instance 0 are awaited: the second can happen only if vek went on after the
    // first and started another instance. Unmapped, the 0 from cmd would have stopped vek at the
    // first.
    ASSERT_TRUE(vek.waitLines(Stream::Out, "Instance 0 exited", 2)) << vek.out() << vek.err();
    std::smatch m;
    std::string out = vek.out();
    // Digits after "sock=" show that the placeholder was replaced; left alone, it would read
    // "sock={http}".
    EXPECT_TRUE(std::regex_search(out, m, std::regex("sock=([0-9]+)"))) << out;
    EXPECT_EQ(out.find("vek-exec:"), std::string::npos) << out;
    EXPECT_TRUE(vek.running()) << "exit code 5, not 0";
}

// The same rule on Windows: a server vek-exec.exe cannot start stops vek.exe
// with 14 after one line, instead of a relaunch loop.
TEST_F(WindowsVekExecTest, ASetUpErrorStopsVekInsteadOfLooping) {
    if (!isWine()) GTEST_SKIP() << "vek-exec.exe runs under Wine";
    std::string bin = vekBinary();
    std::string exe = bin.substr(0, bin.find_last_of('/') + 1) + "vek-exec.exe";
    if (access(exe.c_str(), F_OK) != 0) GTEST_SKIP() << "no " << exe;
    struct Row {
        const char* name;
        std::string args;
        std::string line;
    };
    std::vector<Row> rows = {
        {"an unknown option", "--bogus\n--\ncmd.exe\n", "vek-exec: unknown option --bogus (see vek-exec --help)"},
        {"a missing program", "--\nC:\\no\\such\\server.exe\n", "vek-exec: C:\\no\\such\\server.exe: not found"},
        {"--listen-fds", "--listen-fds\n--\ncmd.exe\n",
         "vek-exec: --listen-fds is not available on Windows: there are no descriptor numbers to pass sockets on; "
         "use {http} in the arguments or in --env (the socket's handle), or --stdin"},
        {"--ready notify", "--id\n$INSTANCE_ID\n--ready\nnotify\n--\ncmd.exe\n",
         "vek-exec: --ready notify is not available on Windows: there is no NOTIFY_SOCKET; use --ready after:SECONDS"},
        {"--stop-signal", "--id\n$INSTANCE_ID\n--stop-signal\nSIGINT\n--\ncmd.exe\n",
         "vek-exec: --stop-signal is not available on Windows: the server is asked to stop with Ctrl-C on its "
         "console"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeSettings("/config/http/port=" + std::to_string(freePort()) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n"
                      "/config/vek/foreground=1\n");
        writeProgArgs(hostPath(exe) + "\n" + row.args);
        Process& vek = startVek();
        EXPECT_EQ(vek.waitExit(20000), 14) << vek.out() << vek.err();
        EXPECT_LE(countLinesStartingWith(vek.outLines(), "Wrote 628 bytes to pipe"), 2) << vek.out();
        EXPECT_EQ(countLinesStartingWith(vek.errLines(), row.line), 1) << vek.err();
        killAll();
    }
}

// vek --recycle reaches vek-exec.exe through vek's request event: the
// replacement is claimed over the hand-over pipe, the old server is asked
// with Ctrl-C once the new one is ready, and clients connecting all along
// are all answered. A broken release first: its vek-exec.exe ends with 75,
// the old server goes on, and the mended release then takes over.
TEST_F(WindowsVekExecTest, RecyclesOnVeksRequestAndAFailedReplacementLeavesTheOldServerServing) {
    int port = freePort();
    settings(port);
    writeProgArgs(probeCommand({"--id", "$INSTANCE_ID", "--ready", "after:1"}, {"--socket={http}", "--release=release"}));
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitFor("winprobe ", Stream::Out)) << vek.out() << vek.err();
    HttpResult first = httpGet(port, "/");
    ASSERT_EQ(first.status, 200) << vek.out() << vek.err();
    std::string oldPid = first.body.substr(6, first.body.size() - 7);
    // Its ready time (1 s from its start): a request before it would be held.
    pause(1500);
    Load load(port);

    writeFile("release", "exit 300 1\n");
    EXPECT_EQ(recycleNow(), 1);
    ASSERT_TRUE(vek.waitLines(Stream::Err, "vek-exec: replacement ended with code 1 before it was ready; "
                              "this server goes on", 1)) << vek.err();
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "vek-exec: the server ended with code 1 before it was ready; "
                                                     "the old server goes on"), 1) << vek.err();
    ASSERT_TRUE(vek.waitOutLine("Instance 1 exited")) << vek.out();
    ASSERT_TRUE(vek.waitLines(Stream::Out, "Instance 1 ended with exit code ", 1)) << vek.out();
    EXPECT_EQ(lineStartingWith(vek.outLines(), "Instance 1 ended with exit code "),
              "Instance 1 ended with exit code 75: vek goes on; live instances: 1") << vek.out();
    // Answers after the failure come from the old server.
    EXPECT_EQ(httpGet(port, "/").body, first.body);
    EXPECT_EQ(readFile(".tarv/private/state").value_or("")[0], '\0') << "the request is cleared";

    std::filesystem::remove(home() + "/release");
    EXPECT_EQ(recycleNow(), 0);
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out() << vek.err();
    // A few clients after the old server's end, all answered.
    long before = load.requests;
    EXPECT_TRUE(waitUntil([&] { return load.requests >= before + 3; }, scaled(20000)));
    load.end();
    EXPECT_EQ(load.failures, 0) << load.firstFailure;
    EXPECT_GT(load.requests, 5);
    HttpResult fresh = httpGet(port, "/");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_NE(fresh.body, first.body);
    std::vector<std::string> err = vek.errLines();
    EXPECT_EQ(countLinesStartingWith(err, "vek-exec: recycle request: starting a replacement for instance 0"), 2)
        << vek.err();
    EXPECT_EQ(countLinesStartingWith(err, "vek-exec: replacing instance 0 (pid "), 2) << vek.err();
    EXPECT_EQ(countLinesStartingWith(err, "vek-exec: replacement (pid "), 1) << vek.err();
    EXPECT_EQ(countLinesStartingWith(err, "vek-exec: old server (pid " + oldPid + ") asked to stop with Ctrl-C"), 1)
        << vek.err();
    EXPECT_EQ(countLinesStartingWith(err, "vek-exec: old server ended after "), 1) << vek.err();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "winprobe " + oldPid + " stopping"), 1) << "the Ctrl-C reached it";
    EXPECT_TRUE(vek.running());
}

// vek's own stop reaches the server through vek-exec.exe: vek asks vek-exec
// with Ctrl-C on its console, vek-exec passes Ctrl-C on to the server's, and a
// server that will not stop has its job ended after --stop-timeout, inside
// vek's grace. The instances have consoles of their own (foreground 0), so
// their lines are in the output files.
TEST_F(WindowsVekExecTest, VeksStopReachesTheServerAsCtrlCAndOneThatIgnoresItIsEnded) {
    struct Row {
        const char* name;
        std::vector<std::string> probeArgs;
        const char* line; // in logs/stdout.log or logs/stderr.log
    };
    // The rows are told apart below by the number of probe arguments: one for the server that
    // stops, two for the one that ignores Ctrl-C.
    for (const Row& row : std::vector<Row>{
             {"a server that stops on Ctrl-C", {"--socket={http}"}, "winprobe "},
             {"a server that ignores it", {"--socket={http}", "--ignore-ctrl-c"},
              "vek-exec: the server did not stop within 2 seconds; killing its job"}}) {
        SCOPED_TRACE(row.name);
        int port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n"
                      "/config/vek/foreground=0\n/config/vek/loggingLevel=500\n");
        writeProgArgs(probeCommand({"--stop-timeout", "2"}, row.probeArgs));
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote 628 bytes to pipe")) << vek.out();
        HttpResult r = httpGet(port, "/");
        ASSERT_EQ(r.status, 200) << vek.out();
        std::string pid = r.body.substr(6, r.body.size() - 7);

        // The command gives up by itself after 40 s; the test waits a little longer, so that a
        // slow stop shows up as the command's own exit code and output.
        Process& stop = start(withArgs({"--stop", "--wait=40", homeArg()}));
        EXPECT_EQ(stop.waitExit(scaled(45000)), 0) << stop.out() << stop.err() << vek.out();
        EXPECT_EQ(vek.waitExit(scaled(5000)), 0) << vek.out();
        EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
        // vek would have to end an instance by force if it outlasted the grace. The 2 s of
        // --stop-timeout let vek-exec finish first, even when the server ignores Ctrl-C.
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Ending instance"), 0) << "vek-exec ended in time";
        std::string output = readFile("logs/stdout.log").value_or("") + readFile("logs/stderr.log").value_or("");
        std::vector<std::string> lines = splitLines(output);
        if (row.probeArgs.size() == 1)
            EXPECT_EQ(countLinesStartingWith(lines, "winprobe " + pid + " stopping"), 1) << output;
        else
            EXPECT_EQ(countLinesStartingWith(lines, "winprobe " + pid + " ignores Ctrl-C"), 1) << output;
        // A server that stops prints two lines that start with "winprobe ", one of them on
        // stopping. In the other row the one line expected is vek-exec's about the time-out.
        EXPECT_EQ(countLinesStartingWith(lines, row.line), row.probeArgs.size() == 1 ? 2 : 1) << output;
        EXPECT_FALSE(isListening(port)) << "nothing serves after the stop";
        killAll();
    }
}

// On Windows too a server's own end means what it means for a server: one
// that was ready and then ended is started again (vek-exec.exe exits 2); one
// that ended before it was ever ready failed to start, and vek stops with 14
// instead of starting it again and again.
TEST_F(WindowsVekExecTest, AServersOwnEndMeansWhatItMeansForAServer) {
    struct Row {
        const char* name;
        const char* ready;
        std::string release; // "" : it serves, and ends with 1 on GET /exit/1
        std::string execLine; // the start of vek-exec's line
        std::string vekLine;
    };
    std::vector<Row> rows = {
        {"ready, then 1", "after:0", "", "vek-exec: the server ended by itself with code 1 after serving ",
         "Instance 0 ended with exit code 2: vek starts a replacement"},
        {"255 before it was ready", "after:30", "exit 0 255", "vek-exec: the server ended with code 255 ",
         "Instance 0 ended with exit code 1: vek stops with code 14"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int port = freePort();
        settings(port);
        std::filesystem::remove(home() + "/release");
        if (!row.release.empty()) writeFile("release", row.release + "\n");
        writeProgArgs(probeCommand({"--id", "$INSTANCE_ID", "--ready", row.ready}, {"--socket={http}", "--release=release"}));
        Process& vek = startVek();
        std::string first;
        if (row.release.empty()) {
            ASSERT_TRUE(vek.waitFor(" serving", Stream::Out)) << vek.out() << vek.err();
            HttpResult r = httpGet(port, "/");
            ASSERT_EQ(r.status, 200) << vek.out() << vek.err();
            first = r.body;
            httpGet(port, "/exit/1");
        }
        ASSERT_TRUE(vek.waitLines(Stream::Out, "Instance 0 ended with exit code ", 1, scaled(30000))) << vek.out();
        EXPECT_EQ(lineStartingWith(vek.outLines(), "Instance 0 ended with exit code "), row.vekLine) << vek.out();
        EXPECT_EQ(countLinesStartingWith(vek.errLines(), "vek-exec: the server ended "), 1) << vek.err();
        EXPECT_EQ(countLinesStartingWith(vek.errLines(), row.execLine), 1) << vek.err();
        if (row.release.empty()) {
            // Started again, and serving.
            ASSERT_TRUE(vek.waitLines(Stream::Out, "id 0 for pid ", 2)) << vek.out();
            HttpResult again = httpGet(port, "/", scaled(30000));
            EXPECT_EQ(again.status, 200) << vek.out();
            EXPECT_NE(again.body, first);
            EXPECT_TRUE(vek.running());
        } else {
            EXPECT_EQ(vek.waitExit(scaled(20000)), 14) << vek.out() << vek.err();
            EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Wrote 628 bytes to pipe"), 1) << vek.out();
        }
        killAll();
    }
}

// A request that comes while a recycle is failing is carried out after it
// (Windows: through vek's request event): the release is mended and vek
// --recycle asked again before the broken replacement has ended. The old
// server goes on after the failure, recycles once more, and the mended
// release takes over.
TEST_F(WindowsVekExecTest, ARequestDuringAFailingRecycleIsCarriedOutAfterIt) {
    int port = freePort();
    settings(port);
    writeProgArgs(probeCommand({"--id", "$INSTANCE_ID", "--ready", "after:6"}, {"--socket={http}", "--release=release"}));
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitFor(" serving", Stream::Out)) << vek.out() << vek.err();
    HttpResult first = httpGet(port, "/");
    ASSERT_EQ(first.status, 200) << vek.out() << vek.err();
    auto ask = [&] {
        Process& recycle = start(withArgs({"--recycle", homeArg()}));
        EXPECT_EQ(recycle.waitExit(scaled(20000)), 0) << recycle.out() << recycle.err();
    };
    // Ends 3 s after its start, well before its ready time.
    writeFile("release", "exit 3000 1\n");
    // Held until the first server is ready (6 s from its start), then begun.
    ask();
    ASSERT_TRUE(vek.waitFor(" broken release", Stream::Out, scaled(30000))) << vek.out() << vek.err();
    std::filesystem::remove(home() + "/release");
    ask();
    const std::string failure = "vek-exec: replacement ended with code 1 before it was ready; this server goes on";
    ASSERT_TRUE(vek.waitLines(Stream::Err, failure, 1, scaled(30000))) << vek.err();
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited", scaled(30000))) << vek.out() << vek.err();
    std::vector<std::string> err = vek.errLines();
    EXPECT_EQ(countLinesStartingWith(err, "vek-exec: recycle request: a recycle is under way; the request is held "
                                          "until it has ended"),
              1)
        << vek.err();
    EXPECT_EQ(countLinesStartingWith(linesAfter(err, failure),
                                     "vek-exec: a recycle request held until now: starting a replacement for instance 0"),
              1)
        << vek.err();
    HttpResult fresh = httpGet(port, "/");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_NE(fresh.body, first.body);
    EXPECT_TRUE(vek.running());
}

// --stdin: the HTTP socket is the server's standard input, and its output
// still reaches vek's.
TEST_F(WindowsVekExecTest, TheStdinFormServes) {
    int port = freePort();
    settings(port);
    writeProgArgs(probeCommand({"--stdin"}, {"--stdin"}));
    Process& vek = startVek();
    // Standard input is taken by the socket, so this line on vek's console shows that the server's
    // output was left connected.
    ASSERT_TRUE(vek.waitFor("winprobe ", Stream::Out)) << vek.out() << vek.err();
    HttpResult r = httpGet(port, "/");
    EXPECT_EQ(r.status, 200) << vek.out() << vek.err();
    EXPECT_EQ(r.body.compare(0, 6, "probe "), 0) << r.raw;
    // vek-exec has nothing to say when all goes well, so a line of its own here would mean an
    // error.
    EXPECT_EQ(vek.err().find("vek-exec:"), std::string::npos) << vek.err();
}

}  // namespace
