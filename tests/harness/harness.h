// End-to-end harness: runs the real supervisor binary (natively, or vek.exe
// under Wine) against a fresh temporary home directory, captures its console
// output, and cleans up every process it started.
//
// Environment (set by tests/CMakeLists.txt):
//   VEK_TARGET        "native" or "wine"
//   VEK_BIN           the vek binary (vek or vek.exe)
//   VEK_FP_BIN        the failpoint build of vek (native only; unset under Wine)
//   VEK_CHILD         the sample instance binary
//   VEK_PLAIN_CHILD   the sample instance without the sanitizers (sanitizer build only)
//   VEK_EXEC          vek-exec (native only)
//   VEK_SERVERS_DIR   tests/servers, the real servers' fixtures
//   VEK_WINE_TEMPLATE a ready Wine prefix, cloned per test that starts a program (Wine only)
//   VEK_WINE_CLONE    scripts/clone-wine-prefix, which makes the clone (Wine only)
//   VEK_TEST_PORTS    LOW-HIGH: every port freePort() gives lies in that range (ports.h)
//   VEK_SANITIZED     set when vek is the AddressSanitizer build
//   VEK_KEEP_HOME     if set, a failed test leaves its temporary directory behind
//
// Typical use:
//
//   class ListenersTest : public VekTest {};
//
//   TEST_F(ListenersTest, BindsBothPorts) {
//       int http = freePort(), https = freePort();
//       writeSettings("/config/http/port=" + std::to_string(http) + "\n");
//       writeProgArgs(childCommand({"--id=$INSTANCE_ID"}));
//       Process& vek = startVek();
//       ASSERT_TRUE(vek.waitOutLine("Wrote pid"));
//       EXPECT_TRUE(isListening(http));
//   }
//
// Every wait is bounded; time-outs are given in milliseconds and are scaled
// up under Wine (see scaled()). Paths in this API are host (Linux) paths
// unless the name says otherwise; hostPath() gives the form the target sees.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ports.h"
#include "procfs.h"

namespace e2e {

// ---- The build under test ---------------------------------------------------------

bool isWine();                 // VEK_TARGET=wine
std::string vekBinary();       // VEK_BIN
std::string vekFpBinary();     // VEK_FP_BIN, "" when the build has no failpoints
std::string childBinary();     // VEK_CHILD (host path)
std::string execBinary();      // VEK_EXEC, "" when not set
std::string serversDir();      // VEK_SERVERS_DIR: the real-server fixtures, "" when not set
bool sanitized();              // VEK_SANITIZED: vek runs under AddressSanitizer

// Time-out in ms for this build: `ms` natively, several times that under Wine.
int scaled(int ms);
// The default bound of every wait in this header: 30 s natively, 120 s under Wine.
int defaultTimeoutMs();

// The exit status a test observes for a supervisor exit code: the low 8 bits
// on both builds (so -1 reads 255).
int expectedStatus(int code);

// Status values of Process::waitExit that are not exit codes.
constexpr int kStillRunning = -1000; // the bound ran out
constexpr int kSignalled = -2000;    // ended by a signal (kSignalled - signo)

// Skip the current test (use only in the test body).
#define VEK_SKIP_ON_WINE(reason)                                          \
    do {                                                                  \
        if (::e2e::isWine()) GTEST_SKIP() << "under Wine: " << (reason);  \
    } while (0)
#define VEK_REQUIRE_FAILPOINTS()                                                  \
    do {                                                                          \
        if (::e2e::vekFpBinary().empty())                                         \
            GTEST_SKIP() << "failpoints exist only in the native build (no VEK_FP_BIN)"; \
    } while (0)

// ---- Text helpers -------------------------------------------------------------------

// Splits at LF and drops a CR before it (Windows lines end CR LF). A last piece
// without a line end is kept as a line of its own, since several diagnostics
// are printed without one.
std::vector<std::string> splitLines(const std::string& text);

// How many of the lines start with `prefix`.
int countLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix);

// How long a loop of cycles runs at most: VEK_CYCLE_SECONDS (for a longer
// soak by hand), 30 s when unset; the same under Wine.
int cycleBoundMs();
// Polls `holds` until it is true or `timeoutMs` (below 0: defaultTimeoutMs())
// has passed; gives its last answer. For what no line or file announces
// (a process table, a signal log).
bool waitUntil(const std::function<bool()>& holds, int timeoutMs = -1);

// Prints how many cycles a loop reached ("[ cycles   ] N of at most M: what")
// and records the number with the test's result.
void recordCycles(const std::string& what, int reached, int most);

// Sleeps scaled(ms). Only for showing that nothing happens meanwhile.
void pause(int ms);

// The lines before the first one that starts with `prefix` (all when none does).
std::vector<std::string> linesBefore(const std::vector<std::string>& lines, const std::string& prefix);

