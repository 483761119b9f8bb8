// sample-instance: a small HTTP responder that vek runs as an instance. It
// adopts the listeners handed over through HTTP_HANDLE / SSL_HANDLE, can
// report what it received, and does on request what a real instance does
// (write its state byte, its pid file, its instance directory, exit with a code).
#include "child/vekchild.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// Filled by parseOptions before any thread starts. A default stays in place when its argument is
// missing or its number is refused, so each default must be a usable value by itself.
struct Options {
    long id = 0;
    int exitCode = 0;
    bool exitAfterSet = false;
    // The idle loop in main starts its countdown from this even without --exit-after, where it is
    // 0 and serves only to measure elapsed time.
    long exitAfterMillis = 0;
    bool stateSet = false;
    int stateValue = 0;
    std::string reportPath;
    std::string pidfilePath;
    std::string mkdirPath;
    bool serve = false;
    bool exitFirst = false;  // exit before looking at the hand-off
    bool noAdopt = false;    // leave the hand-off alone
    bool ignoreTerm = false; // ignore the stop request: SIGTERM (POSIX), Ctrl-C and Ctrl-Break (Windows)
    bool onStopSet = false;  // on the stop request: tell so and exit with onStopCode
    int onStopCode = 0;
    bool spawnChild = false; // start one child of its own, which idles
    std::string calmIf;      // when this file exists: no --state, no --exit-after, no --exit-first
    bool recycleOnRequest = false; // --recycle-on-request: state 32 at vek's request, then exit 3
    // Negative means that writeStartupFiles writes the byte at once; otherwise the idle loop in
    // main writes it. Without --state it has no effect.
    long stateAfterMillis = -1; // write the --state byte this long after the start
    std::vector<std::string> passOn; // --tag=... arguments, given to the child too
};

// Changed on the main thread during start-up and only read afterwards, which is why the serving
// threads use it without a lock.
Options options;
long ownPid = 0;

// result holds the codes of vekAdoptListener. It starts as 1, "not configured", so with --no-adopt
// the report shows adopted=0 and zeros for the record.
struct Listener {
    const char* envName;
    const char* reportKey;
    int result = 1;
    vek_socket socket = VEK_INVALID_SOCKET;
    VekHandoffInfo info{};
};

// The serving threads get pointers to these elements, so the array has to live as long as the
// process.
Listener listeners[2] = {{"HTTP_HANDLE", "http"}, {"SSL_HANDLE", "https"}};

// ---- The few platform services the instance needs --------------------------------

#ifdef _WIN32

CRITICAL_SECTION outputLock;

void initOutputLock() { InitializeCriticalSection(&outputLock); }
void lockOutput() { EnterCriticalSection(&outputLock); }
void unlockOutput() { LeaveCriticalSection(&outputLock); }

// Takes over the two-pointer array made by startThread. It is freed before fn runs, because fn may
// end the process instead of returning. The function pointer travels through memcpy, as
// static_cast does not convert between function and object pointers.
DWORD WINAPI threadEntry(LPVOID arg) {
    void (*fn)(void*) = nullptr;
    void** pair = static_cast<void**>(arg);
    memcpy(&fn, &pair[0], sizeof fn);
    void* fnArg = pair[1];
    delete[] pair;
    fn(fnArg);
    return 0;
}

// Once the thread exists it owns the pair; only when creation fails is it freed here. Freeing it
// after success would race with threadEntry.
bool startThread(void (*fn)(void*), void* arg) {
    void** pair = new void*[2];
    memcpy(&pair[0], &fn, sizeof fn);
    pair[1] = arg;
    HANDLE h = CreateThread(NULL, 0, threadEntry, pair, 0, NULL);
    if (h == NULL) {
        delete[] pair;
        return false;
    }
    // Nobody waits for the thread, so the handle is dropped at once; closing it does not stop the
    // thread.
    CloseHandle(h);
    return true;
}

void sleepMillis(long ms) { Sleep((DWORD)ms); }
long currentPid() { return (long)GetCurrentProcessId(); }

