// vek-exec: runs an unmodified server as a vek instance. It adopts the
// listeners vek handed over, passes them to the server in a form the server
// already knows (a number in its arguments, systemd's LISTEN_FDS, standard
// input, a variable), and with --id turns an operator's signal into vek's
// recycling: state byte 32, the old server serving until its replacement is
// ready, then a graceful stop of the old one.
//
// Instance-side code: it uses the platform's own API (POSIX here, Win32 on
// Windows), like the child library it is built on.
#include "child/vekchild.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "child/exec_handover.h"
#include "platform/homefiles.h"
#endif

#ifndef VEK_VERSION
#define VEK_VERSION "0"
#endif

namespace {

// ---- Exit codes (also in helpText) ------------------------------------------------

const int EXIT_SETUP_FAILED = 1; // vek stops: relaunching would only fail again
const int EXIT_RECYCLED = 3;     // vek goes on after it
const int EXIT_RECYCLE_FAILED = 75; // a replacement gave up; the old server goes on
const int EXIT_USAGE = 64;
const int EXIT_HANDOFF = 65;
const int EXIT_NO_LISTENER = 66;
const int EXIT_SYSTEM = 71;
const int EXIT_NOT_RUNNABLE = 126;
const int EXIT_NOT_FOUND = 127;

const char* helpText =
    "Usage: vek-exec [OPTIONS] -- PROGRAM [ARGS...]\n"
    "Runs PROGRAM as a vek instance with the listening sockets vek handed over.\n"
    "Put it first in progArgs.config, one piece per line.\n"
    "\n"
    "Passing the sockets (any together):\n"
    "  {http} {https}        in ARGS and in --env values: the socket's descriptor number\n"
    "  --listen-fds          systemd's convention: sockets on descriptors 3 (and 4),\n"
    "                        LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES=http:https\n"
    "  --stdin               the HTTP socket on descriptor 0 (inetd style)\n"
    "  --env NAME=FORMAT     set NAME for the server, {http} and {https} replaced\n"
    "\n"
    "Recycling (Linux):\n"
    "  --id N                this instance's id: pass $INSTANCE_ID. vek-exec then stays\n"
    "                        the server's parent and recycles it on request: the old\n"
    "                        server serves until its replacement is ready, and goes\n"
    "                        on serving when the replacement fails\n"
    "  --recycle-on SIGNAL   the request (default SIGHUP, which vek forwards); requests\n"
    "                        during a recycle or before the server is ready are merged\n"
    "  --ready notify[:SECONDS]  the replacement is ready when its server sends\n"
    "                        READY=1 to NOTIFY_SOCKET, and has failed when it has not\n"
    "                        within SECONDS (default 60)\n"
    "  --ready after:SECONDS the replacement is ready once its server has run this\n"
    "                        long, or sooner on READY=1 (the default, after:2)\n"
    "  --ready-after SECONDS the same as --ready after:SECONDS\n"
    "  --stop-signal SIGNAL  how the old server is asked to stop (default SIGTERM)\n"
    "  --stop-timeout SECONDS then SIGKILL to its process group (default 30; when\n"
    "                        vek stops, at most 25, inside vek's own 30)\n"
    "  --exit-map FROM=TO,... map the server's own exit codes; TO is 0..255 or\n"
    "                        \"recycle\" (start a replacement, then exit 3)\n"
    "\n"
    "  -h, --help            this text\n"
    "  --version             the version\n"
    "\n"
    "Without --id or --exit-map vek-exec becomes the server (same process).\n"
    "SIGTERM, SIGINT, SIGQUIT, SIGUSR1 and SIGUSR2 are passed on to the server.\n"
    "\n"
    "Exit codes:\n"
    "  the server's own (through --exit-map); 128+N when signal N ended it\n"
    "  1    the server could not be started, and no older server waits for this\n"
    "       one: vek stops (with 14) instead of starting it again and again.\n"
    "       The line before says why; during a recycle the old server's vek-exec\n"
    "       reports the reason as one of these codes:\n"
    "         64   wrong options\n"
    "         65   the hand-off failed (no record on the pipe, no listening socket)\n"
    "         66   a listener that the options need was not handed over\n"
    "         126  PROGRAM cannot be run\n"
    "         127  PROGRAM not found\n"
    "  3    the server was recycled (vek goes on)\n"
    "  71   a system call failed\n"
    "  75   this was a replacement and it failed (its server ended or was not\n"
    "       ready in time); the old server goes on serving, and so does vek\n"
    "vek treats 0 and 255 as a stop, 1 as a failure, every other code as \"go on\".\n";

// ---- Options ---------------------------------------------------------------------------

struct ExitMapEntry {
    int from;
    int to; // -1: recycle
};

struct EnvSetting {
    std::string name;
    std::string format;
};

struct Options {
    bool listenFds = false;
    bool onStdin = false;
    std::vector<EnvSetting> env;
    long id = -1;
    int recycleSignal = 0;   // 0 until --recycle-on or --id sets it
    bool recycleSignalSet = false;
    long readyAfterMillis = 2000;
    bool readyNotify = false;       // --ready notify: only READY=1 counts
    long notifyTimeoutMillis = 60000;
    int stopSignal = 0;
    long stopTimeoutMillis = 30000;
    std::vector<ExitMapEntry> exitMap;
    std::vector<std::string> program; // PROGRAM and ARGS
};

Options options;

// One handed-over listener.
struct Listener {
    const char* envName;
    const char* token;  // "{http}"
    const char* fdName; // LISTEN_FDNAMES entry
    int result = 1;     // vekAdoptListener's result
    vek_socket socket = VEK_INVALID_SOCKET;
    long number = -1;   // what {http} becomes for the server
};

Listener listeners[2] = {{"HTTP_HANDLE", "{http}", "http"}, {"SSL_HANDLE", "{https}", "https"}};

// One line on stderr in the form of vek-exec's errors.
void sayLine(const char* fmt, va_list ap) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    fprintf(stderr, "vek-exec: %s\n", line);
    fflush(stderr);
}

