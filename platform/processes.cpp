// Processes and jobs over POSIX: a child is started with posix_spawn, its
// process handle is a pidfd (its thread handle a second row on the same
// descriptor), and the layer is the only one that reaps it. A job is a row
// with no descriptor: what it holds is the records of its members, and a
// windowless member's reach is its process group.
#include "platform/layer.h"

#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

extern char** environ;

namespace {

// A small /proc file whole; "" when it cannot be read.
std::string procText(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
    close(fd);
    return text;
}

// ---- Process records -------------------------------------------------------------------
// Both handles of a process (the pidfd's two rows), their copies and the jobs
// it was assigned to hold one record, so that they answer the same exit code.
// The record goes with the last of them; a child still running then is kept as
// an orphan pid and reaped later, so no zombie outlives the layer's next look.
// Once a process is reaped its pid can be given to a new child while the old
// handles are still open: a reaped record never touches its pid again.
struct ProcessRecord {
    pid_t pid = 0;
    bool ended = false; // ended and reaped: the pid may belong to another process now
    DWORD exitCode = STILL_ACTIVE;
    bool ownGroup = false;   // started with CREATE_NO_WINDOW: leads a session and group
    bool terminated = false; // ended by TerminateProcess or TerminateJobObject
    DWORD terminateCode = 0; // the exit code those calls asked for
};

// A job object: the records of the processes assigned to it. A member is held
// by its record, so that a pid the layer has reaped (and may be reused) is
// never signalled, and the record stays while the job does.
struct JobRecord {
    std::vector<std::shared_ptr<ProcessRecord>> members;
};

// Guards the fields of every record, the pids of the live ones and the
// orphans. Recursive: the last reference to a record may go while it is held,
// and the record's release takes it again.
std::recursive_mutex recordLock;
// Never destroyed: instances outlive the supervisor, and exit() must not
// tear down what still describes them.
std::unordered_map<pid_t, std::weak_ptr<ProcessRecord>>& liveByPid =
    *new std::unordered_map<pid_t, std::weak_ptr<ProcessRecord>>;
std::vector<pid_t>& orphans = *new std::vector<pid_t>;

void reapAdoptedLocked();

// The exit code of a process that has ended: s for an exit status s, 128 + n
// for a death by signal n.
DWORD exitCodeOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (DWORD)(info.si_status & 0xff);
    return (DWORD)(128 + info.si_status);
}

// What a reaped process leaves in its record: it has ended, and its exit code.
// Called with recordLock held.
void noteEnded(ProcessRecord& record, const siginfo_t& info) {
    record.ended = true;
    liveByPid.erase(record.pid);
    // Windows gives a terminated process the exit code that ended it.
    bool killed = info.si_code != CLD_EXITED && info.si_status == SIGKILL;
    record.exitCode = record.terminated && killed ? record.terminateCode : exitCodeOf(info);
}

// Reaps the process if it has ended (one waitid, none once it is known to
// have ended). False with errno set when it cannot be asked (it was reaped
// elsewhere). Called with recordLock held.
bool reapIfEnded(ProcessRecord& record) {
    if (record.ended) return true;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)record.pid, &info, WEXITED | WNOHANG) != 0) return false;
    if (info.si_pid != 0) noteEnded(record, info);
    return true;
}

void sweepOrphans() {
    std::lock_guard<std::recursive_mutex> guard(recordLock);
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

// ---- Adopted processes ------------------------------------------------------------------
// The process is the child subreaper (entry.cpp), and as a container's PID 1 it
// is init: whatever a child leaves behind when its own parent goes is
// re-parented to it. Those are reaped as soon as they end (SIGCHLD wakes the
// layer's waits through childWake); a process the layer started is reaped
// into its record, whose exit code waits for the caller. Until the stop ends them,
// adopted processes that still run are found through /proc, where the kernel
// lists a process's children.
// A signalfd for SIGCHLD, which stays blocked: the waits poll it, and a sweep
// reads what is pending. No handler runs, so a child's end costs no write
// and no return from a handler, only the one read.
std::atomic<int> childWake{-1};
// Adopted pids that were sent a polite request already, so each gets one.
std::vector<pid_t>& askedToEnd = *new std::vector<pid_t>;

// Once, before the first child. The process's first thread comes here before
// it starts any other (entry.cpp), and threads inherit the blocked signal;
// every child starts with no signal blocked (CreateProcessW).
void watchChildren() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        int fd = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd >= 0) fd = layer::liftAboveStdio(fd, false);
        if (fd < 0) return;
        pthread_sigmask(SIG_BLOCK, &child, nullptr);
        childWake.store(fd);
    });
}