// A directory that already exists counts as success, so callers can repeat the call; a plain file
// of that name does not.
bool makeOneDir(const std::string& path) {
    if (CreateDirectoryA(path.c_str(), NULL)) return true;
    DWORD attrs = GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool replaceFile(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Starts a copy of this program with the arguments, inheriting every
// inheritable handle (so that a handle marked wrongly would show); its pid, or -1.
long startChild(const std::string& args) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
    // A result equal to the buffer size means the path was cut off, so it is refused rather than
    // started.
    if (n == 0 || n >= MAX_PATH) return -1;
    // The quotes keep a program path with blanks in one piece. The arguments are appended as they
    // are, so they must already be in command line form.
    std::string line = std::string("\"") + self + "\" " + args;
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // The command line is passed as a writable buffer because CreateProcess may modify it. TRUE
    // turns on handle inheritance.
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (long)pi.dwProcessId;
}

// Set by the console handler, which Windows runs on a thread of its own, and cleared by the main
// loop, hence the interlocked access.
volatile LONG stopAsked = 0;

// TRUE ends the handling of the event; FALSE passes it to the next handler. --ignore-term is
// tested first, so it wins when --on-stop is given as well.
BOOL WINAPI onConsoleEvent(DWORD ctrlType) {
    if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT) return FALSE;
    if (options.ignoreTerm) return TRUE;
    if (!options.onStopSet) return FALSE; // the system's default: the process ends
    InterlockedExchange(&stopAsked, 1);
    return TRUE;
}

// Without either option no handler is registered and the system's default handling stays in force.
void watchSignals() {
    if (options.ignoreTerm || options.onStopSet) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
// This build has no SIGHUP, so the loop in main that reports hangups ends at its first test.
bool takeHangup() { return false; }
// Reads and clears in one step, so a request arriving in between is not lost.
bool takeStop() { return InterlockedExchange(&stopAsked, 0) != 0; }

bool writeByteAt(const std::string& path, long offset, unsigned char value) {
    // Instances and vek share this file; never truncate and never lock it.
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    // The offset may lie past the end of the file, which then grows: id 3 in an empty file makes
    // it four bytes long.
    bool ok = _lseek(fd, offset, SEEK_SET) == offset && _write(fd, &value, 1) == 1;
    // The close stands before the && so that it also runs after a failed write.
    ok = _close(fd) == 0 && ok;
    return ok;
}

#else

pthread_mutex_t outputMutex = PTHREAD_MUTEX_INITIALIZER;

// The mutex is statically initialised, so this exists only to give main the same call on both
// platforms.
void initOutputLock() {}
void lockOutput() { pthread_mutex_lock(&outputMutex); }
void unlockOutput() { pthread_mutex_unlock(&outputMutex); }

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
};

// Owns the ThreadStart from startThread and frees it before the call, since start.fn may end the
// process and not come back.
void* threadEntry(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.fn(start.arg);
    return nullptr;
}

bool startThread(void (*fn)(void*), void* arg) {
    ThreadStart* start = new ThreadStart{fn, arg};
    pthread_t t;
    if (pthread_create(&t, nullptr, threadEntry, start) != 0) {
        delete start;
        return false;
    }
    // No thread is ever joined here; detaching lets the system release its resources when it ends.
    pthread_detach(t);
    return true;
}