// What this process does when it cannot start its server with this code.
[[noreturn]] void exitAfterSetupFailure(int code);

bool isSetupFailure(int code) {
    return code == EXIT_USAGE || code == EXIT_HANDOFF || code == EXIT_NO_LISTENER || code == EXIT_NOT_RUNNABLE ||
           code == EXIT_NOT_FOUND;
}

[[noreturn]] void fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sayLine(fmt, ap);
    va_end(ap);
    if (isSetupFailure(code)) exitAfterSetupFailure(code);
    exit(code);
}

bool parseLong(const std::string& text, long lo, long hi, long* out) {
    if (text.empty() || text.size() > 12) return false;
    long v = 0;
    size_t i = 0;
    bool negative = text[0] == '-';
    if (negative) i = 1;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Seconds with an optional fraction ("2", "0.5"), up to a day.
bool parseSeconds(const std::string& text, long* millis) {
    size_t dot = text.find('.');
    long whole = 0, fraction = 0;
    std::string w = text.substr(0, dot);
    if (w.empty() || !parseLong(w, 0, 86400, &whole)) return false;
    if (dot != std::string::npos) {
        std::string f = text.substr(dot + 1);
        if (f.empty() || f.size() > 3) return false;
        while (f.size() < 3) f += '0';
        if (!parseLong(f, 0, 999, &fraction)) return false;
    }
    *millis = whole * 1000 + fraction;
    return true;
}

#ifndef _WIN32
struct SignalName {
    const char* name;
    int number;
};
const SignalName signalNames[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"WINCH", SIGWINCH},
};

// "SIGHUP", "HUP" or "1".
bool parseSignal(const std::string& text, int* out) {
    std::string t = text.compare(0, 3, "SIG") == 0 ? text.substr(3) : text;
    for (const SignalName& s : signalNames) {
        if (t == s.name) {
            *out = s.number;
            return true;
        }
    }
    long n = 0;
    if (parseLong(text, 1, 64, &n)) {
        *out = (int)n;
        return true;
    }
    return false;
}
#endif

// "0=3,75=recycle"
bool parseExitMap(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        long from = 0, to = 0;
        if (!parseLong(item.substr(0, eq), 0, 255, &from)) return false;
        std::string target = item.substr(eq + 1);
        if (target == "recycle")
            to = -1;
        else if (!parseLong(target, 0, 255, &to))
            return false;
        options.exitMap.push_back({(int)from, (int)to});
        start = end + 1;
    }
    return true;
}

// "notify", "notify:SECONDS", "after:SECONDS".
bool parseReady(const std::string& text) {
    if (text == "notify") {
        options.readyNotify = true;
        return true;
    }
    if (text.compare(0, 7, "notify:") == 0 && parseSeconds(text.substr(7), &options.notifyTimeoutMillis) &&
        options.notifyTimeoutMillis > 0) {
        options.readyNotify = true;
        return true;
    }
    if (text.compare(0, 6, "after:") == 0 && parseSeconds(text.substr(6), &options.readyAfterMillis)) {
        options.readyNotify = false;
        return true;
    }
    return false;
}

bool isFlag(const std::string& a, const char* name) { return a == name; }

// --name VALUE or --name=VALUE; advances i past the value.
bool takeValue(const std::vector<std::string>& args, size_t* i, const char* name,
               std::string* value) {
    const std::string& a = args[*i];
    size_t n = strlen(name);
    if (a.compare(0, n, name) != 0) return false;
    if (a.size() == n) {
        if (*i + 1 >= args.size()) fail(EXIT_USAGE, "%s needs a value (see vek-exec --help)", name);
        *value = args[++*i];
        return true;
    }
    if (a[n] != '=') return false;
    *value = a.substr(n + 1);
    return true;
}