void forgetAdopted(pid_t pid) {
    askedToEnd.erase(std::remove(askedToEnd.begin(), askedToEnd.end(), pid), askedToEnd.end());
    orphans.erase(std::remove(orphans.begin(), orphans.end(), pid), orphans.end());
}

// Reaps one ended child, if any. One the layer started leaves its exit code
// in its record, as its own reap would; its pid is never used again. False
// when no child has ended (or there is none).
bool reapOneLocked() {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return false;
    pid_t pid = info.si_pid;
    auto it = liveByPid.find(pid);
    std::shared_ptr<ProcessRecord> record = it != liveByPid.end() ? it->second.lock() : nullptr;
    if (record) {
        noteEnded(*record, info);
    } else {
        // A record on its way out: its pid is reaped, nothing holds it.
        if (it != liveByPid.end()) liveByPid.erase(it);
        forgetAdopted(pid);
    }
    return true;
}

// SIGCHLD is pending once however many children ended, so after its read
// the sweep goes on until no ended child is left. A wait that was woken
// reaps one child and owes the rest of the sweep: the next question to the
// kernel settles it (the check that a child still runs, whose answer is the
// sweep's last call), and so does every wait before it blocks, so that no
// child that ended stays unreaped while the process sleeps.
bool sweepOwed = false;

void drainSignal() {
    int fd = childWake.load();
    struct signalfd_siginfo pending[2];
    if (fd >= 0 && read(fd, pending, sizeof pending) < 0) {
    }
}

void finishSweepLocked() {
    while (reapOneLocked()) {
    }
    sweepOwed = false;
}

// Reaps every ended child.
void reapAdoptedLocked() {
    drainSignal();
    finishSweepLocked();
}

// The children that run and that no live handle of the layer's names: what
// the process adopted, and what it started but let go of. Empty when /proc is
// not this process's own (a PID namespace without its /proc), where its pids
// would name other processes.
std::vector<pid_t> adoptedLocked() {
    std::vector<pid_t> out;
    std::string self = procText("/proc/self/stat");
    if (self.empty() || atol(self.c_str()) != (long)getpid()) return out;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return out;
    while (struct dirent* e = readdir(tasks)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string text = procText(std::string("/proc/self/task/") + e->d_name + "/children");
        const char* p = text.c_str();
        char* end = nullptr;
        for (long pid = strtol(p, &end, 10); end != p; pid = strtol(p, &end, 10)) {
            p = end;
            if (pid > 0 && liveByPid.count((pid_t)pid) == 0) out.push_back((pid_t)pid);
        }
    }
    closedir(tasks);
    return out;
}

// The deleter of a record: the last handle or job holding it has gone.
void releaseRecord(ProcessRecord* record) {
    {
        std::lock_guard<std::recursive_mutex> guard(recordLock);
        bool known = reapIfEnded(*record);
        if (known && !record->ended) {
            orphans.push_back(record->pid);
            liveByPid.erase(record->pid);
        }
    }
    delete record;
    sweepOrphans();
}

// The record of a process handle (either of the two, or a copy); null when
// h is none.
std::shared_ptr<ProcessRecord> recordOf(HANDLE h) {
    layer::Descriptor row;
    if (h == INVALID_HANDLE_VALUE || !layer::findDescriptor(layer::keyOf(h), &row) ||
        !layer::isKind(row, layer::Kind::Process, layer::Kind::ProcessThread))
        return nullptr;
    return std::static_pointer_cast<ProcessRecord>(row.object);
}

