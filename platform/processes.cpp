// Processes, pipes, handle flags and the environment over POSIX: a child is
// started with posix_spawn, its process handle is a pidfd, and the layer is
// the only one that reaps it.
#include "platform/layer.h"

#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// ---- The process table ---------------------------------------------------------------
// Both handles of a process (the pidfd and its copy) name one record, so that
// they answer the same exit code. A record goes once both handles are closed;
// a child still running then is kept as an orphan pid and reaped later, so no
// zombie outlives the layer's next look. Records are numbered, not keyed by
// pid: once a process is reaped its pid can be given to a new child while
// the old handles are still open.
struct ProcessRecord {
    pid_t pid = 0;
    int handles = 0;
    bool ended = false; // ended and reaped: the pid may belong to another process now
    DWORD exitCode = STILL_ACTIVE;
    bool ownGroup = false;   // started with CREATE_NO_WINDOW: leads a session and group
    bool terminated = false; // ended by TerminateProcess or TerminateJobObject
    DWORD terminateCode = 0; // the exit code those calls asked for
};

// A job object: the processes assigned to it. A member is remembered by its
// record, so that a pid the layer has reaped (and may be reused) is never
// signalled.
struct JobRecord {
    std::vector<uint64_t> members;
};

std::mutex tableLock;
// Never destroyed: instances outlive the supervisor, and exit() must not
// tear down the tables that still describe them.
std::map<int, uint64_t>& recordOfHandle = *new std::map<int, uint64_t>;
std::map<uint64_t, ProcessRecord>& processes = *new std::map<uint64_t, ProcessRecord>;
uint64_t nextRecord = 1;
std::vector<pid_t> orphans;
std::map<int, JobRecord>& jobs = *new std::map<int, JobRecord>;

// The exit code of a process that has ended: s for an exit status s, 128 + n
// for a death by signal n.
DWORD exitCodeOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (DWORD)(info.si_status & 0xff);
    return (DWORD)(128 + info.si_status);
}

// Reaps the process if it has ended. False with errno set when it cannot be
// asked (it was reaped elsewhere).
bool reapIfEnded(ProcessRecord& record) {
    if (record.ended) return true;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)record.pid, &info, WEXITED | WNOHANG) != 0) return false;
    if (info.si_pid != 0) {
        record.ended = true;
        // Windows gives a terminated process the exit code that ended it.
        bool killed = info.si_code != CLD_EXITED && info.si_status == SIGKILL;
        record.exitCode = record.terminated && killed ? record.terminateCode : exitCodeOf(info);
    }
    return true;
}

// Ends the process of a record the layer has not reaped (so its pid is still
// its own), and with it its whole group when it leads one.
void terminateLocked(ProcessRecord& record, UINT exitCode) {
    if (record.ended) return;
    if (!record.terminated) {
        record.terminated = true;
        record.terminateCode = exitCode;
    }
    if (record.ownGroup) kill(-record.pid, SIGKILL);
    kill(record.pid, SIGKILL);
}

void sweepOrphansLocked() {
    for (size_t i = 0; i < orphans.size();) {
        int status;
        pid_t r = waitpid(orphans[i], &status, WNOHANG);
        if (r == 0) {
            ++i;
            continue;
        }
        orphans[i] = orphans.back();
        orphans.pop_back();
    }
}

void trackHandleLocked(int fd, uint64_t record) {
    recordOfHandle[fd] = record;
    processes[record].handles++;
}

bool isOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

long long nowMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// ---- Program lookup --------------------------------------------------------------------

bool isExecutableFile(const std::string& path, bool* existsButDenied) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (access(path.c_str(), X_OK) == 0) return true;
    *existsButDenied = true;
    return false;
}

// The file to execute for the program name of a command line, or the Windows
// error for why there is none. A name with a separator is a path; a bare name
// is looked for on PATH only, never in the current directory.
bool resolveProgram(const std::u16string& name, bool chdirFollows, std::string* path,
                    DWORD* error) {
    if (name.empty()) {
        *error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (name.find(u'/') != std::u16string::npos || name.find(u'\\') != std::u16string::npos) {
        *path = layer::osPath(name.c_str());
        // Windows resolves a relative program against the parent's directory,
        // not the child's.
        if (chdirFollows && (*path)[0] != '/') {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) {
                *error = layer::win32ErrorFromErrno(errno);
                return false;
            }
            *path = std::string(cwd) + "/" + *path;
        }
        return true;
    }
    std::string bare = layer::toAcp(name.c_str(), name.size());
    const char* searchPath = getenv("PATH");
    bool denied = false;
    if (searchPath) {
        std::string list = searchPath;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            std::string dir = list.substr(start, end - start);
            start = end + 1;
            if (dir.empty()) continue; // an empty entry would mean the current directory
            std::string candidate = dir + "/" + bare;
            if (isExecutableFile(candidate, &denied)) {
                *path = candidate;
                return true;
            }
        }
    }
    *error = denied ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    return false;
}