void parseOptions(const std::vector<std::string>& args) {
    size_t i = 1;
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        fputs(helpText, stdout);
        exit(0);
    }
    if (args.size() == 2 && args[1] == "--version") {
        printf("vek-exec %s\n", VEK_VERSION);
        exit(0);
    }
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        long n = 0;
        if (a == "--") {
            ++i;
            break;
        }
        if (a.compare(0, 1, "-") != 0) break; // the program, without "--"
        if (isFlag(a, "--help") || isFlag(a, "-h")) {
            fputs(helpText, stdout);
            exit(0);
        } else if (isFlag(a, "--listen-fds")) {
            options.listenFds = true;
        } else if (isFlag(a, "--stdin")) {
            options.onStdin = true;
        } else if (takeValue(args, &i, "--env", &v)) {
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                fail(EXIT_USAGE, "--env takes NAME=FORMAT, not \"%s\"", v.c_str());
            options.env.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (takeValue(args, &i, "--id", &v)) {
            if (!parseLong(v, 0, INT_MAX, &n))
                fail(EXIT_USAGE, "--id takes the instance id ($INSTANCE_ID), not \"%s\"",
                     v.c_str());
            options.id = n;
        } else if (takeValue(args, &i, "--ready-after", &v)) {
            if (!parseSeconds(v, &options.readyAfterMillis))
                fail(EXIT_USAGE, "--ready-after takes seconds, not \"%s\"", v.c_str());
            options.readyNotify = false;
        } else if (takeValue(args, &i, "--ready", &v)) {
            if (!parseReady(v))
                fail(EXIT_USAGE, "--ready takes notify, notify:SECONDS or after:SECONDS, not \"%s\"", v.c_str());
        } else if (takeValue(args, &i, "--stop-timeout", &v)) {
            if (!parseSeconds(v, &options.stopTimeoutMillis))
                fail(EXIT_USAGE, "--stop-timeout takes seconds, not \"%s\"", v.c_str());
        } else if (takeValue(args, &i, "--exit-map", &v)) {
            if (!parseExitMap(v))
                fail(EXIT_USAGE, "--exit-map takes FROM=TO,... with codes 0..255 or TO=recycle, not \"%s\"",
                     v.c_str());
#ifndef _WIN32
        } else if (takeValue(args, &i, "--recycle-on", &v)) {
            if (!parseSignal(v, &options.recycleSignal))
                fail(EXIT_USAGE, "--recycle-on takes a signal such as SIGHUP, not \"%s\"", v.c_str());
            if (options.recycleSignal == SIGKILL || options.recycleSignal == SIGSTOP)
                fail(EXIT_USAGE, "--recycle-on cannot be %s: it cannot be caught", v.c_str());
            options.recycleSignalSet = true;
        } else if (takeValue(args, &i, "--stop-signal", &v)) {
            if (!parseSignal(v, &options.stopSignal))
                fail(EXIT_USAGE, "--stop-signal takes a signal such as SIGTERM, not \"%s\"", v.c_str());
#endif
        } else {
            fail(EXIT_USAGE, "unknown option %s (see vek-exec --help)", a.c_str());
        }
    }
    for (; i < args.size(); ++i) options.program.push_back(args[i]);
    if (options.program.empty()) fail(EXIT_USAGE, "no program given: vek-exec [OPTIONS] -- PROGRAM [ARGS...]");
#ifdef _WIN32
    if (options.listenFds || options.onStdin || options.id >= 0)
        fail(EXIT_USAGE, "--listen-fds, --stdin and --id are not available on Windows");
#else
    if (options.recycleSignalSet && options.id < 0)
        fail(EXIT_USAGE, "--recycle-on needs --id $INSTANCE_ID (the state byte to write)");
    if (options.recycleSignal == 0) options.recycleSignal = SIGHUP;
    if (options.stopSignal == 0) options.stopSignal = SIGTERM;
    for (const ExitMapEntry& e : options.exitMap)
        if (e.to < 0 && options.id < 0)
            fail(EXIT_USAGE, "--exit-map ...=recycle needs --id $INSTANCE_ID (the state byte to write)");
#endif
}

// Replaces {http} and {https}; a token whose listener was not handed over is an error.
std::string substitute(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const Listener& l : listeners) {
            size_t n = strlen(l.token);
            if (text.compare(i, n, l.token) == 0) {
                if (l.result != 0)
                    fail(EXIT_NO_LISTENER, "%s is used, but vek handed over no such listener (%s is not set)",
                         l.token, l.envName);
                out += std::to_string(l.number);
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

int mapExitCode(int code) {
    for (const ExitMapEntry& e : options.exitMap)
        if (e.from == code) return e.to;
    return code;
}

void adoptListeners() {
    int adopted = 0;
    for (Listener& l : listeners) {
        VekHandoffInfo info;
        l.result = vekAdoptListener(l.envName, &l.socket, &info);
        if (l.result < 0) fail(EXIT_HANDOFF, "%s", info.message);
        if (l.result == 0) ++adopted;
    }
    if (adopted == 0)
        fail(EXIT_NO_LISTENER, "vek handed over no listener (neither HTTP_HANDLE nor SSL_HANDLE is set)");
    if (options.onStdin && listeners[0].result != 0)
        fail(EXIT_NO_LISTENER, "--stdin needs the HTTP listener, and HTTP_HANDLE is not set");
    // Where the server will find each socket: from 3 on in systemd's
    // convention, else at the number it was inherited at.
    int next = 3;
    for (Listener& l : listeners)
        if (l.result == 0) l.number = options.listenFds ? next++ : (long)l.socket;
}

#ifdef _WIN32

// ---- Windows: the socket handle in the arguments, the server as a child -------------

// Windows has no recycling by vek-exec, so no older generation waits.
[[noreturn]] void exitAfterSetupFailure(int) { exit(EXIT_SETUP_FAILED); }

// Quotes one argument so that the C runtime of the server splits it back.
std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') out.append(slashes * 2 + 1, L'\\');
        else out.append(slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0);
    std::wstring out((size_t)n, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n);
    return out;
}

std::string narrow(const wchar_t* text, int count) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, count, NULL, 0, NULL, NULL);
    std::string out((size_t)n, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, count, &out[0], n, NULL, NULL);
    return out;
}

// The arguments as received, split by the C runtime's rules, kept in UTF-8.
std::vector<std::string> commandLineArgs() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; argv != NULL && i < argc; ++i) args.push_back(narrow(argv[i], (int)wcslen(argv[i])));
    if (argv != NULL) LocalFree(argv);
    return args;
}