// The text with every "HH:MM:SS" time at the start of a line replaced by the
// literal "HH:MM:SS" (only real times 00:00:00..23:59:59 are replaced).
std::string maskTime(const std::string& text);

// The exit-log line for a message and code, time masked:
// "HH:MM:SS <message>.  ExitStatus: <code>".
std::string exitLogLine(const std::string& message, int code);

// A host path as the target sees it: itself natively; under Wine an absolute
// path becomes "Z:\..." and every '/' a '\' (relative paths too).
std::string hostPath(const std::string& path);

// ---- Processes ----------------------------------------------------------------------

enum class Stream { Out, Err, Either };

struct RunOptions {
    std::vector<std::string> args;   // arguments after the program name, as the target sees them
    std::string cwd;                 // host path of the working directory; "" = the test's root()
    std::vector<std::pair<std::string, std::string>> env; // extra or replaced variables
    std::vector<std::string> unsetEnv; // variables removed from the environment
    std::string failpoints;          // non-empty: run VEK_FP_BIN with VEK_FAILPOINTS set to this
    std::string program;             // "" = VEK_BIN (or VEK_FP_BIN with failpoints)
    bool oneStream = false;          // stderr on stdout's pipe: all of it is in out()
};

// Options with just these arguments.
RunOptions withArgs(std::vector<std::string> args);

// One started program with its captured stdout and stderr. Created by
// VekTest::start()/startVek(); owned and finally killed by the fixture.
class Process {
public:
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; } // Linux pid (under Wine: the wine loader)

    // Waits until the process has ended and returns its exit status (0..255),
    // kSignalled - signo, or kStillRunning when the bound ran out.
    int waitExit(int timeoutMs = -1);
    bool running();

    // Waits until the stream holds `text` (substring) / a whole line equal to
    // `line` (line end not compared). `timeoutMs` < 0 means defaultTimeoutMs().
    bool waitFor(const std::string& text, Stream s = Stream::Either, int timeoutMs = -1);
    bool waitOutLine(const std::string& line, int timeoutMs = -1);
    bool waitErrLine(const std::string& line, int timeoutMs = -1);
    // Waits until at least `n` lines of the stream start with `prefix`.
    bool waitLines(Stream s, const std::string& prefix, int n, int timeoutMs = -1);
    // How many lines of the stream start with `prefix` now (as
    // countLinesStartingWith(outLines(), prefix) would say). Each line is
    // looked at once per prefix, so a test may ask as often as it likes
    // while a crash loop writes thousands of lines.
    int countLines(Stream s, const std::string& prefix);
    // For a loop that checks its invariant over as many cycles as the machine
    // reaches: waits until `most` lines of the stream start with `prefix`,
    // cycleBoundMs() has passed or the process has ended, and gives how many
    // there are then. The bound sets the run's length; it judges no speed.
    int waitCycles(Stream s, const std::string& prefix, int most);

    // Everything captured so far, including what sits in the pipes now: so
    // text written to stderr before a line awaited on stdout is there too.
    std::string out();
    std::string err();
    // The lines of out() and err(), as splitLines gives them.
    std::vector<std::string> outLines();
    std::vector<std::string> errLines();

    // SIGKILLs the process itself (not its instances) and reaps it.
    void kill();
    // Sends a signal to the process itself while it has not been reaped.
    // Under Wine this is the Unix process of the .exe.
    void signal(int signo);

private:
    friend class VekTest;
    Process() = default;
    void startReaders(int outFd, int errFd);
    void stopReaders();
    // One captured stream: its bytes, and its complete lines split once as
    // they arrive (line ends and a CR before them dropped).
    struct Captured {
        std::string text;
        std::vector<std::string> lines;
        size_t lineStart = 0;     // where the line not yet ended begins in text
        unsigned long long read = 0; // bytes taken from the pipe so far
        // Per prefix: how many lines were looked at, and how many matched.
        std::map<std::string, std::pair<size_t, int>> counted;
        void append(const char* bytes, size_t n);
        std::vector<std::string> allLines() const; // the lines and the unended last piece
        int count(const std::string& prefix);
    };
    bool reapNow();
    void drainPipes();
    bool waitCond(Stream s, int timeoutMs, const std::string& text, bool wholeLine);
    int countLocked(Stream s, const std::string& prefix);

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    bool reaped_ = false;
    int status_ = kStillRunning;
    std::mutex mu_;      // guards the captured streams
    std::mutex readMu_;  // held by a reader from read() until its bytes are stored
    std::condition_variable cv_;
    Captured out_, err_;
    std::atomic<bool> stop_{false};
    std::thread outReader_, errReader_;
};

// Under Wine on a loaded machine CreateProcess can fail with
// ERROR_INTERNAL_ERROR (1359) for a call that is right, and vek then ends on
// it: true when that is how this vek ended. It says nothing about vek; a test
// that meets it skips with that reason.
bool wineRefusedAProcess(Process& vek);
#define VEK_SKIP_IF_WINE_REFUSED_A_PROCESS(vek)                                               \
    do {                                                                                      \
        if (::e2e::wineRefusedAProcess(vek))                                                  \
            GTEST_SKIP() << "Wine refused to create a process under load (error 1359)";       \
    } while (0)