// ---- Spawning --------------------------------------------------------------------------

// What posix_spawn needs, released on every path out of CreateProcessW.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    std::vector<int> temporaries; // parent-side copies of standard sources
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (int fd : temporaries) close(fd);
    }
};

// Puts the record's three handles on 0, 1 and 2 of the child. A source that
// sits on a standard descriptor is first copied out of the way in the parent,
// so no dup2 can overwrite a source still to be used. An invalid or closed
// handle gives the child /dev/null. Handle 0 names descriptor 0 in the input
// slot, where GetStdHandle(STD_INPUT_HANDLE) gives it; in an output slot it can
// only be the NULL of an unset handle.
bool placeStandardHandles(const STARTUPINFOW& startup, SpawnSetup& setup) {
    const HANDLE sources[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
    for (int target = 0; target < 3; ++target) {
        int fd = layer::fdOf(sources[target]);
        bool usable = sources[target] != INVALID_HANDLE_VALUE && isOpen(fd) &&
                      !(fd == 0 && target != 0);
        int err;
        if (!usable) {
            err = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                   target == 0 ? O_RDONLY : O_WRONLY, 0);
        } else {
            if (fd < 3) {
                int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (copy < 0) {
                    layer::setLastErrorFromErrno(errno);
                    return false;
                }
                setup.temporaries.push_back(copy);
                fd = copy;
            }
            err = posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
        }
        if (err != 0) {
            layer::setLastErrorFromErrno(err);
            return false;
        }
    }
    return true;
}

// An ANSI environment block: "name=value\0 ... \0\0".
std::vector<char*> environmentFromBlock(const char* block, std::vector<std::string>& storage) {
    for (const char* p = block; *p; p += strlen(p) + 1) storage.emplace_back(p);
    std::vector<char*> result;
    for (auto& entry : storage) result.push_back(&entry[0]);
    result.push_back(nullptr);
    return result;
}

// How long poll may wait now, given the caller's time-out and its deadline.
int pollSlice(DWORD milliseconds, long long deadline) {
    if (milliseconds == INFINITE) return -1;
    long long left = deadline - nowMillis();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : (int)left;
}

DWORD waitForProcesses(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                       DWORD dwMilliseconds, bool alertable) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<struct pollfd> polls(nCount);
    std::vector<bool> signalled(nCount, false);
    {
        std::lock_guard<std::mutex> guard(tableLock);
        for (DWORD i = 0; i < nCount; ++i) {
            int fd = layer::fdOf(lpHandles[i]);
            auto it = recordOfHandle.find(fd);
            if (lpHandles[i] == INVALID_HANDLE_VALUE || it == recordOfHandle.end() || !isOpen(fd)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            polls[i] = {fd, POLLIN, 0};
            signalled[i] = processes[it->second].ended;
        }
    }
    long long deadline = dwMilliseconds == INFINITE ? 0 : nowMillis() + dwMilliseconds;
    int wakeFd = alertable ? layer::apcWakeFd() : -1;
    for (;;) {
        bool woken = false;
        // A pidfd turns readable when its process ends, and stays so.
        std::vector<struct pollfd> pending;
        std::vector<DWORD> index;
        for (DWORD i = 0; i < nCount; ++i)
            if (!signalled[i]) {
                pending.push_back(polls[i]);
                index.push_back(i);
            }
        size_t objects = pending.size();
        if (wakeFd >= 0) pending.push_back({wakeFd, POLLIN, 0});
        int timeout = objects < nCount && !bWaitAll ? 0 : pollSlice(dwMilliseconds, deadline);
        if (!pending.empty()) {
            int r = poll(pending.data(), pending.size(), timeout);
            if (r < 0 && errno != EINTR) {
                layer::setLastErrorFromErrno(errno);
                return WAIT_FAILED;
            }
            woken = r > 0 && wakeFd >= 0 && (pending[objects].revents & POLLIN);
            for (size_t k = 0; r > 0 && k < objects; ++k) {
                if (pending[k].revents & POLLNVAL) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return WAIT_FAILED;
                }
                if (pending[k].revents & (POLLIN | POLLHUP | POLLERR)) signalled[index[k]] = true;
            }
        }
        if (bWaitAll) {
            bool all = true;
            for (DWORD i = 0; i < nCount; ++i) all = all && signalled[i];
            if (all) return WAIT_OBJECT_0;
        } else {
            for (DWORD i = 0; i < nCount; ++i)
                if (signalled[i]) return WAIT_OBJECT_0 + i;
        }
        // An object that is signalled wins over a queued APC.
        if (woken && layer::runQueuedApcs()) return WAIT_IO_COMPLETION;
        if (dwMilliseconds != INFINITE && nowMillis() >= deadline) return WAIT_TIMEOUT;
    }
}

} // namespace