[[noreturn]] void runServer() {
    for (Listener& l : listeners) {
        if (l.result != 0) continue;
        if (!SetHandleInformation((HANDLE)l.socket, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            fail(EXIT_SYSTEM, "cannot make the %s socket inheritable: error %lu", l.fdName,
                 (unsigned long)GetLastError());
    }
    std::wstring commandLine;
    for (size_t i = 0; i < options.program.size(); ++i) {
        if (i > 0) commandLine += L' ';
        commandLine += quoteArgument(wide(substitute(options.program[i])));
    }
    for (const EnvSetting& e : options.env)
        SetEnvironmentVariableW(wide(e.name).c_str(), wide(substitute(e.format)).c_str());
    SetEnvironmentVariableW(L"HTTP_HANDLE", NULL);
    SetEnvironmentVariableW(L"SSL_HANDLE", NULL);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(0);
    if (!CreateProcessW(NULL, buffer.data(), NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            fail(EXIT_NOT_FOUND, "%s: not found", options.program[0].c_str());
        fail(EXIT_NOT_RUNNABLE, "%s cannot be run: error %lu", options.program[0].c_str(),
             (unsigned long)e);
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    int mapped = code <= 255 ? mapExitCode((int)code) : (int)code;
    exit(mapped);
}

#else

// ---- Linux ----------------------------------------------------------------------------

// A line about what vek-exec does, in the form of its errors.
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sayLine(fmt, ap);
    va_end(ap);
}

// The parent-mode record of the one server being run.
struct Supervision {
    pid_t vek = 0;                // our parent: its other instances are our generations
    std::string home;             // vek's home directory, our working directory
    pid_t server = 0;
    bool serverGone = false;
    int serverCode = 0;           // its exit code (or 128+signal), mapped
    int serverRawCode = 0;        // the same, as the server gave it
    bool stopRequested = false;   // a stop signal was passed on
    long stopLimitMillis = 0;     // how long a stopping server may take
    long stopDeadline = 0;        // then the server's group is killed
    bool stopKilled = false;
    long startedAt = 0;
    bool ready = false;           // by --ready: READY=1, or the time passed
    bool notReadySaid = false;
    sigset_t handled;             // taken through signalFd
    sigset_t originalMask;        // what the server starts with
    int signalFd = -1;
    int notifyFd = -1;
    std::string notifyName;       // NOTIFY_SOCKET value

    // As the old generation of a recycle.
    int phase = 0;                // see the PHASE_ values
    long phaseDeadline = 0;       // monotonic ms
    long recycleStartedAt = 0;
    long stopAskedAt = 0;
    int listenFd = -1;            // the hand-over listener while a replacement is awaited
    int successorFd = -1;         // the replacement's connection once it is claimed
    pid_t successorPid = 0;
    int refusedSaid = 0;          // lines about refused connections in this recycle
    bool mergedSaid = false;      // the line about merged requests, once per recycle
    bool recyclePending = false;  // a request held until this generation can recycle

    // As a replacement.
    int predecessorFd = -1;       // the old generation's connection while it lives
    long predecessorId = -1;
    pid_t predecessorPid = 0;
    bool failing = false;         // the recycle failed: our server is being stopped
};

const int PHASE_SERVING = 0;
const int PHASE_WAIT_START = 1;  // 32 written; waiting for the replacement to connect
const int PHASE_WAIT_READY = 2;  // the replacement is claimed; waiting for it to be ready
const int PHASE_STOPPING = 3;    // the replacement is ready; the old server was asked to stop

// vek polls the state byte every 50 ms and starts the replacement at once.
const long replacementStartMillis = 10000;
// The old generation's own bound on top of the replacement's: the replacement
// says itself when it missed its bound, this only covers one that hangs.
const long replacementReadyMarginMillis = 10000;
// vek's stop waits 30 seconds for an instance and then ends the instance's
// process group, which the server's is not: end the server's group first.
const long stopGraceMillis = 25000;
// Refused hand-over connections named on the output per recycle.
const int refusedLinesPerRecycle = 3;

Supervision sup;

[[noreturn]] void finish(int code);

// Who started us and where: set before anything can fail.
void initProcess() {
    sup.vek = getppid();
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) sup.home = cwd;
    if (!sup.home.empty()) homefiles::setHome(sup.home.c_str());
}

// With an id there is a state byte to write, so the server can be recycled.
bool recycling() { return options.id >= 0; }

long nowMillis() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

double secondsSince(long millis) { return (nowMillis() - millis) / 1000.0; }

// The state file opened by vek's link rule (a link there that the tree's
// owner planted is refused, not followed with our rights).
int openStateFile(int flags) {
    std::string path = sup.home + "/.tarv/private/state";
    return homefiles::open(path.c_str(), flags, 0644);
}

bool writeStateByte(int value) {
    int fd = openStateFile(O_WRONLY | O_CREAT);
    if (fd < 0) return false;
    unsigned char b = (unsigned char)value;
    bool ok = pwrite(fd, &b, 1, (off_t)options.id) == 1;
    close(fd);
    return ok;
}

int readStateByte() {
    int fd = openStateFile(O_RDONLY);
    if (fd < 0) return -1;
    unsigned char b = 0;
    int v = pread(fd, &b, 1, (off_t)options.id) == 1 ? b : -1;
    close(fd);
    return v;
}

// Puts the request back to neutral, so that the next 32 is a change vek sees.
void clearStateRequest() {
    if (recycling() && readStateByte() == 32) writeStateByte(0);
}

// The old generation that this process replaces: an instance whose byte asks
// for a replacement and that takes this process on its hand-over channel.
// The state file only says where to ask; who answers is checked.
void claimOldGeneration() {
    int fd = openStateFile(O_RDONLY);
    if (fd < 0) return;
    unsigned char bytes[4096];
    ssize_t n = pread(fd, bytes, sizeof bytes, 0);
    close(fd);
    for (long id = 0; id < n; ++id) {
        if (bytes[id] != 32 || id == options.id) continue;
        pid_t old = 0;
        int conn = handover::claim(sup.vek, id, &old);
        if (conn < 0) continue;
        sup.predecessorFd = conn;
        sup.predecessorId = id;
        sup.predecessorPid = old;
        return;
    }
}

// A set-up error of this process: with an old generation waiting, its recycle
// fails and it goes on serving (vek goes on too); without one, 1 stops vek.
[[noreturn]] void exitAfterSetupFailure(int code) {
    if (sup.predecessorFd < 0 && sup.vek > 1 && !sup.home.empty()) claimOldGeneration();
    if (sup.predecessorFd >= 0) {
        handover::send(sup.predecessorFd, "ended " + std::to_string(code));
        exit(EXIT_RECYCLE_FAILED);
    }
    exit(EXIT_SETUP_FAILED);
}

bool placeDescriptors(char* why, size_t whySize) {
    int count = 0;
    int moved[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        Listener& l = listeners[i];
        if (l.result != 0) continue;
        // Out of the way of 0..4 first, so that no dup2 below lands on a socket
        // that is still to be moved.
        moved[i] = fcntl(l.socket, F_DUPFD_CLOEXEC, 10);
        if (moved[i] < 0) {
            snprintf(why, whySize, "cannot duplicate the %s socket: %s", l.fdName, strerror(errno));
            return false;
        }
    }
    for (int i = 0; i < 2; ++i) {
        Listener& l = listeners[i];
        if (l.result != 0) continue;
        ++count;
        if (dup2(moved[i], (int)l.number) < 0) {
            snprintf(why, whySize, "cannot place the %s socket: %s", l.fdName, strerror(errno));
            return false;
        }
    }
    if (options.onStdin && dup2(moved[0], 0) < 0) {
        snprintf(why, whySize, "cannot place the HTTP socket on standard input: %s", strerror(errno));
        return false;
    }
    for (int fd : moved)
        if (fd >= 0) close(fd);
    if (options.listenFds) {
        // The server counts on LISTEN_FDS descriptors from 3 and nothing beyond them.
        // CLOSE_RANGE_CLOEXEC (4): closed at exec, so a failed exec can still report.
        if (syscall(SYS_close_range, 3 + count, ~0U, 4) != 0) {
            for (int fd = 3 + count; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
        setenv("LISTEN_PID", std::to_string((long)getpid()).c_str(), 1);
        std::string names;
        for (const Listener& l : listeners) {
            if (l.result != 0) continue;
            if (!names.empty()) names += ":";
            names += l.fdName;
        }
        setenv("LISTEN_FDNAMES", names.c_str(), 1);
    } else {
        // Values inherited from vek's own environment would name nothing of ours.
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDNAMES");
    }
    // The pipes are read and closed; a library that reads them again would
    // take a reused descriptor for a pipe.
    unsetenv("HTTP_HANDLE");
    unsetenv("SSL_HANDLE");
    for (const EnvSetting& e : options.env) setenv(e.name.c_str(), substitute(e.format).c_str(), 1);
    return true;
}

std::vector<std::string> serverArguments() {
    std::vector<std::string> args;
    for (const std::string& a : options.program) args.push_back(substitute(a));
    return args;
}

int notFoundCode(int e) { return e == ENOENT || e == ENOTDIR ? EXIT_NOT_FOUND : EXIT_NOT_RUNNABLE; }

[[noreturn]] void execFailed(const std::string& program, int e) {
    if (notFoundCode(e) == EXIT_NOT_FOUND) fail(EXIT_NOT_FOUND, "%s: not found", program.c_str());
    fail(EXIT_NOT_RUNNABLE, "%s cannot be run: %s", program.c_str(), strerror(e));
}

// Without recycling: become the server.
[[noreturn]] void execServer() {
    char why[256];
    if (!placeDescriptors(why, sizeof why)) fail(EXIT_SYSTEM, "%s", why);
    unsetenv("NOTIFY_SOCKET");
    std::vector<std::string> args = serverArguments();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    execFailed(args[0], errno);
}

void openNotifySocket() {
    sup.notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sup.notifyFd < 0) fail(EXIT_SYSTEM, "cannot create the notify socket: %s", strerror(errno));
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    char name[96];
    snprintf(name, sizeof name, "vek-exec/%ld/%ld", (long)getpid(), t.tv_nsec);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // Abstract name: no path in the home tree, whatever its length.
    memcpy(a.sun_path + 1, name, strlen(name));
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
    if (bind(sup.notifyFd, (struct sockaddr*)&a, len) != 0)
        fail(EXIT_SYSTEM, "cannot bind the notify socket: %s", strerror(errno));
    int on = 1;
    setsockopt(sup.notifyFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sup.notifyName = std::string("@") + name;
}

// Takes the datagrams that arrived; true when one of them said READY=1 and
// came from the server or one of its processes.
bool readNotifications() {
    bool ready = false;
    for (;;) {
        char buf[4096];
        char control[CMSG_SPACE(sizeof(struct ucred))];
        struct iovec iov = {buf, sizeof buf - 1};
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sup.notifyFd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) break;
        buf[n] = 0;
        pid_t sender = 0;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                struct ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                sender = cred.pid;
            }
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int count = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                for (int i = 0; i < count; ++i) {
                    int fd;
                    memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    close(fd);
                }
            }
        }
        // Anyone on this host can reach an abstract socket; only the server's
        // own process group counts.
        if (sender <= 0 || (sender != sup.server && getpgid(sender) != sup.server)) continue;
        std::string text = std::string("\n") + buf;
        if (text.find("\nREADY=1") != std::string::npos) ready = true;
    }
    return ready;
}