std::shared_ptr<JobRecord> jobOf(HANDLE h) {
    layer::Descriptor row;
    if (!layer::findDescriptor(layer::keyOf(h), &row) || row.kind != layer::Kind::Job) return nullptr;
    return std::static_pointer_cast<JobRecord>(row.object);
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

// Whether fd is open: the table knows what the layer handed out; anything
// else (a standard stream, an inherited descriptor) is asked.
bool isOpen(int fd) {
    layer::Descriptor row;
    return fd >= 0 && (layer::findDescriptor(fd, &row) || fcntl(fd, F_GETFD) != -1);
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
        if (chdirFollows && !layer::absoluteFromCurrentDirectory(path)) {
            *error = layer::win32ErrorFromErrno(errno);
            return false;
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
    std::vector<int> placed; // sources above the standard descriptors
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
                int copy = layer::dupAbove(fd, false);
                if (copy < 0) {
                    layer::setLastErrorFromErrno(errno);
                    return false;
                }
                setup.temporaries.push_back(copy);
                fd = copy;
            }
            err = posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
            if (err == 0) placed.push_back(fd);
        }
        if (err != 0) {
            layer::setLastErrorFromErrno(err);
            return false;
        }
    }
    // On Windows the child's standard handles are the handles themselves, not
    // a second copy: an inheritable source reaches it on 0, 1 or 2 only.
    std::sort(placed.begin(), placed.end());
    placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
    for (int fd : placed) {
        int err = posix_spawn_file_actions_addclose(&setup.actions, fd);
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

DWORD waitForProcesses(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                       DWORD dwMilliseconds, bool alertable) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<struct pollfd> polls(nCount);
    std::vector<bool> signalled(nCount, false);
    std::vector<std::shared_ptr<ProcessRecord>> records(nCount);
    for (DWORD i = 0; i < nCount; ++i) {
        records[i] = recordOf(lpHandles[i]);
        if (!records[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        polls[i] = {layer::fdOf(lpHandles[i]), POLLIN, 0};
    }
    {
        std::lock_guard<std::recursive_mutex> guard(recordLock);
        for (DWORD i = 0; i < nCount; ++i) signalled[i] = records[i]->ended;
    }
    long long deadline = dwMilliseconds == INFINITE ? 0 : layer::nowMillis() + dwMilliseconds;
    int wakeFd = alertable ? layer::apcWakeFd() : -1;
    int childFd = childWake.load();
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
        if (childFd >= 0) pending.push_back({childFd, POLLIN, 0});
        int timeout = objects < nCount && !bWaitAll ? 0 : layer::pollSlice(dwMilliseconds, deadline);
        if (timeout != 0) layer::settleChildren();
        if (!pending.empty()) {
            int r = poll(pending.data(), pending.size(), timeout);
            if (r < 0 && errno != EINTR) {
                layer::setLastErrorFromErrno(errno);
                return WAIT_FAILED;
            }
            woken = r > 0 && wakeFd >= 0 && (pending[objects].revents & POLLIN);
            if (r > 0 && childFd >= 0 && (pending.back().revents & POLLIN)) layer::reapWoken();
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
        if (dwMilliseconds != INFINITE && layer::nowMillis() >= deadline) return WAIT_TIMEOUT;
    }
}

} // namespace

namespace layer {

int childWakeFd() { return childWake.load(); }

void becomeChildSubreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    watchChildren();
}

void reapAdopted() {
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    reapAdoptedLocked();
}

void reapWoken() {
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    drainSignal();
    sweepOwed = reapOneLocked();
}

void settleChildren() {
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    if (sweepOwed) finishSweepLocked();
}

bool trackedProcessEnded(DWORD pid, bool* tracked) {
    std::shared_ptr<ProcessRecord> record;
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    *tracked = false;
    auto it = liveByPid.find((pid_t)pid);
    if (it == liveByPid.end() || !(record = it->second.lock())) return false;
    *tracked = true;
    if (record->ended) return true;
    // With a sweep owed, its end answers: a child that ended is reaped into
    // its record on the way, and the last call finds none left.
    if (sweepOwed) {
        finishSweepLocked();
        return record->ended;
    }
    // An ended child is reaped here, so that its exit code is known without
    // another call later; one that cannot be asked counts as gone.
    return !reapIfEnded(*record) || record->ended;
}

} // namespace layer