// 1500 ms becomes 1 s and 500000000 ns. nanosleep stores the time left in ts, so a signal such as
// SIGHUP does not shorten the sleep: the loop goes on with the remainder.
void sleepMillis(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long currentPid() { return (long)getpid(); }

bool makeOneDir(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    struct stat st;
    // errno is tested first, before stat can overwrite it. An existing directory counts as
    // success, an existing file does not.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// rename swaps the name in one step, so a reader finds either the old file or the complete new
// one.
bool replaceFile(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

// Starts a copy of this program with the arguments; every descriptor without
// close-on-exec passes to it (so that one marked wrongly would show). Its pid, or -1.
long startChild(const std::string& args) {
    char self[4096];
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    std::vector<std::string> words = {self};
    size_t start = 0;
    // Splits at blanks with no quoting. Runs of blanks give no empty words: "--a  --b" becomes two
    // arguments.
    while (start < args.size()) {
        size_t end = args.find(' ', start);
        if (end == std::string::npos) end = args.size();
        if (end > start) words.push_back(args.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char*> argv;
    // The pointers refer into words, so words must stay unchanged until posix_spawn has returned.
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // posix_spawn returns once the child runs the program: from then on its
    // descriptors are the ones it inherited, never a copy of ours.
    pid_t pid;
    // The child gets this process's whole environment, including the hand-off variables; main
    // therefore passes it --no-adopt.
    if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return (long)pid;
}

volatile sig_atomic_t hangups = 0;
void onHangup(int) { hangups = hangups + 1; }
volatile sig_atomic_t stopAsked = 0;
void onStop(int) { stopAsked = 1; }

// SIG_IGN takes precedence over onStop. An ignored signal stays ignored across exec, so with
// --ignore-term a child started by startChild ignores SIGTERM too, although it does not get the
// option.
void watchSignals() {
    signal(SIGHUP, onHangup);
    if (options.ignoreTerm) signal(SIGTERM, SIG_IGN);
    else if (options.onStopSet) signal(SIGTERM, onStop);
}

// A flag, not a count: several stop requests between two looks are reported as one.
bool takeStop() {
    if (stopAsked == 0) return false;
    stopAsked = 0;
    return true;
}

bool takeHangup() {
    if (hangups == 0) return false;
    hangups = hangups - 1;
    return true;
}

bool writeByteAt(const std::string& path, long offset, unsigned char value) {
    // There is no O_TRUNC because the other instances' bytes live in the same file. O_CLOEXEC
    // keeps the descriptor out of a child started meanwhile.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ssize_t n;
    do {
        // Writing at an explicit offset touches just this one byte; if it lies past the end, the
        // file grows and the gap reads as zeros.
        n = pwrite(fd, &value, 1, (off_t)offset);
    } while (n < 0 && errno == EINTR);
    bool ok = n == 1;
    // The close comes first in the expression so that the descriptor is released even when the
    // write failed.
    ok = close(fd) == 0 && ok;
    return ok;
}

// The descriptors this process was started with, before it opens any itself.
std::string openDescriptors() {
    std::string out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        // Listing the directory needs a descriptor that shows up in the listing itself; it is left
        // out below.
        int own = dirfd(dir);
        std::vector<int> fds;
        while (struct dirent* e = readdir(dir)) {
            // Skips the entries "." and "..", which atoi would turn into descriptor 0.
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            int fd = atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        closedir(dir);
        // Insertion sort, because readdir promises no order: 4, 0, 1 is reported as "0,1,4".
        std::vector<int> sorted;
        for (int fd : fds) {
            auto it = sorted.begin();
            while (it != sorted.end() && *it < fd) ++it;
            sorted.insert(it, fd);
        }
        for (int fd : sorted) {
            if (!out.empty()) out += ",";
            out += std::to_string(fd);
        }
        return out;
    }
    // Without /proc every possible number is probed instead. The cap of 65536 keeps this short
    // when the limit is huge or unlimited.
    struct rlimit rl;
    long limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? (long)rl.rlim_cur
                                                                           : 65536;
    for (long fd = 0; fd < limit; ++fd) {
        // F_GETFD changes nothing and fails for a number that is not open.
        if (fcntl((int)fd, F_GETFD) < 0) continue;
        if (!out.empty()) out += ",";
        out += std::to_string(fd);
    }
    return out;
}

#endif

// ---- Text helpers -------------------------------------------------------------------

void printLine(FILE* stream, const std::string& line) {
    // Holding the lock over both the write and the flush keeps lines of different threads whole
    // and sends each one out at once, even into a pipe.
    lockOutput();
    fputs(line.c_str(), stream);
    fflush(stream);
    unlockOutput();
}

// Takes the output lock and does not give it back, so no line is cut in half and other threads
// that want to print wait until the process is gone. _exit skips the destructors of globals that
// those threads may still use. Do not call it with the lock held: on POSIX it would wait for
// itself.
[[noreturn]] void exitNow(int code) {
    lockOutput();
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

// A whole decimal number in [lo, hi], optionally signed; nothing else.
bool parseNumber(const std::string& text, long lo, long hi, long* value) {
    // Twelve characters cover the range of int with its sign and keep strtoll far from overflow.
    // On every refusal *value stays untouched.
    if (text.empty() || text.size() > 12) return false;
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return false;
    // strtoll would accept "12a" as 12; this check refuses it.
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    long long v = strtoll(text.c_str(), nullptr, 10);
    // The range is tested in long long, before narrowing to long, which has 32 bits on Windows.
    if (v < lo || v > hi) return false;
    *value = (long)v;
    return true;
}

// Replaces each {id}: with id 7, "run/{id}/p{id}" becomes "run/7/p7". The search goes on behind
// the inserted digits.
std::string withId(const std::string& path) {
    std::string out = path;
    std::string idText = std::to_string(options.id);
    for (size_t pos = out.find("{id}"); pos != std::string::npos;
         pos = out.find("{id}", pos + idText.size()))
        out.replace(pos, 4, idText);
    return out;
}

bool isSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool makeDirs(const std::string& path) {
    // For "a/b/c" this makes "a" and "a/b", and the last call makes "a/b/c". Starting at 1 skips a
    // leading separator; doubled separators and the one after a drive colon are passed over.
    // Failures on the way are ignored because the last call decides the result.
    for (size_t i = 1; i < path.size(); ++i) {
        if (isSeparator(path[i]) && !isSeparator(path[i - 1]) && path[i - 1] != ':')
            makeOneDir(path.substr(0, i));
    }
    return makeOneDir(path);
}

// Drops the file name, then the separators before it: "x/y//f" gives "x/y". A path without a
// directory part, or directly under the root, needs nothing made and counts as success.
bool makeParentDirs(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && !isSeparator(path[end - 1])) --end;
    while (end > 0 && isSeparator(path[end - 1])) --end;
    return end == 0 || makeDirs(path.substr(0, end));
}

// Replaces the old content; binary mode keeps line ends as given. The result of fclose matters
// because buffered bytes may reach the disk only then.
bool writeWholeFile(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    ok = fclose(f) == 0 && ok;
    return ok;
}

// Reports and carries on: a failed side task does not end the instance.
void complain(const std::string& what) {
    printLine(stderr, "sample-instance " + std::to_string(options.id) + ": " + what + "\n");
}

// Relative to the current directory, so the instance has to run in the directory that holds the
// state tree.
const char* stateFilePath() {
#ifdef _WIN32
    return ".tarv\\private\\state";
#else
    return ".tarv/private/state";
#endif
}

// The id is the byte's offset in the file. Callers keep value within 0..255, since the cast would
// cut off more. A failure to make the directories shows up as a failed open.
bool writeState(int value) {
    makeParentDirs(stateFilePath());
    return writeByteAt(stateFilePath(), options.id, (unsigned char)value);
}

// ---- The command line ---------------------------------------------------------------

#ifdef _WIN32
std::string toUtf8(const WCHAR* text, int count) {
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here. The
    // first call below measures, the second converts.
    if (count == 0) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text, count, NULL, 0, NULL, NULL);
    std::string out((size_t)(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, count, &out[0], n, NULL, NULL);
    return out;
}

// The arguments as the process received them, split by the documented rules
// of the C runtime and kept in UTF-8 (the C runtime's argv would squeeze them
// through the ANSI code page).
std::vector<std::string> commandLineArgs() {
    const WCHAR* p = GetCommandLineW();
    std::vector<std::string> args;
    std::vector<WCHAR> cur;
    // The program name ends at the first blank outside quotes and takes no escapes.
    bool quoted = false;
    while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
        if (*p == L'"')
            quoted = !quoted;
        else
            cur.push_back(*p);
        ++p;
    }
    // Added even when empty, so that index 0 is the program name and parseOptions can start at 1.
    args.push_back(toUtf8(cur.data(), (int)cur.size()));
    for (;;) {
        while (*p == L' ' || *p == L'\t') ++p;
        if (*p == 0) break;
        cur.clear();
        quoted = false;
        while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
            if (*p == L'\\') {
                size_t slashes = 0;
                while (*p == L'\\') {
                    ++slashes;
                    ++p;
                }
                if (*p == L'"') {
                    // Backslashes are special only before a quote, where each pair stands for one.
                    // Two and a quote give one backslash and the quote opens or closes quoting;
                    // three and a quote give one backslash and a literal quote.
                    cur.insert(cur.end(), slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        cur.push_back(L'"');
                        ++p;
                    }
                } else {
                    cur.insert(cur.end(), slashes, L'\\');
                }
                // The pointer already stands behind the backslashes. A quote after an even number
                // of them is left for the next turn, which toggles quoting.
                continue;
            }
            if (*p == L'"')
                quoted = !quoted;
            else
                cur.push_back(*p);
            ++p;
        }
        // Reached for a pair of quotes with nothing between them as well, which gives an empty
        // argument rather than none.
        args.push_back(toUtf8(cur.data(), (int)cur.size()));
    }
    return args;
}
#endif

// Splits at the first "=", so "--report=x=y" has the value "x=y". Plain switches match only
// without "=". Refused numbers are ignored silently. When an option is repeated the last valid one
// wins, except --tag, which collects.
void parseOptions(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        size_t eq = a.find('=');
        std::string key = a.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : a.substr(eq + 1);
        long n = 0;
        if (key == "--serve" && eq == std::string::npos) {
            options.serve = true;
        } else if (key == "--id") {
            // Negative ids are refused because the id becomes a file offset in writeState.
            if (parseNumber(value, 0, INT_MAX, &n)) options.id = n;
        } else if (key == "--exit") {
            if (parseNumber(value, INT_MIN, INT_MAX, &n)) options.exitCode = (int)n;
        } else if (key == "--exit-after") {
            if (parseNumber(value, 0, INT_MAX, &n)) {
                options.exitAfterSet = true;
                options.exitAfterMillis = n;
            }
        } else if (key == "--state") {
            if (parseNumber(value, 0, 255, &n)) {
                options.stateSet = true;
                options.stateValue = (int)n;
            }
        } else if (key == "--report") {
            options.reportPath = value;
        } else if (key == "--pidfile") {
            options.pidfilePath = value;
        } else if (key == "--mkdir") {
            options.mkdirPath = value;
        } else if (key == "--exit-first" && eq == std::string::npos) {
            options.exitFirst = true;
        } else if (key == "--no-adopt" && eq == std::string::npos) {
            options.noAdopt = true;
        } else if (key == "--ignore-term" && eq == std::string::npos) {
            options.ignoreTerm = true;
        } else if (key == "--on-stop") {
            if (parseNumber(value, 0, 255, &n)) {
                options.onStopSet = true;
                options.onStopCode = (int)n;
            }
        } else if (key == "--spawn" && eq == std::string::npos) {
            options.spawnChild = true;
        } else if (key == "--state-after") {
            if (parseNumber(value, 0, INT_MAX, &n)) options.stateAfterMillis = n;
        } else if (key == "--calm-if") {
            options.calmIf = value;
        } else if (key == "--tag") {
            // Keeps the whole argument, not just its value, so that it can go onto the child's
            // command line unchanged.
            options.passOn.push_back(a);
        } else if (key == "--recycle-on-request" && eq == std::string::npos) {
            options.recycleOnRequest = true;
        }
        // Anything else belongs to the real program this one stands in for.
    }
}

// ---- Start-up files and the report ------------------------------------------------

// --recycle-on-request: an instance written against the child library's
// recycle request, the same on both builds: it asks for its replacement and
// ends a second later, once the replacement serves beside it.
void answerRecycleRequests(void*) {
    // Any result but 1 ends this thread; the instance then goes on without answering recycle
    // requests.
    if (vekWaitRecycleRequest(-1) != 1) return;
    printLine(stdout, "sample-instance " + std::to_string(options.id) + " got a recycle request\n");
    if (!writeState(32)) complain("cannot write the state file");
    sleepMillis(1000);
    // Ends the whole process from this thread, whatever the listeners are doing and whatever
    // --exit says.
    exitNow(3);
}

void writeStateNow() {
    if (!writeState(options.stateValue)) complain("cannot write the state file");
}

void writeStartupFiles() {
    // A delayed state byte is left to the idle loop in main.
    if (options.stateSet && options.stateAfterMillis < 0) writeStateNow();
    if (!options.pidfilePath.empty()) {
        std::string path = withId(options.pidfilePath);
        makeParentDirs(path);
        if (!writeWholeFile(path, std::to_string(ownPid))) complain("cannot write " + path);
    }
    if (!options.mkdirPath.empty()) {
        std::string dir = withId(options.mkdirPath);
        std::string deeper = dir + "/sub/deeper";
        std::string content = "instance " + std::to_string(options.id) + "\n";
        // makeDirs creates dir on the way to deeper, so dir needs no call of its own. The first
        // failure skips the remaining steps.
        if (!makeDirs(deeper) || !writeWholeFile(dir + "/data.txt", content) ||
            !writeWholeFile(deeper + "/file.txt", content))
            complain("cannot fill " + dir);
    }
}

// Makes a missing variable distinguishable from one that is set but empty.
std::string envValue(const char* name) {
    const char* v = getenv(name);
    return v == nullptr ? std::string("unset") : std::string(v);
}

// 0 when no child was asked for; -1 when starting it failed, which the report then shows as
// child=-1.
long childPid = 0;

// Needs the listeners' results and childPid, so main calls it after adoption and after starting
// the child. fds is passed in because it has to be gathered much earlier.
void writeReport(const std::vector<std::string>& args, const std::string& fds) {
    std::string r;
    if (childPid != 0) r += "child=" + std::to_string(childPid) + "\n";
    r += "pid=" + std::to_string(ownPid) + "\n";
    r += "id=" + std::to_string(options.id) + "\n";
    r += "argc=" + std::to_string(args.size()) + "\n";
    for (size_t i = 0; i < args.size(); ++i) r += "arg" + std::to_string(i) + "=" + args[i] + "\n";
    for (const char* name : {"HTTP_HANDLE", "SSL_HANDLE", "ORIG_HTTP_HANDLE", "ORIG_SSL_HANDLE"})
        r += std::string("env.") + name + "=" + envValue(name) + "\n";
    for (const Listener& l : listeners) {
        std::string k = l.reportKey;
        r += k + ".bytes=" + std::to_string(l.info.bytesRead) + "\n";
        r += k + ".eof=" + std::to_string(l.info.eofSeen) + "\n";
        r += k + ".family=" + std::to_string(l.info.family) + "\n";
        r += k + ".type=" + std::to_string(l.info.type) + "\n";
        r += k + ".protocol=" + std::to_string(l.info.protocol) + "\n";
        r += k + ".reserved=" + std::to_string(l.info.reserved) + "\n";
        r += k + ".adopted=" + std::string(l.result == 0 ? "1" : "0") + "\n";
    }
#ifdef _WIN32
    // Windows has no sessions or process groups of this kind; fixed values keep the same keys in
    // both reports.
    r += "sid=-1\npgid=-1\n";
#else
    r += "sid=" + std::to_string((long)getsid(0)) + "\n";
    r += "pgid=" + std::to_string((long)getpgrp()) + "\n";
#endif
    r += "fds=" + fds + "\n";

    std::string path = withId(options.reportPath);
    // Written beside the target and then renamed, so a program waiting for the report does not
    // read half of it.
    std::string tmp = path + ".tmp";
    makeParentDirs(path);
    if (!writeWholeFile(tmp, r) || !replaceFile(tmp, path)) complain("cannot write " + path);
}

// ---- HTTP ---------------------------------------------------------------------------

#ifdef _WIN32
typedef int IoSize;
void closeSocket(vek_socket s) { closesocket(s); }
// Must follow the failed accept directly, as another call could overwrite the last error. These
// errors concern the socket or Winsock itself, so retrying is pointless.
bool acceptFailedForGood() {
    int e = WSAGetLastError();
    return e == WSAENOTSOCK || e == WSAEINVAL || e == WSANOTINITIALISED;
}
// Winsock takes this timeout as a DWORD in milliseconds, unlike the timeval of the POSIX version.
void setReceiveTimeout(vek_socket s, long ms) {
    DWORD t = (DWORD)ms;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&t, sizeof t);
}
IoSize sendSome(vek_socket s, const char* p, size_t n) { return send(s, p, (int)n, 0); }
IoSize receiveSome(vek_socket s, char* p, size_t n) { return recv(s, p, (int)n, 0); }
bool interrupted() { return false; }
void shutdownSend(vek_socket s) { shutdown(s, SD_SEND); }
#else
typedef ssize_t IoSize;
void closeSocket(vek_socket s) { close(s); }
bool acceptFailedForGood() { return errno == EBADF || errno == ENOTSOCK || errno == EINVAL; }
void setReceiveTimeout(vek_socket s, long ms) {
    struct timeval t;
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}
// MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE.
IoSize sendSome(vek_socket s, const char* p, size_t n) { return send(s, p, n, MSG_NOSIGNAL); }
IoSize receiveSome(vek_socket s, char* p, size_t n) { return recv(s, p, n, 0); }
bool interrupted() { return errno == EINTR; }
void shutdownSend(vek_socket s) { shutdown(s, SHUT_WR); }
#endif

// A client that sends nothing must not hold a listener for ever.
const long requestTimeoutMillis = 5000;

// send may take only part of the data, so the loop continues from what was accepted. A result of 0
// counts as failure, otherwise the loop might not end.
bool sendAll(vek_socket s, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        IoSize n = sendSome(s, data.data() + done, data.size() - done);
        if (n < 0 && interrupted()) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// The request head, up to the blank line (or what arrived before the peer
// stopped, timed out or sent too much).
std::string readRequestHead(vek_socket s) {
    std::string head;
    char buf[1024];
    // Tested before each receive, so the head can reach 16383 + 1024 = 17407 bytes.
    while (head.size() < 16384) {
        IoSize n = receiveSome(s, buf, sizeof buf);
        if (n < 0 && interrupted()) continue;
        if (n <= 0) break;
        head.append(buf, (size_t)n);
        // Searches everything received so far, because the blank line can be split over two
        // receives.
        if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos)
            break;
    }
    return head;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs both digits inside the text: "%41" gives 4 * 16 + 1 = 65, "A", while
        // "%4" and "%zz" stay as they are. A plus sign is not turned into a blank.
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
            hexDigit(text[i + 2]) >= 0) {
            out += (char)(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// exitAfter is only a wish here; serveConnection carries it out after the answer has gone out.
struct Reply {
    int status = 200;
    std::string body;
    bool exitAfter = false;
    int exitCode = 0;
};

// Text shorter than the prefix compares as unequal, so no length check is needed.
bool startsWith(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Carries out the state, sleep and print requests itself before returning; only the exit is
// deferred. An empty head gives an empty method and so status 400.
Reply answer(const std::string& head) {
    Reply reply;
    std::string idText = std::to_string(options.id);
    size_t lineEnd = head.find_first_of("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string target = sp1 == std::string::npos ? std::string()
                                                  : line.substr(sp1 + 1, sp2 == std::string::npos
                                                                             ? std::string::npos
                                                                             : sp2 - sp1 - 1);
    // For "GET /state/5?x HTTP/1.0" the blanks are at 3 and 14, the target is the ten characters
    // between them, and cutting at "?" leaves "/state/5".
    target = target.substr(0, target.find('?'));
    long n = 0;
    if (method != "GET" || target.empty()) {
        reply.status = 400;
        reply.body = "bad request\n";
    } else if (target == "/") {
        reply.body = "instance " + idText + " pid " + std::to_string(ownPid) + "\n";
    } else if (startsWith(target, "/exit/")) {
        // POSIX passes only the low eight bits of an exit code to the parent, so -1 arrives there
        // as 255.
        if (parseNumber(target.substr(6), -1, 255, &n)) {
            reply.body = "bye " + idText + "\n";
            reply.exitAfter = true;
            reply.exitCode = (int)n;
        } else {
            reply.status = 400;
            reply.body = "exit code must be -1..255\n";
        }
    } else if (startsWith(target, "/state/")) {
        if (!parseNumber(target.substr(7), 0, 255, &n)) {
            reply.status = 400;
            reply.body = "state must be 0..255\n";
        } else if (!writeState((int)n)) {
            reply.status = 500;
            reply.body = "cannot write the state file\n";
        } else {
            reply.body = "state " + idText + " " + std::to_string(n) + "\n";
        }
    } else if (startsWith(target, "/sleep/")) {
        if (parseNumber(target.substr(7), 0, INT_MAX, &n)) {
            // Blocks the thread of this listener, so its next client waits; the other listener
            // keeps answering.
            sleepMillis(n);
            reply.body = "slept " + idText + "\n";
        } else {
            reply.status = 400;
            reply.body = "sleep takes milliseconds\n";
        }
    } else if (startsWith(target, "/print/")) {
        // Decoding lets the request line carry blanks and line ends in the text to print.
        std::string text = percentDecode(target.substr(7)) + "\n";
        printLine(stdout, text);
        printLine(stderr, text);
        reply.body = "printed " + idText + "\n";
    } else {
        reply.status = 404;
        reply.body = "not found\n";
    }
    return reply;
}

// The default stands for 500, the one other status that answer sets.
const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Internal Server Error";
    }
}

// Owns client and closes it. The order is answer, half-close, drain, close, exit; exiting earlier
// could cost the client its reply.
void serveConnection(vek_socket client) {
    setReceiveTimeout(client, requestTimeoutMillis);
    Reply reply = answer(readRequestHead(client));
    std::string response = "HTTP/1.0 " + std::to_string(reply.status) + " " +
                           reasonPhrase(reply.status) + "\r\nContent-Type: text/plain\r\n" +
                           "Content-Length: " + std::to_string(reply.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + reply.body;
    // The result is not needed: after a failed send the connection is closed and a requested exit
    // still happens.
    sendAll(client, response);
    // Close gracefully: half-close, then wait (bounded) for the client to
    // finish, so that unread bytes do not turn the close into a reset that
    // loses the answer.
    shutdownSend(client);
    setReceiveTimeout(client, 1000);
    char scratch[512];
    for (;;) {
        IoSize n = receiveSome(client, scratch, sizeof scratch);
        if (n < 0 && interrupted()) continue;
        if (n <= 0) break;
    }
    closeSocket(client);
    if (reply.exitAfter) exitNow(reply.exitCode);
}

// Handles one connection at a time, so a listener's requests are answered in turn. A lasting
// accept error ends this thread but not the process.
void serveListener(void* arg) {
    Listener* l = static_cast<Listener*>(arg);
    for (;;) {
        vek_socket client = accept(l->socket, nullptr, nullptr);
        if (client == VEK_INVALID_SOCKET) {
            // Tested before anything else is called, because other calls may change errno.
            if (interrupted()) continue;
            if (acceptFailedForGood()) {
                complain(std::string("cannot accept on ") + l->envName);
                return;
            }
            // Out of descriptors or a connection reset while queued: try again shortly.
            sleepMillis(50);
            continue;
        }
        serveConnection(client);
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::string fds;
    std::vector<std::string> args = commandLineArgs();
#else
    // Has to come first, so that the list holds just what the process was started with.
    std::string fds = openDescriptors();
    std::vector<std::string> args(argv, argv + argc);
    // A closed reader of stdout or stderr then causes a write error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
#endif
    // Needed before the first printLine and also before exitNow, since both take the lock.
    initOutputLock();
    ownPid = currentPid();
    parseOptions(args);
    // The file's existence alone counts, its content is not read. Serving is forced on, so the
    // instance stays up even without an adopted listener. Clearing stateSet also cancels
    // --state-after.
    if (!options.calmIf.empty()) {
        FILE* calm = fopen(options.calmIf.c_str(), "rb");
        if (calm != nullptr) {
            fclose(calm);
            options.stateSet = false;
            options.exitAfterSet = false;
            options.exitFirst = false;
            options.serve = true;
        }
    }
    // Before anything else, so that it ends before vek has handed it anything.
    if (options.exitFirst) exitNow(options.exitCode);
    // Comes before the "started" line, so whoever waits for that line can send a signal and find
    // it handled.
    watchSignals();

    std::string idText = std::to_string(options.id);
    printLine(stdout, "sample-instance " + idText + " pid " + std::to_string(ownPid) + " started\n");
    printLine(stderr, "sample-instance " + idText + " stderr\n");

    writeStartupFiles();

    int adopted = 0;
    for (Listener& l : listeners) {
        if (options.noAdopt) break;
        // One after the other on this thread, as the library demands. A failed listener is
        // reported and the other one is still tried.
        l.result = vekAdoptListener(l.envName, &l.socket, &l.info);
        if (l.result < 0) complain(l.info.message);
        if (l.result == 0) ++adopted;
    }

    // Started after adoption, so the adopted sockets and their pipes are put to the inheritance
    // test. The child gets the same id but no file options, so it leaves this instance's files
    // alone; it ends by itself after 600000 ms, ten minutes.
    if (options.spawnChild) {
        std::string childArgs = "--id=" + idText + " --no-adopt --exit-after=600000";
        for (const std::string& a : options.passOn) childArgs += " " + a;
        childPid = startChild(childArgs);
        if (childPid < 0) complain("cannot start a child");
    }
    if (!options.reportPath.empty()) writeReport(args, fds);

    // With nothing to serve and nothing timed the instance ends at once with the --exit code.
    if (adopted == 0 && !options.exitAfterSet && !options.serve) exitNow(options.exitCode);

    for (Listener& l : listeners) {
        if (l.result == 0 && !startThread(serveListener, &l))
            complain(std::string("cannot start serving ") + l.envName);
    }
    if (options.recycleOnRequest && !startThread(answerRecycleRequests, nullptr))
        complain("cannot start waiting for recycle requests");
    // Idle in short slices, to tell of every hangup that arrives.
    long left = options.exitAfterMillis;
    // -1 means that no write is pending, either because none was asked for or because it is done.
    long stateIn = options.stateSet ? options.stateAfterMillis : -1;
    for (;;) {
        // The difference is the time slept so far. It also works without --exit-after: both start
        // at 0, and after three slices of 10 left is -30, which gives 30.
        if (stateIn >= 0 && options.exitAfterMillis - left >= stateIn) {
            writeStateNow();
            stateIn = -1;
        }
        // Tested after the state write, so with --state-after=50 --exit-after=50 the byte is
        // written before the process ends.
        if (options.exitAfterSet && left <= 0) exitNow(options.exitCode);
        // Fine slices only while something is timed: 65 idle instances must
        // not keep the machine busy.
        long slice = options.exitAfterSet || stateIn >= 0 ? 10 : 200;
        // Shortens the last slice: --exit-after=25 sleeps 10, 10 and 5.
        if (options.exitAfterSet && left < slice) slice = left;
        sleepMillis(slice);
        left -= slice;
        while (takeHangup()) printLine(stdout, "sample-instance " + idText + " got SIGHUP\n");
        // Seen only between slices, so a stop request may wait up to 200 ms. Without --on-stop
        // nothing sets the flag.
        if (takeStop()) {
            printLine(stdout, "sample-instance " + idText + " asked to stop\n");
            exitNow(options.onStopCode);
        }
    }
}