void startServer(const sigset_t& originalMask) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) fail(EXIT_SYSTEM, "cannot create a pipe: %s", strerror(errno));
    std::vector<std::string> args = serverArguments();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) fail(EXIT_SYSTEM, "cannot start %s: %s", args[0].c_str(), strerror(errno));
    if (pid == 0) {
        close(report[0]);
        // Its own process group, so that a stop that times out can end the
        // server's workers too without ending vek-exec.
        setpgid(0, 0);
        // If vek ends vek-exec by force, the server must not go on alone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(EXIT_SYSTEM);
        for (int s = 1; s < 32; ++s) signal(s, SIG_DFL);
        sigprocmask(SIG_SETMASK, &originalMask, nullptr);
        char why[256] = "";
        int e = 0;
        if (!placeDescriptors(why, sizeof why)) {
            e = -1;
        } else {
            setenv("NOTIFY_SOCKET", sup.notifyName.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            e = errno;
        }
        char msg[300];
        int len = snprintf(msg, sizeof msg, "%d %s", e, why);
        if (write(report[1], msg, (size_t)len) < 0) {
        }
        _exit(EXIT_NOT_RUNNABLE);
    }
    close(report[1]);
    char msg[300];
    ssize_t n;
    do {
        n = read(report[0], msg, sizeof msg - 1);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n > 0) {
        msg[n] = 0;
        waitpid(pid, nullptr, 0);
        int e = atoi(msg);
        if (e < 0) fail(EXIT_SYSTEM, "%s", strchr(msg, ' ') + 1);
        execFailed(args[0], e);
    }
    sup.server = pid;
    sup.startedAt = nowMillis();
    // The parent needs the sockets no more; vek and the server hold them.
    for (Listener& l : listeners)
        if (l.result == 0) close(l.socket);
}