// ---- Network helpers (127.0.0.1 only) ------------------------------------------------

// freePort(), and isListening()/listeningAddresses() (read from /proc), are
// declared in ports.h and procfs.h.

enum class ConnectResult { Connected, Refused, TimedOut, Error };

// A client connection to 127.0.0.1:port that stays open until destroyed.
class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ConnectResult connect(int port, int timeoutMs = -1);
    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
};

// Holds a listening socket on 127.0.0.1:port (no SO_REUSEADDR) until destroyed.
class PortHolder {
public:
    explicit PortHolder(int port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct HttpResult {
    int status = 0;      // 0 when no answer came within the bound
    std::string body;
    std::string raw;     // the whole answer
};
// One GET request to 127.0.0.1:port; reads until the server closes.
HttpResult httpGet(int port, const std::string& path, int timeoutMs = -1);

// ---- Native processes -----------------------------------------------------------------
// procText, fdCount, pidAlive, procInfo, scanProcesses, processesWithArgument:
// see procfs.h.

// ---- The fixture ------------------------------------------------------------------------

using Report = std::map<std::string, std::string>;

class VekTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test's temporary directory (host path). The home directory is
    // root()/home; under Wine the prefix is root()/wine, made when the test
    // first starts a program. Tests may create other directories under root().
    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    // The home directory as the target's command line takes it.
    std::string homeArg() const { return hostPath(home_); }

    // Files below the home directory (`rel` uses '/'), written with exactly
    // the given bytes; parent directories are created.
    void writeFile(const std::string& rel, const std::string& bytes);
    void writeSettings(const std::string& bytes); // .tarv/private/vek/vek.properties
    void writeProgArgs(const std::string& bytes); // .tarv/private/vek/progArgs.config
    std::optional<std::string> readFile(const std::string& rel) const;
    bool exists(const std::string& rel) const;
    bool isDirectory(const std::string& rel) const;
    // Waits (bounded) until the file below home exists.
    bool waitForFile(const std::string& rel, int timeoutMs = -1) const;

    // The sample instance's program as progArgs.config names it: VEK_CHILD as
    // the target sees it, quoted if it contains blanks.
    std::string childProgram() const;
    // A whole progArgs.config: childProgram() and each argument on a line of
    // its own, every line ending in LF.
    std::string childCommand(const std::vector<std::string>& args) const;
    // The same with the sample instance built without the sanitizers
    // (VEK_PLAIN_CHILD) where vek runs under them, for the tests that start
    // thousands of instances; elsewhere the same as childCommand.
    std::string plainChildCommand(const std::vector<std::string>& args) const;

    // Contents of <home>/logs/vekExit.log, or nullopt if it does not exist.
    std::optional<std::string> exitLog() const;
    // The same with the time masked (see maskTime).
    std::optional<std::string> maskedExitLog() const;
    // Contents of <home>/.tarv/private/vek/vek.pid, or nullopt.
    std::optional<std::string> pidFile() const;

    // Waits for a key=value report written by the sample instance (path below
    // home) and parses it. (TearDown finds the instance by its working directory.)
    std::optional<Report> readReport(const std::string& rel, int timeoutMs = -1);
    // The pid that instance `id` reports under reports/<id>.txt (what the
    // argument kReportArgument asks for), or "" when none came. The report is
    // removed, so that the next instance under the id can be told apart.
    std::string takeReport(int id);
    static constexpr const char* kReportArgument = "--report=reports/{id}.txt";

    // Writes one byte of the state file in place, as an instance does.
    void writeStateByte(long offset, int value);

    // Starts a program. The fixture kills it, and every instance it started,
    // at the end of the test.
    Process& start(const RunOptions& opts);
    // Starts vek with the home directory (homeArg()) as its only argument.
    Process& startVek(const std::string& failpoints = "");
    // Starts vek with the given options and waits for it to end; returns
    // the process (waitExit() already done, output complete once it ended).
    Process& runVek(const RunOptions& opts, int timeoutMs = -1);
    // The same with the home directory as the only argument.
    Process& runVekHome(int timeoutMs = -1) { return runVek(withArgs({homeArg()}), timeoutMs); }

    // Under Wine: the pid of the wineserver of the test's prefix, -1 if none runs.
    pid_t wineServerPid() const;

    // Kills everything this test started (also done by TearDown).
    void killAll();

private:
    void killNativeTree();
    // Under Wine: the test's own prefix, made at its first start.
    bool ensureWinePrefix();
    std::string root_, home_, winePrefix_;
    bool wineServerUp_ = false;
    std::vector<std::unique_ptr<Process>> procs_;
};

} // namespace e2e