namespace layer {

std::vector<std::u16string> splitCommandLine(const WCHAR* commandLine) {
    std::vector<std::u16string> args;
    const WCHAR* p = commandLine ? commandLine : u"";
    auto isBlank = [](WCHAR c) { return c == u' ' || c == u'\t'; };

    // The program name: quotes group and vanish, backslashes are plain.
    std::u16string program;
    bool quoted = false;
    for (; *p && (quoted || !isBlank(*p)); ++p) {
        if (*p == u'"') quoted = !quoted;
        else program += *p;
    }
    args.push_back(program);

    for (;;) {
        while (isBlank(*p)) ++p;
        if (!*p) break;
        std::u16string arg;
        quoted = false;
        while (*p && (quoted || !isBlank(*p))) {
            size_t backslashes = 0;
            while (p[backslashes] == u'\\') ++backslashes;
            if (p[backslashes] == u'"') {
                arg.append(backslashes / 2, u'\\');
                p += backslashes;
                if (backslashes % 2 == 1) {
                    arg += u'"';
                    ++p;
                } else if (quoted && p[1] == u'"') {
                    // "" inside quotes: a literal quote, and still quoted.
                    arg += u'"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else if (backslashes > 0) {
                arg.append(backslashes, u'\\');
                p += backslashes;
            } else {
                arg += *p++;
            }
        }
        args.push_back(arg);
    }
    return args;
}

std::u16string quoteArgument(const std::u16string& argument) {
    if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos)
        return argument;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (WCHAR c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') out.append(2 * backslashes + 1, u'\\');
        else out.append(backslashes, u'\\');
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote must not escape it.
    out.append(2 * backslashes, u'\\');
    out += u'"';
    return out;
}

void forgetProcessHandle(int fd) {
    forgetThreadHandle(fd);
    std::lock_guard<std::mutex> guard(tableLock);
    auto job = jobs.find(fd);
    if (job != jobs.end()) {
        for (uint64_t member : job->second.members) {
            auto rec = processes.find(member);
            if (rec == processes.end() || --rec->second.handles > 0) continue;
            bool known = reapIfEnded(rec->second);
            if (known && !rec->second.ended) orphans.push_back(rec->second.pid);
            processes.erase(rec);
        }
        jobs.erase(job);
    }
    auto it = recordOfHandle.find(fd);
    if (it == recordOfHandle.end()) return;
    uint64_t id = it->second;
    recordOfHandle.erase(it);
    auto rec = processes.find(id);
    if (rec != processes.end() && --rec->second.handles <= 0) {
        bool known = reapIfEnded(rec->second);
        if (known && !rec->second.ended) orphans.push_back(rec->second.pid);
        processes.erase(rec);
    }
    sweepOrphansLocked();
}

bool trackedProcessEnded(DWORD pid, bool* tracked) {
    std::lock_guard<std::mutex> guard(tableLock);
    *tracked = false;
    for (const auto& handle : recordOfHandle) {
        const ProcessRecord& record = processes[handle.second];
        if (record.pid != (pid_t)pid || record.ended) continue;
        *tracked = true;
        struct pollfd p = {handle.first, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    return false;
}

size_t trackedProcessCount() {
    std::lock_guard<std::mutex> guard(tableLock);
    sweepOrphansLocked();
    return processes.size() + orphans.size();
}

int liftAboveStdio(int fd, bool inheritable) {
    if (fd < 0 || fd > 2) return fd;
    int copy = fcntl(fd, inheritable ? F_DUPFD : F_DUPFD_CLOEXEC, 3);
    int e = errno;
    close(fd);
    errno = e;
    return copy;
}

} // namespace layer

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    if (layer::failpoint("CreateProcessW")) return FALSE;
    if ((!lpApplicationName && !lpCommandLine) || !lpStartupInfo || !lpProcessInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(tableLock);
        sweepOrphansLocked();
    }

    std::vector<std::u16string> args =
        layer::splitCommandLine(lpCommandLine ? lpCommandLine : lpApplicationName);
    std::u16string program = lpApplicationName ? std::u16string(lpApplicationName) : args[0];

    std::string directory;
    if (lpCurrentDirectory) {
        directory = layer::osPath(lpCurrentDirectory);
        struct stat st;
        if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }

    std::string path;
    DWORD error = ERROR_SUCCESS;
    bool pathGiven = lpApplicationName != nullptr;
    if (pathGiven) {
        if (program.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        path = layer::osPath(program.c_str());
        if (lpCurrentDirectory && path[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
        }
    } else if (!resolveProgram(program, lpCurrentDirectory != nullptr, &path, &error)) {
        SetLastError(error);
        return FALSE;
    }

    std::vector<std::string> argStorage;
    for (auto& a : args) argStorage.push_back(layer::toAcp(a.c_str(), a.size()));
    std::vector<char*> argv;
    for (auto& a : argStorage) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    std::vector<char*> envBlock;
    char** envp = environ;
    if (lpEnvironment) {
        envBlock = environmentFromBlock(static_cast<const char*>(lpEnvironment), envStorage);
        envp = envBlock.data();
    }

    SpawnSetup setup;
    int err = 0;
    if (lpCurrentDirectory)
        err = posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
    if (err == 0 && (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) &&
        !placeStandardHandles(*lpStartupInfo, setup))
        return FALSE;
    // Without inheritance only the standard descriptors pass.
    if (err == 0 && !bInheritHandles)
        err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The layer ignores SIGPIPE; the child gets it back at its default, and
    // starts with no signal blocked.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A windowless console process has no terminal: give it a session of its own.
    if (dwCreationFlags & CREATE_NO_WINDOW) flags |= POSIX_SPAWN_SETSID;
    if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (err == 0) err = posix_spawnattr_setsigmask(&setup.attributes, &mask);
    if (err == 0) err = posix_spawnattr_setflags(&setup.attributes, flags);
    if (err != 0) {
        layer::setLastErrorFromErrno(err);
        return FALSE;
    }

    // glibc's posix_spawn reports a failed exec synchronously.
    pid_t pid;
    err = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp);
    if (err != 0) {
        SetLastError(err == ENOENT ? layer::pathErrorFromErrno(err, path)
                                   : layer::win32ErrorFromErrno(err));
        return FALSE;
    }

    std::lock_guard<std::mutex> guard(tableLock);
    int processFd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (processFd >= 0) processFd = layer::liftAboveStdio(processFd, false);
    int threadFd = processFd >= 0 ? fcntl(processFd, F_DUPFD_CLOEXEC, 3) : -1;
    if (threadFd < 0) {
        // Without a handle nobody could wait for the child, and a failed
        // CreateProcessW starts nothing on Windows: a child left running would
        // go on serving on every socket it inherited after the caller gave up.
        int e = errno;
        if (processFd >= 0) close(processFd);
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        layer::setLastErrorFromErrno(e);
        return FALSE;
    }
    uint64_t record = nextRecord++;
    processes[record].pid = pid;
    processes[record].ownGroup = (dwCreationFlags & CREATE_NO_WINDOW) != 0;
    trackHandleLocked(processFd, record);
    trackHandleLocked(threadFd, record);
    lpProcessInformation->hProcess = layer::handleOf(processFd);
    lpProcessInformation->hThread = layer::handleOf(threadFd);
    lpProcessInformation->dwProcessId = (DWORD)pid;
    lpProcessInformation->dwThreadId = (DWORD)pid;
    return TRUE;
}

BOOL CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                DWORD nSize) {
    if (layer::failpoint("CreatePipe")) return FALSE;
    if (!hReadPipe || !hWritePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool inheritable = lpPipeAttributes && lpPipeAttributes->bInheritHandle;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    for (int& fd : fds) {
        fd = layer::liftAboveStdio(fd, false);
        if (fd >= 0 && inheritable) fcntl(fd, F_SETFD, 0);
    }
    if (fds[0] < 0 || fds[1] < 0) {
        int e = errno;
        for (int fd : fds)
            if (fd >= 0) close(fd);
        layer::setLastErrorFromErrno(e);
        return FALSE;
    }
    // The default Linux pipe (64 KiB) already holds far more than a hand-off
    // record; a larger request is honoured where the kernel allows.
    if (nSize > 65536) fcntl(fds[1], F_SETPIPE_SZ, nSize > (DWORD)INT_MAX ? INT_MAX : (int)nSize);
    *hReadPipe = layer::handleOf(fds[0]);
    *hWritePipe = layer::handleOf(fds[1]);
    return TRUE;
}

HANDLE GetCurrentProcess(void) { return (HANDLE)(intptr_t)-1; }

DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                     HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle, DWORD dwDesiredAccess,
                     BOOL bInheritHandle, DWORD dwOptions) {
    (void)dwDesiredAccess; // POSIX descriptors carry no access mask to narrow
    if (layer::failpoint("DuplicateHandle")) return FALSE;
    // Only copies within this process exist here.
    if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    int source = layer::fdOf(hSourceHandle);
    if (hSourceHandle == INVALID_HANDLE_VALUE || !isOpen(source)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool closeSource = dwOptions & DUPLICATE_CLOSE_SOURCE;
    if (!lpTargetHandle && !closeSource) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int copy = -1, e = 0;
    if (lpTargetHandle) {
        copy = fcntl(source, bInheritHandle ? F_DUPFD : F_DUPFD_CLOEXEC, 3);
        e = errno;
        if (copy >= 0) {
            std::lock_guard<std::mutex> guard(tableLock);
            auto it = recordOfHandle.find(source);
            if (it != recordOfHandle.end()) trackHandleLocked(copy, it->second);
        }
    }
    // Windows closes the source even when the copy fails.
    if (closeSource) CloseHandle(hSourceHandle);
    if (lpTargetHandle && copy < 0) {
        layer::setLastErrorFromErrno(e);
        return FALSE;
    }
    if (lpTargetHandle) *lpTargetHandle = layer::handleOf(copy);
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    if (layer::failpoint("WaitForMultipleObjects")) return WAIT_FAILED;
    return waitForProcesses(nCount, lpHandles, bWaitAll, dwMilliseconds, false);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                               DWORD dwMilliseconds, BOOL bAlertable) {
    // One failpoint for both forms: the supervisor's wait is the one tests reach.
    if (layer::failpoint("WaitForMultipleObjects")) return WAIT_FAILED;
    return waitForProcesses(nCount, lpHandles, bWaitAll, dwMilliseconds, bAlertable != FALSE);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return waitForProcesses(1, &hHandle, FALSE, dwMilliseconds, false);
}

HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCWSTR lpName) {
    if (layer::failpoint("CreateJobObjectW")) return NULL;
    // Named jobs would be shared between processes, which the layer cannot do.
    if (lpName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return NULL;
    }
    bool inheritable = lpJobAttributes && lpJobAttributes->bInheritHandle;
    // Any descriptor will do as the handle; /dev/null holds nothing.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fd = layer::liftAboveStdio(fd, false);
    if (fd < 0) {
        layer::setLastErrorFromErrno(errno);
        return NULL;
    }
    if (inheritable) fcntl(fd, F_SETFD, 0);
    std::lock_guard<std::mutex> guard(tableLock);
    jobs[fd] = JobRecord{};
    return layer::handleOf(fd);
}

BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
    if (layer::failpoint("AssignProcessToJobObject")) return FALSE;
    std::lock_guard<std::mutex> guard(tableLock);
    auto job = jobs.find(layer::fdOf(hJob));
    auto handle = recordOfHandle.find(layer::fdOf(hProcess));
    if (job == jobs.end() || handle == recordOfHandle.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ProcessRecord& record = processes[handle->second];
    // Windows refuses a process that has already ended.
    if (!reapIfEnded(record) || record.ended) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    for (uint64_t member : job->second.members)
        if (member == handle->second) return TRUE;
    // The job holds the record like a handle does, so the process stays known
    // (and unreaped while it lives) as long as the job exists.
    job->second.members.push_back(handle->second);
    record.handles++;
    return TRUE;
}

BOOL TerminateJobObject(HANDLE hJob, UINT uExitCode) {
    if (layer::failpoint("TerminateJobObject")) return FALSE;
    std::lock_guard<std::mutex> guard(tableLock);
    auto job = jobs.find(layer::fdOf(hJob));
    if (job == jobs.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Not reaped first: a leader that has ended but is not yet reaped still
    // holds its pid, so what is left of its group can be ended safely.
    for (uint64_t member : job->second.members) terminateLocked(processes[member], uExitCode);
    return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    if (layer::failpoint("TerminateProcess")) return FALSE;
    std::lock_guard<std::mutex> guard(tableLock);
    auto handle = recordOfHandle.find(layer::fdOf(hProcess));
    if (handle == recordOfHandle.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ProcessRecord& record = processes[handle->second];
    if (!reapIfEnded(record)) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    // Windows refuses to end a process that has already ended.
    if (record.ended) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The process alone: only a job reaches what it started.
    bool group = record.ownGroup;
    record.ownGroup = false;
    terminateLocked(record, uExitCode);
    record.ownGroup = group;
    return TRUE;
}

BOOL PostProcessCtrlEvent(HANDLE hProcess, DWORD dwCtrlEvent) {
    int signo;
    switch (dwCtrlEvent) {
    case CTRL_TERM_EVENT: signo = SIGTERM; break;
    case CTRL_HANGUP_EVENT: signo = SIGHUP; break;
    case CTRL_C_EVENT: signo = SIGINT; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    int fd = layer::fdOf(hProcess);
    {
        std::lock_guard<std::mutex> guard(tableLock);
        if (recordOfHandle.find(fd) == recordOfHandle.end() || !isOpen(fd)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    // Through the pidfd, so that a reused pid is never hit.
    if (syscall(SYS_pidfd_send_signal, fd, signo, nullptr, 0) != 0 && errno != ESRCH) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (layer::failpoint("GetExitCodeProcess")) return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hProcess == GetCurrentProcess()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    std::lock_guard<std::mutex> guard(tableLock);
    sweepOrphansLocked();
    auto it = recordOfHandle.find(layer::fdOf(hProcess));
    if (it == recordOfHandle.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ProcessRecord& record = processes[it->second];
    if (!reapIfEnded(record)) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    *lpExitCode = record.exitCode;
    return TRUE;
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    int wakeFd = bAlertable ? layer::apcWakeFd() : -1;
    if (wakeFd < 0) {
        Sleep(dwMilliseconds);
        return 0;
    }
    long long deadline = dwMilliseconds == INFINITE ? 0 : nowMillis() + dwMilliseconds;
    for (;;) {
        struct pollfd p = {wakeFd, POLLIN, 0};
        int r = poll(&p, 1, pollSlice(dwMilliseconds, deadline));
        if (r > 0 && layer::runQueuedApcs()) return WAIT_IO_COMPLETION;
        if (dwMilliseconds != INFINITE && nowMillis() >= deadline) return 0;
    }
}

ULONGLONG GetTickCount64(void) { return (ULONGLONG)nowMillis(); }

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    struct timespec left = {(time_t)(dwMilliseconds / 1000), (long)(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    if (!lpName || !*lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = layer::toAcp(lpName);
    int r = lpValue ? setenv(name.c_str(), layer::toAcp(lpValue).c_str(), 1)
                    : unsetenv(name.c_str());
    if (r != 0) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

HANDLE GetStdHandle(DWORD nStdHandle) {
    int fd;
    switch (nStdHandle) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
    }
    if (!isOpen(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return layer::handleOf(fd);
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
    if (layer::failpoint("SetHandleInformation")) return FALSE;
    int fd = layer::fdOf(hObject);
    int current = hObject == INVALID_HANDLE_VALUE ? -1 : fcntl(fd, F_GETFD);
    if (current == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dwMask & HANDLE_FLAG_INHERIT) {
        int wanted = (dwFlags & HANDLE_FLAG_INHERIT) ? (current & ~FD_CLOEXEC)
                                                     : (current | FD_CLOEXEC);
        if (fcntl(fd, F_SETFD, wanted) != 0) {
            layer::setLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
    if (!lpdwFlags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int current = hObject == INVALID_HANDLE_VALUE ? -1 : fcntl(layer::fdOf(hObject), F_GETFD);
    if (current == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpdwFlags = (current & FD_CLOEXEC) ? 0 : HANDLE_FLAG_INHERIT;
    return TRUE;
}