const char* signalName(int s) {
    for (const SignalName& n : signalNames)
        if (n.number == s) return n.name;
    return "?";
}

void closeFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

void beginRecycle(const char* why) {
    say("%s: starting a replacement for instance %ld", why, options.id);
    std::string reason;
    sup.listenFd = handover::listenFor(sup.vek, options.id, &reason);
    if (sup.listenFd < 0) {
        say("cannot open the hand-over channel: %s; the server goes on", reason.c_str());
        return;
    }
    if (!writeStateByte(32)) {
        say("cannot write the state byte in %s/.tarv/private/state: %s; the server goes on", sup.home.c_str(),
            strerror(errno));
        closeFd(&sup.listenFd);
        return;
    }
    sup.phase = PHASE_WAIT_START;
    sup.recycleStartedAt = nowMillis();
    sup.phaseDeadline = sup.recycleStartedAt + replacementStartMillis;
    sup.refusedSaid = 0;
    sup.mergedSaid = false;
}

long readyBoundMillis() { return options.readyNotify ? options.notifyTimeoutMillis : options.readyAfterMillis; }

// The recycle did not happen: this server keeps serving and can be recycled again.
void recycleFailed(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sayLine(fmt, ap);
    va_end(ap);
    closeFd(&sup.listenFd);
    closeFd(&sup.successorFd);
    clearStateRequest();
    sup.phase = PHASE_SERVING;
    if (sup.serverGone) finish(sup.serverCode >= 0 ? sup.serverCode : sup.serverRawCode);
}

void stopOldServer() {
    sup.phase = PHASE_STOPPING;
    sup.stopAskedAt = nowMillis();
    sup.phaseDeadline = sup.stopAskedAt + options.stopTimeoutMillis;
    if (sup.serverGone) finish(EXIT_RECYCLED);
    say("old server (pid %ld) asked to stop with SIG%s", (long)sup.server, signalName(options.stopSignal));
    kill(sup.server, options.stopSignal);
}

// Takes the replacements that connect while one is awaited.
void acceptReplacement() {
    for (;;) {
        pid_t pid = 0;
        std::string refused;
        int conn = handover::acceptFrom(sup.listenFd, sup.vek, &pid, &refused);
        if (conn < 0 && refused.empty()) return;
        if (conn < 0) {
            if (sup.refusedSaid++ < refusedLinesPerRecycle)
                say("refused a hand-over connection from %s", refused.c_str());
            continue;
        }
        if (!handover::send(conn, "claimed")) {
            close(conn);
            continue;
        }
        sup.successorFd = conn;
        sup.successorPid = pid;
        closeFd(&sup.listenFd);
        // Taken: the byte has done its work, and a later request must be a change.
        clearStateRequest();
        if (sup.serverGone) finish(EXIT_RECYCLED);
        sup.phase = PHASE_WAIT_READY;
        sup.phaseDeadline = nowMillis() + readyBoundMillis() + replacementReadyMarginMillis;
        return;
    }
}

// What the claimed replacement says.
void hearReplacement() {
    std::string m;
    int got;
    while ((got = handover::receive(sup.successorFd, &m)) == 1) {
        if (sup.phase != PHASE_WAIT_READY) continue;
        if (m == "ready") {
            say("replacement (pid %ld) ready after %.1f s", (long)sup.successorPid, secondsSince(sup.recycleStartedAt));
            stopOldServer();
        } else if (m.compare(0, 6, "ended ") == 0) {
            recycleFailed("replacement ended with code %s before it was ready; this server goes on", m.c_str() + 6);
            return;
        } else if (m.compare(0, 9, "notready ") == 0) {
            recycleFailed("the replacement was not ready within %s seconds; this server goes on", m.c_str() + 9);
            return;
        }
    }
    if (got < 0) {
        closeFd(&sup.successorFd);
        if (sup.phase == PHASE_WAIT_READY)
            recycleFailed("replacement ended before it was ready; this server goes on");
    }
}