// ---- Attribute lists ---------------------------------------------------------------------
// The caller's buffer holds this header and its entries; the values stay the
// caller's, as Windows documents (they must live until the list is deleted).
struct ProcThreadAttribute {
    DWORD_PTR attribute;
    LPVOID value;
    SIZE_T size;
};
struct _PROC_THREAD_ATTRIBUTE_LIST {
    DWORD capacity;
    DWORD count;
    ProcThreadAttribute entries[1];
};

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwAttributeCount,
                                       DWORD dwFlags, PSIZE_T lpSize) {
    if (dwFlags != 0 || !lpSize || dwAttributeCount == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SIZE_T needed = offsetof(_PROC_THREAD_ATTRIBUTE_LIST, entries) + dwAttributeCount * sizeof(ProcThreadAttribute);
    if (!lpAttributeList || *lpSize < needed) {
        *lpSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    lpAttributeList->capacity = dwAttributeCount;
    lpAttributeList->count = 0;
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags, DWORD_PTR Attribute,
                               LPVOID lpValue, SIZE_T cbSize, LPVOID lpPreviousValue, PSIZE_T lpReturnSize) {
    (void)lpPreviousValue;
    (void)lpReturnSize;
    // The one attribute the layer knows: a list of job handles.
    if (!lpAttributeList || dwFlags != 0 || Attribute != PROC_THREAD_ATTRIBUTE_JOB_LIST || !lpValue ||
        cbSize == 0 || cbSize % sizeof(HANDLE) != 0) {
        SetLastError(Attribute != PROC_THREAD_ATTRIBUTE_JOB_LIST ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpAttributeList->count >= lpAttributeList->capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    lpAttributeList->entries[lpAttributeList->count++] = {Attribute, lpValue, cbSize};
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList) {
    if (lpAttributeList) lpAttributeList->count = 0;
}

namespace {

// The jobs an extended start-up record asks for; false (error set) when one
// is no job.
bool jobsOfStartup(LPSTARTUPINFOW startup, DWORD flags, std::vector<std::shared_ptr<JobRecord>>* jobs) {
    if (!(flags & EXTENDED_STARTUPINFO_PRESENT)) return true;
    if (startup->cb < sizeof(STARTUPINFOEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list = reinterpret_cast<LPSTARTUPINFOEXW>(startup)->lpAttributeList;
    for (DWORD i = 0; list && i < list->count; ++i) {
        const ProcThreadAttribute& a = list->entries[i];
        if (a.attribute != PROC_THREAD_ATTRIBUTE_JOB_LIST) continue;
        const HANDLE* handles = static_cast<const HANDLE*>(a.value);
        for (SIZE_T k = 0; k < a.size / sizeof(HANDLE); ++k) {
            std::shared_ptr<JobRecord> job = jobOf(handles[k]);
            if (!job) {
                SetLastError(ERROR_INVALID_HANDLE);
                return false;
            }
            jobs->push_back(job);
        }
    }
    return true;
}

} // namespace

namespace {

// The file to execute and the child's directory (empty: the parent's) for
// CreateProcessW's program and directory arguments; false with the error set.
bool locateImage(LPCWSTR applicationName, const std::vector<std::u16string>& args,
                 LPCWSTR currentDirectory, std::string* path, std::string* directory) {
    if (currentDirectory) {
        *directory = layer::osPath(currentDirectory);
        struct stat st;
        if (stat(directory->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return false;
        }
    }
    if (!applicationName) {
        DWORD error = ERROR_SUCCESS;
        if (resolveProgram(args[0], currentDirectory != nullptr, path, &error)) return true;
        SetLastError(error);
        return false;
    }
    if (applicationName[0] == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    *path = layer::osPath(applicationName);
    // As for a program found on the command line: the parent's directory.
    if (currentDirectory && !layer::absoluteFromCurrentDirectory(path)) {
        layer::setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// The argument vector in the ANSI code page, its texts in `storage`.
std::vector<char*> argumentVector(const std::vector<std::u16string>& args,
                                  std::vector<std::string>& storage) {
    storage.reserve(args.size());
    for (const auto& a : args) storage.push_back(layer::toAcp(a.c_str(), a.size()));
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& a : storage) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

// What the child starts with: its directory, standard handles and inherited
// descriptors, signals, and a session of its own when windowless. False with
// the error set.
bool describeSpawn(const STARTUPINFOW& startup, BOOL inheritHandles, DWORD creationFlags,
                   const std::string& directory, SpawnSetup& setup) {
    int err = 0;
    if (!directory.empty()) err = posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
    if (err == 0 && (startup.dwFlags & STARTF_USESTDHANDLES) && !placeStandardHandles(startup, setup))
        return false;
    // Without inheritance only the standard descriptors pass.
    if (err == 0 && !inheritHandles) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The child starts with every signal at its default and none blocked,
    // however this process was started (a shell's background job ignores
    // SIGINT and SIGQUIT) and whatever the layer set (SIGPIPE ignored, SIGCHLD
    // blocked, handlers): as a service manager starts a service. Naming them
    // all also lets glibc's spawn set each once instead of asking it first.
    // CREATE_HANGUP_HELD blocks SIGHUP alone, from the child's first
    // instruction on, so no SIGHUP can meet it before it is ready for one.
    sigset_t defaults, mask;
    sigfillset(&defaults);
    sigemptyset(&mask);
    if (creationFlags & CREATE_HANGUP_HELD) sigaddset(&mask, SIGHUP);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A windowless console process has no terminal: give it a session of its own.
    if (creationFlags & CREATE_NO_WINDOW) flags |= POSIX_SPAWN_SETSID;
    if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (err == 0) err = posix_spawnattr_setsigmask(&setup.attributes, &mask);
    if (err == 0) err = posix_spawnattr_setflags(&setup.attributes, flags);
    if (err != 0) {
        layer::setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

// Ends a child nobody will have a handle for: a failed CreateProcessW starts
// nothing on Windows, and a child left running would go on serving on every
// socket it inherited after the caller gave up.
void abandonChild(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The record and the two handles of a child just started, called with
// recordLock held (`spawning`), which it lets go once the record is known and
// in its jobs. False with the error set (the child is then ended).
bool adoptChild(pid_t pid, DWORD creationFlags, const std::vector<std::shared_ptr<JobRecord>>& jobs,
                std::unique_lock<std::recursive_mutex>& spawning, LPPROCESS_INFORMATION info) {
    int processFd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (processFd >= 0) processFd = layer::liftAboveStdio(processFd, false);
    if (processFd < 0) {
        int e = errno;
        abandonChild(pid);
        layer::setLastErrorFromErrno(e);
        return false;
    }
    std::shared_ptr<ProcessRecord> record(new ProcessRecord, releaseRecord);
    record->pid = pid;
    record->ownGroup = (creationFlags & CREATE_NO_WINDOW) != 0;
    liveByPid[pid] = record;
    // In its jobs before anyone can act on it. Their boundary, the session a
    // windowless child leads, was set before its first instruction.
    for (const auto& job : jobs) job->members.push_back(record);
    spawning.unlock();
    // Linux has no thread object to stand for: the thread handle is a second
    // row on the process's descriptor.
    info->hThread = layer::addSharedDescriptor(processFd, layer::rowOf(layer::Kind::Process, record),
                                               layer::rowOf(layer::Kind::ProcessThread, record));
    info->hProcess = layer::handleOf(processFd);
    info->dwProcessId = (DWORD)pid;
    info->dwThreadId = (DWORD)pid;
    return true;
}

} // namespace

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
    sweepOrphans();
    std::vector<std::shared_ptr<JobRecord>> jobs;
    if (!jobsOfStartup(lpStartupInfo, dwCreationFlags, &jobs)) return FALSE;

    std::vector<std::u16string> args =
        layer::splitCommandLine(lpCommandLine ? lpCommandLine : lpApplicationName);
    std::string path, directory;
    if (!locateImage(lpApplicationName, args, lpCurrentDirectory, &path, &directory)) return FALSE;
    std::vector<std::string> argStorage, envStorage;
    std::vector<char*> argv = argumentVector(args, argStorage);
    std::vector<char*> envBlock;
    char** envp = environ;
    if (lpEnvironment) {
        envBlock = environmentFromBlock(static_cast<const char*>(lpEnvironment), envStorage);
        envp = envBlock.data();
    }
    SpawnSetup setup;
    if (!describeSpawn(*lpStartupInfo, bInheritHandles, dwCreationFlags, directory, setup)) return FALSE;

    // glibc's posix_spawn reports a failed exec synchronously. Under the lock,
    // so that no sweep of adopted processes reaps a child that ends before its
    // record is made.
    watchChildren();
    std::unique_lock<std::recursive_mutex> spawning(recordLock);
    pid_t pid;
    int err = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp);
    if (err != 0) {
        SetLastError(err == ENOENT ? layer::pathErrorFromErrno(err, path)
                                   : layer::win32ErrorFromErrno(err));
        return FALSE;
    }
    return adoptChild(pid, dwCreationFlags, jobs, spawning, lpProcessInformation) ? TRUE : FALSE;
}

DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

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
    // No descriptor: the job is its members' records, and a windowless
    // member's process group is what ending it reaches. A child could do
    // nothing with an inherited job here, so the inheritance flag is moot.
    (void)lpJobAttributes;
    HANDLE job = layer::addObjectHandle(layer::rowOf(layer::Kind::Job, std::make_shared<JobRecord>()));
    if (job == NULL) layer::setLastErrorFromErrno(errno);
    return job;
}

BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
    if (layer::failpoint("AssignProcessToJobObject")) return FALSE;
    std::shared_ptr<JobRecord> job = jobOf(hJob);
    std::shared_ptr<ProcessRecord> record = recordOf(hProcess);
    if (!job || !record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    // Windows refuses a process that has already ended.
    if (!reapIfEnded(*record) || record->ended) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    for (const auto& member : job->members)
        if (member == record) return TRUE;
    // The job holds the record like a handle does, so the process stays known
    // (and unreaped while it lives) as long as the job exists.
    job->members.push_back(record);
    return TRUE;
}

BOOL TerminateJobObject(HANDLE hJob, UINT uExitCode) {
    if (layer::failpoint("TerminateJobObject")) return FALSE;
    std::shared_ptr<JobRecord> job = jobOf(hJob);
    if (!job) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    // Not reaped first: a leader that has ended but is not yet reaped still
    // holds its pid, so what is left of its group can be ended safely.
    for (const auto& member : job->members) terminateLocked(*member, uExitCode);
    return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    if (layer::failpoint("TerminateProcess")) return FALSE;
    std::shared_ptr<ProcessRecord> record = recordOf(hProcess);
    if (!record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    if (!reapIfEnded(*record)) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    // Windows refuses to end a process that has already ended.
    if (record->ended) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The process alone: only a job reaches what it started.
    bool group = record->ownGroup;
    record->ownGroup = false;
    terminateLocked(*record, uExitCode);
    record->ownGroup = group;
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
    if (!recordOf(hProcess)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Through the pidfd, so that a reused pid is never hit.
    if (syscall(SYS_pidfd_send_signal, layer::fdOf(hProcess), signo, nullptr, 0) != 0 &&
        errno != ESRCH) {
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
    sweepOrphans();
    std::shared_ptr<ProcessRecord> record = recordOf(hProcess);
    if (!record) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    if (!reapIfEnded(*record)) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    *lpExitCode = record->exitCode;
    return TRUE;
}

// ---- What the process adopted ------------------------------------------------------------

DWORD PostAdoptedCtrlEvent(DWORD dwCtrlEvent) {
    int signo;
    switch (dwCtrlEvent) {
    case CTRL_TERM_EVENT: signo = SIGTERM; break;
    case CTRL_C_EVENT: signo = SIGINT; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    reapAdoptedLocked();
    DWORD sent = 0;
    // An unreaped child keeps its pid, and a group leader its group: neither
    // can name another process while the lock keeps the sweep away.
    for (pid_t pid : adoptedLocked()) {
        if (std::find(askedToEnd.begin(), askedToEnd.end(), pid) != askedToEnd.end()) continue;
        askedToEnd.push_back(pid);
        if (getpgid(pid) == pid) kill(-pid, signo);
        else kill(pid, signo);
        ++sent;
    }
    return sent;
}

DWORD TerminateAdoptedProcesses(UINT uExitCode) {
    (void)uExitCode; // a process killed by a signal reads as 128 + its number
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    reapAdoptedLocked();
    DWORD ended = 0;
    for (pid_t pid : adoptedLocked()) {
        if (getpgid(pid) == pid) kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        ++ended;
    }
    return ended;
}

DWORD CountAdoptedProcesses(void) {
    std::lock_guard<std::recursive_mutex> guard(recordLock);
    reapAdoptedLocked();
    DWORD count = 0;
    for (pid_t pid : adoptedLocked()) {
        // A zombie that waits behind an unread instance is gone already.
        std::string stat = procText("/proc/" + std::to_string((long)pid) + "/stat");
        const char* end = strrchr(stat.c_str(), ')');
        if (end != nullptr && end[1] == ' ' && end[2] == 'Z') continue;
        ++count;
    }
    return count;
}