// Moves the recycling on after a time-out.
void advanceRecycle() {
    long now = nowMillis();
    if (sup.phase == PHASE_WAIT_START && now >= sup.phaseDeadline) {
        recycleFailed("no replacement started within %ld seconds (is /config/vek/recycle/pauseTime set?); "
                      "this server goes on", replacementStartMillis / 1000);
    } else if (sup.phase == PHASE_WAIT_READY && now >= sup.phaseDeadline) {
        handover::send(sup.successorFd, "abandon");
        recycleFailed("the replacement was not ready within %ld seconds; this server goes on",
                      (sup.phaseDeadline - sup.recycleStartedAt) / 1000);
    } else if (sup.phase == PHASE_STOPPING && !sup.serverGone && now >= sup.phaseDeadline) {
        say("the old server did not stop within %ld seconds; killing its process group",
            options.stopTimeoutMillis / 1000);
        kill(-sup.server, SIGKILL);
        kill(sup.server, SIGKILL);
        sup.phaseDeadline = now + 3600 * 1000L;
    }
}

// Stops our own server because the recycle it was started for has failed;
// vek-exec then exits with EXIT_RECYCLE_FAILED, which lets vek go on.
void abandonOwnServer() {
    closeFd(&sup.predecessorFd);
    sup.failing = true;
    if (sup.serverGone) finish(EXIT_RECYCLE_FAILED);
    if (!sup.stopRequested) {
        sup.stopRequested = true;
        sup.stopLimitMillis = options.stopTimeoutMillis < stopGraceMillis ? options.stopTimeoutMillis : stopGraceMillis;
        sup.stopDeadline = nowMillis() + sup.stopLimitMillis;
        kill(sup.server, options.stopSignal);
    }
}

void becomeReady() {
    sup.ready = true;
    if (sup.predecessorFd >= 0 && !sup.failing) handover::send(sup.predecessorFd, "ready");
}

// What the old generation says, or its end.
void hearPredecessor() {
    std::string m;
    int got;
    while ((got = handover::receive(sup.predecessorFd, &m)) == 1) {
        if (m == "abandon" && !sup.ready && !sup.failing) {
            say("the old server (instance %ld) stopped waiting for this one; stopping this server",
                sup.predecessorId);
            abandonOwnServer();
            return;
        }
    }
    if (got < 0) {
        closeFd(&sup.predecessorFd);
        if (!sup.ready && !sup.failing)
            say("the old generation (instance %ld) ended before this server was ready; this server goes on alone",
                sup.predecessorId);
    }
}

[[noreturn]] void finish(int code) {
    if (!recycling()) exit(code);
    // The next holder of this id must not start with a request to be replaced.
    if (sup.phase != PHASE_SERVING) clearStateRequest();
    exit(code);
}

void reapServer() {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)sup.server, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != sup.server)
        return;
    // Workers that outlived their master would go on serving the old code. The
    // unreaped server still holds its pid, so the group cannot be someone else's.
    kill(-sup.server, SIGKILL);
    int status = 0;
    if (waitpid(sup.server, &status, 0) != sup.server) return;
    sup.serverGone = true;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    sup.serverRawCode = code;
    sup.serverCode = mapExitCode(code);
    if (sup.failing) finish(EXIT_RECYCLE_FAILED);
    if (sup.phase == PHASE_STOPPING) {
        say("old server ended after %.1f s", secondsSince(sup.stopAskedAt));
        finish(EXIT_RECYCLED);
    }
    if (sup.stopRequested) finish(sup.serverCode >= 0 ? sup.serverCode : code);
    if (sup.predecessorFd >= 0 && !sup.ready) {
        // A replacement that has ended is never ready: the old server goes on.
        say("the server ended with code %d before it was ready; the old server goes on", code);
        handover::send(sup.predecessorFd, "ended " + std::to_string(code));
        finish(EXIT_RECYCLE_FAILED);
    }
    if (sup.phase == PHASE_WAIT_READY) {
        say("the server ended with code %d while its replacement starts; the replacement takes over", code);
        finish(EXIT_RECYCLED);
    }
    // Waiting for a replacement to connect: it takes over when it comes, or
    // the code is passed on when none does.
    if (sup.phase == PHASE_WAIT_START) return;
    if (sup.serverCode >= 0) finish(sup.serverCode);
    beginRecycle("the server exited with a code marked for recycling");
    if (sup.phase == PHASE_SERVING) finish(code); // no recycle could begin
}

// A recycle request: at most one recycle at a time. One that reaches a
// recycling generation is merged into that recycle (its replacement gets the
// same request from vek); one that comes before this server is ready, or
// while the server it replaced is still stopping, is held and done once it
// can be, so that the latest request is never lost and no third server starts.
void requestRecycle(int s) {
    const char* why = s == SIGHUP ? "SIGHUP" : "recycle signal";
    if (sup.failing) return;
    if (sup.phase == PHASE_SERVING && sup.ready && sup.predecessorFd < 0) {
        beginRecycle(why);
        return;
    }
    const char* line;
    if (sup.phase != PHASE_SERVING) {
        line = "a recycle is under way; the request is merged into it";
    } else {
        line = !sup.ready ? "this server is not ready yet; it is recycled once it is"
                          : "the server it replaced is still stopping; it is recycled once that has ended";
        sup.recyclePending = true;
    }
    if (!sup.mergedSaid) say("%s: %s", why, line);
    sup.mergedSaid = true;
}

// A held request, once nothing stands in its way.
void takePendingRecycle() {
    if (!sup.recyclePending || sup.phase != PHASE_SERVING || !sup.ready || sup.predecessorFd >= 0 || sup.failing ||
        sup.serverGone || sup.stopRequested)
        return;
    sup.recyclePending = false;
    beginRecycle("a recycle request held until now");
}

// Before anything else: vek passes SIGHUP to every live instance, and one
// that arrives while the hand-off is still being read must not end vek-exec.
void holdSignals() {
    sigemptyset(&sup.handled);
    for (int s : {SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, options.recycleSignal})
        sigaddset(&sup.handled, s);
    sigprocmask(SIG_BLOCK, &sup.handled, &sup.originalMask);
}

[[noreturn]] void superviseServer() {
    // Start from a neutral byte: a 32 that an earlier holder of this id left
    // would make vek replace this instance at once.
    clearStateRequest();
    sup.signalFd = signalfd(-1, &sup.handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sup.signalFd < 0) fail(EXIT_SYSTEM, "cannot watch signals: %s", strerror(errno));
    openNotifySocket();
    // What arrived while the hand-off was read: a recycle request was meant for
    // servers already running (vek passes SIGHUP to every instance), and a stop
    // means there is nothing to start.
    struct signalfd_siginfo early;
    while (read(sup.signalFd, &early, sizeof early) == (ssize_t)sizeof early) {
        int s = (int)early.ssi_signo;
        if (s == SIGTERM || s == SIGINT) finish(128 + s);
        if (s == options.recycleSignal && recycling())
            say("a recycle request came before the server started; nothing to recycle");
    }
    if (recycling()) {
        claimOldGeneration();
        if (sup.predecessorFd >= 0)
            say("replacing instance %ld (pid %ld)", sup.predecessorId, (long)sup.predecessorPid);
    }
    startServer(sup.originalMask);

    for (;;) {
        long now = nowMillis();
        long sinceStart = now - sup.startedAt;
        if (!sup.ready && !sup.serverGone && !options.readyNotify && sinceStart >= options.readyAfterMillis)
            becomeReady();
        if (!sup.ready && !sup.failing && options.readyNotify && sinceStart >= options.notifyTimeoutMillis) {
            long bound = options.notifyTimeoutMillis / 1000;
            if (sup.predecessorFd >= 0) {
                say("the server was not ready within %ld seconds; stopping it, and the old server goes on", bound);
                handover::send(sup.predecessorFd, "notready " + std::to_string(bound));
                abandonOwnServer();
            } else if (!sup.notReadySaid) {
                // The only server there is: it can be recycled from now on.
                say("the server has not sent READY=1 within %ld seconds", bound);
                sup.notReadySaid = true;
                sup.ready = true;
            }
        }
        int timeout = 1000;
        if (!sup.ready && !options.readyNotify) timeout = (int)(options.readyAfterMillis - sinceStart);
        if (!sup.ready && options.readyNotify && !sup.notReadySaid)
            timeout = (int)(options.notifyTimeoutMillis - sinceStart);
        if (sup.phase != PHASE_SERVING || sup.stopRequested) timeout = 20;
        if (timeout < 0) timeout = 0;
        struct pollfd fds[5] = {{sup.signalFd, POLLIN, 0}, {sup.notifyFd, POLLIN, 0}, {sup.listenFd, POLLIN, 0},
                                {sup.successorFd, POLLIN, 0}, {sup.predecessorFd, POLLIN, 0}};
        poll(fds, 5, timeout);
        if (fds[1].revents & POLLIN) {
            if (readNotifications() && !sup.ready && !sup.serverGone) becomeReady();
        }
        if (sup.listenFd >= 0 && fds[2].revents) acceptReplacement();
        if (sup.successorFd >= 0 && fds[3].revents) hearReplacement();
        if (sup.predecessorFd >= 0 && fds[4].revents) hearPredecessor();
        struct signalfd_siginfo si;
        while (read(sup.signalFd, &si, sizeof si) == (ssize_t)sizeof si) {
            int s = (int)si.ssi_signo;
            if (s == SIGCHLD) continue;
            if (s == options.recycleSignal && recycling()) {
                requestRecycle(s);
            } else if (!sup.serverGone) {
                if ((s == SIGTERM || s == SIGINT) && !sup.stopRequested) {
                    sup.stopRequested = true;
                    sup.stopLimitMillis = options.stopTimeoutMillis < stopGraceMillis
                                              ? options.stopTimeoutMillis
                                              : stopGraceMillis;
                    sup.stopDeadline = nowMillis() + sup.stopLimitMillis;
                }
                kill(sup.server, s);
            } else if (s == SIGTERM || s == SIGINT) {
                finish(sup.serverCode >= 0 ? sup.serverCode : EXIT_RECYCLED);
            }
        }
        if (!sup.serverGone) reapServer();
        if (sup.stopRequested && !sup.serverGone && !sup.stopKilled && nowMillis() >= sup.stopDeadline) {
            say("the server did not stop within %ld seconds; killing its process group",
                sup.stopLimitMillis / 1000);
            sup.stopKilled = true;
            kill(-sup.server, SIGKILL);
            kill(sup.server, SIGKILL);
        }
        if (sup.phase != PHASE_SERVING) advanceRecycle();
        if (sup.serverGone && sup.phase == PHASE_STOPPING) finish(EXIT_RECYCLED);
        takePendingRecycle();
    }
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    parseOptions(commandLineArgs());
    adoptListeners();
    runServer();
#else
    initProcess();
    parseOptions(std::vector<std::string>(argv, argv + argc));
    bool supervise = options.id >= 0 || !options.exitMap.empty();
    if (supervise) holdSignals();
    adoptListeners();
    if (!supervise) execServer();
    superviseServer();
#endif
}
