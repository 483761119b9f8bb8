// Internal to the layer: what its service files share. Never included by the
// system's code.
#pragma once
#include "platform/winapi.h"
#include <climits>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace layer {

// ---- errors.cpp: the one errno table, and its named per-call exceptions --------
DWORD win32ErrorFromErrno(int e);
int wsaErrorFromErrno(int e);
// SetLastError(win32ErrorFromErrno(e)).
void setLastErrorFromErrno(int e);
// ENOENT becomes ERROR_FILE_NOT_FOUND when the parent directory of osPath
// exists, else ERROR_PATH_NOT_FOUND; every other errno goes through the table.
DWORD pathErrorFromErrno(int e, const std::string& osPath);
// The calls whose Windows error for an errno differs from the table's, each
// named for the call and used there alone.
// CreateFileW CREATE_NEW: EEXIST -> ERROR_FILE_EXISTS (80).
DWORD createNewError(int e);
// SetFilePointer, _lseek: EINVAL (the whence is checked before) -> ERROR_NEGATIVE_SEEK (131).
DWORD seekError(int e);
// FindFirstFileW, and CreateDirectoryW whose opened parent has gone: a missing
// directory is a missing path, ENOENT -> ERROR_PATH_NOT_FOUND (3).
DWORD missingDirectoryError(int e);
// RemoveDirectoryW: EEXIST (some systems' "not empty") -> ERROR_DIR_NOT_EMPTY (145).
DWORD removeDirectoryError(int e);
// GetCurrentDirectoryW: ERANGE (past PATH_MAX) -> ERROR_FILENAME_EXCED_RANGE (206).
DWORD currentDirectoryError(int e);
// SetCurrentDirectoryW: ENOTDIR for a path naming a file -> ERROR_DIRECTORY (267).
DWORD enterDirectoryError(int e, const std::string& osPath);
// A socket call on a value that is no open socket: EBADF, ENOTSOCK -> WSAENOTSOCK (10038).
int socketLookupError(int e);
// OpenProcess: no such process, ESRCH -> ERROR_INVALID_PARAMETER (87), as
// Windows answers for a process id that names nothing.
DWORD openProcessError(int e);
// NotifyServiceManager: nobody reads the socket, ECONNREFUSED -> ERROR_CONNECTION_REFUSED
// (1225); its queue stayed full, EAGAIN -> ERROR_TIMEOUT (1460).
DWORD notifyError(int e);

// ---- text.cpp: CP_ACP is UTF-8; an invalid byte b travels as U+DC00+b -----------
std::string toAcp(const WCHAR* text, size_t length);   // wide -> 8-bit
std::string toAcp(const WCHAR* text);                  // up to the terminator
std::u16string fromAcp(const char* text, size_t length);
// A wide path as the OS takes it: 8-bit, every '\' turned into '/'.
std::string osPath(const WCHAR* path);
// What a call that fills the caller's buffer with a directory answers, as
// GetCurrentDirectoryW does: the length copied (terminator not counted), or,
// with the buffer too small and left alone, the size it needs with the terminator.
DWORD directoryToBuffer(const std::u16string& directory, DWORD nBufferLength, LPWSTR lpBuffer);

// ---- paths.cpp: paths below the home directory, links planted there refused ---------
// The directory SetCurrentDirectoryW entered: paths below it are resolved by
// the rule at the top of paths.cpp.
void setHomeDirectory(const std::string& path);
// An absolute path with "." and empty components dropped and each ".." taking
// away the one before, as Windows reads paths; a relative one as it is.
std::string lexicalPath(const std::string& path);

// Where the last component of a path lies. Below the home directory `dir` is
// the directory holding it, opened without following any refused link, and
// `name` the component; elsewhere `dir` is AT_FDCWD and `name` the whole path,
// resolved as usual.
struct PathAt {
    int dir = AT_FDCWD;
    std::string name;
    std::string dirPath;      // the lexical path of dir (below the home directory)
    bool guarded = false;     // below the home directory: open `name` with O_NOFOLLOW
    bool inListing = false;   // dir is what an open listing reads: no link there is followed
    bool borrowed = false;    // dir belongs to a KeptDirectory: not closed with `at`
    int linksFollowed = 0;
    PathAt() = default;
    PathAt(const PathAt&) = delete;
    PathAt& operator=(const PathAt&) = delete;
    ~PathAt();
    void reset();             // back to "as usual", dir closed; linksFollowed is kept
};
// False, with the last error set (3 for a missing directory, 5 for a refused
// link) and errno beside it, when the directories on the way cannot be opened.
bool locatePath(const std::string& osPath, PathAt& at);
// A directory kept open from one call to the next, for what is done again and
// again in one directory (an instance's pid file deleted at each of its ends).
// The next call asks only whether its path still names that directory (one
// stat instead of opening and closing it); when it names another, or nothing,
// the path is located as usual and that directory is kept instead. The caller
// holds its own lock around the call and the use of `at`.
struct KeptDirectory {
    std::string home;         // the home directory when it was kept
    std::string path;         // the lexical path it was kept for
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};
// As locatePath; below the home directory `at.dir` is then the kept one.
bool locateKept(const std::string& osPath, KeptDirectory& kept, PathAt& at);
// O_NOFOLLOW where the last component must not be followed by the OS.
inline int noFollow(const PathAt& at) { return at.guarded ? O_NOFOLLOW : 0; }
// After a call on the last component failed with ELOOP or ENOTDIR: if it is a
// link the rule lets be followed, `at` now names its target (Followed: try
// again); NotALink: the failure stands; Failed: refused, last error and errno set.
enum class LastLink { Followed, NotALink, Failed };
LastLink followLastLink(PathAt& at);
// The Windows error for a call on the last component that failed with e.
DWORD lastComponentError(const PathAt& at, int e);

// What openLast gives: the descriptor, or why there is none.
struct OpenedLast {
    int fd = -1;
    int err = 0;          // fd -1: the errno of the failure (errno says it too)
    bool refused = false; // fd -1 because the rule refused a link: the last error is set
    bool existed = false; // reportExisting: the O_CREAT open met a file that was there
};
// Opens the last component of `at` with `flags` (O_NOFOLLOW added where the
// path is guarded); a link met there is followed only as followLastLink
// allows, and the open made again at its target. With reportExisting an
// O_CREAT open without O_EXCL tells whether the file was there already.
OpenedLast openLast(PathAt& at, int flags, mode_t mode, bool reportExisting);

// ---- handles hold descriptor numbers ----------------------------------------------
// A handle is its descriptor's number, except the handles with no descriptor
// of their own, numbered far above any descriptor: the second handle of a
// descriptor (a process's thread handle: the number plus secondHandleBase) and
// an object that needs none (a job), from objectHandleBase up. The table is
// keyed by the handle's value; calls on the OS take fdOf.
constexpr int secondHandleBase = 1 << 30;
constexpr int objectHandleBase = secondHandleBase + (1 << 29);
inline int keyOf(HANDLE h) { return (int)(intptr_t)h; }
inline int fdOf(HANDLE h) {
    intptr_t v = (intptr_t)h;
    if (v >= secondHandleBase && v < objectHandleBase) return (int)(v - secondHandleBase);
    return v >= objectHandleBase && v <= INT_MAX ? -1 : (int)v;
}
inline HANDLE handleOf(int fd) { return (HANDLE)(intptr_t)fd; }

// ---- failpoints.cpp ------------------------------------------------------------------
// True when this call of the named operation must fail; the last error is then
// already set to the configured error. A call that a "stop" rule names first
// stops the whole process (SIGSTOP) and, once continued, goes on. Always false
// in the shipped build.
bool failpoint(const char* operation);

// One armed failpoint, from "Op:N:Err", "Op:N+:Err", "Op:N:stop" or
// "Op:N+:stop" in VEK_FAILPOINTS.
struct FailpointRule {
    std::string operation;
    unsigned long call; // 1-based number of the call of `operation` that fails
    bool andLater;      // "N+": that call and every later one
    DWORD error;        // the Windows error the failing call sets (0 for a stop)
    bool stop = false;  // "stop": the call stops the process instead of failing
};
// Parses "Op:N:Err[,Op:N:Err...]" (an empty text arms nothing). False, with
// `rules` emptied, when the text is malformed.
bool parseFailpoints(const char* text, std::vector<FailpointRule>& rules);
// What call number `call` of `operation` meets under `rules`: a stop when any
// stop rule matches, and a failure with the error of the first other rule that
// matches.
struct FailpointAction {
    bool stop = false;
    bool fail = false;
    DWORD error = 0;
};
FailpointAction failpointDue(const std::vector<FailpointRule>& rules, const char* operation,
                             unsigned long call);

// ---- handles.cpp: the one table of the descriptors the layer hands out ----------------
// What a descriptor is. A number the table does not know (one the process
// inherited, or a standard stream) is asked of the OS where it matters.
enum class Kind {
    Other,         // known open, nothing more (a copy of a listing or an APC thread, ...)
    File,          // CreateFileW or _wsopen_s
    Pipe,          // CreatePipe
    Socket,        // socket, WSASocketW: always AF_INET, SOCK_STREAM, IPPROTO_TCP here
    Process,       // a pidfd: hProcess, or a copy of it
    ProcessThread, // hThread: a second handle on the process handle's pidfd
    Job,           // CreateJobObjectW
    Search,        // FindFirstFileW: the descriptor of the open directory stream
    Thread,        // OpenThread: a target for QueueUserAPC
    OpenedProcess, // OpenProcess: a pidfd for queries; not a child, never waited on or reaped
    Token,         // OpenProcessToken: the credentials of a process as they were at the open
};

// The C runtime's read state of a descriptor: its text or binary mode, and
// where a text-mode read stands. It has a lock of its own, so that a read that
// blocks (a pipe) holds up only its own descriptor.
struct CrtState {
    std::mutex lock;
    bool binary = false;
    bool atCtrlZ = false; // a Ctrl+Z was met: reads give nothing until a seek
    int lookahead = -1;   // a byte peeked from a descriptor that cannot seek back
};

// One row. `object` is what the owning service keeps for the descriptor (the
// process record, the job, the directory stream, ...); the service gives it a
// deleter that lets go of whatever it stands for, so closing a row needs no
// call back into the service. A row goes when the descriptor is closed through
// the layer, and with it every state of the number: the next descriptor given
// that number starts afresh.
struct Descriptor {
    Kind kind = Kind::Other;
    std::shared_ptr<void> object;
    bool objectClosesFd = false;   // releasing `object` closes the descriptor (a DIR stream)
    std::string listedPath;        // Search: the lexical path of the directory listed
    std::shared_ptr<CrtState> crt; // set by _wsopen_s, or by the first _read
    // Two rows on one descriptor (a process handle and its thread handle)
    // share this: the descriptor closes when the last of them lets go.
    std::shared_ptr<int> sharedFd;
};

inline Descriptor rowOf(Kind kind, std::shared_ptr<void> object = nullptr) {
    Descriptor row;
    row.kind = kind;
    row.object = std::move(object);
    return row;
}
// Records a descriptor the layer hands out (replacing any stale row of that number).
void addDescriptor(int fd, Descriptor row);
// A copy of the row of fd; false when the table does not know it.
bool findDescriptor(int fd, Descriptor* row);
inline bool isKind(const Descriptor& row, Kind a, Kind b) { return row.kind == a || row.kind == b; }
// The C runtime state of fd, made in text mode (in a row of its own when the
// table does not know fd) when there is none yet.
std::shared_ptr<CrtState> crtStateOf(int fd);
// Rows for fd and for a second handle on it (both handed out); the descriptor
// closes with the last of them. The second handle's value.
HANDLE addSharedDescriptor(int fd, Descriptor first, Descriptor second);
// A row for an object that needs no descriptor; its handle, or NULL (errno
// set) when every such value is taken.
HANDLE addObjectHandle(Descriptor row);
// Drops the row of a handle's key and closes its descriptor, if it is the
// last row on it. False with errno set when the close fails (EBADF for a
// number that is not open, or one that only another handle holds now).
bool closeDescriptor(int key);
// Drops the row without closing the descriptor (it is closed already).
void forgetDescriptor(int fd);
// A close-on-exec copy of the descriptor of an open FindFirstFileW listing of
// exactly this lexical directory path, or -1.
int listingDirectoryFd(const std::string& dirPath);
// fd itself when it is above the standard descriptors, else a copy of it at 3 or
// above (fd closed), so that no handle the layer gives out is 0, 1 or 2 when the
// standard streams are closed: a child's standard handles go onto those. The
// copy is inheritable or close-on-exec as asked. -1 (errno set) on failure.
int liftAboveStdio(int fd, bool inheritable);
// A copy of fd above the standard descriptors, inheritable or close-on-exec as
// asked; -1 with errno set.
inline int dupAbove(int fd, bool inheritable) { return fcntl(fd, inheritable ? F_DUPFD : F_DUPFD_CLOEXEC, 3); }

// ---- files.cpp --------------------------------------------------------------------------
// What CreateFileW and _wsopen_s hand out of the descriptor the open gave: a
// directory is refused (EACCES, fd closed), the open's O_NONBLOCK is dropped
// and the descriptor lifted above the standard ones (liftAboveStdio). The
// descriptor, or -1 with errno set.
int fileDescriptorOf(int fd, bool inheritable);
// The current directory as getcwd reports it; false with errno set.
bool currentDirectory(std::string* path);
// A relative path made absolute against the current directory (an absolute
// one is left alone); false with errno set when the current directory cannot
// be told.
bool absoluteFromCurrentDirectory(std::string* path);

// ---- find.cpp ---------------------------------------------------------------------------
// Fills `data` for the entry `name` of the directory `dir` (AT_FDCWD: `name`
// is a whole path) without following it; false, errno set, if it is gone.
bool describeEntry(int dir, const char* name, WIN32_FIND_DATAW* data);

// ---- cmdline.cpp ---------------------------------------------------------------------
// A command line split into an argument vector by the Microsoft C runtime's rules;
// element 0 is the program name (always present, possibly empty).
std::vector<std::u16string> splitCommandLine(const WCHAR* commandLine);

// ---- time.cpp --------------------------------------------------------------------------
// Milliseconds of the monotonic clock.
long long nowMillis();
// How long poll may wait now, given the caller's time-out (INFINITE: for
// ever, -1) and its deadline on nowMillis().
int pollSlice(DWORD milliseconds, long long deadline);
// A file time (100 ns units since 1601) from a POSIX time.
FILETIME fileTimeOf(const struct timespec& t);

// ---- console.cpp: console control events and APCs ------------------------------
// The read end of the pipe that QueueUserAPC writes a byte to, or -1 while no
// thread handle exists (nothing can be queued then). Alertable waits and
// select include it.
int apcWakeFd();
// Waits until a pipe or FIFO can be read (or its writers have gone); false,
// with ERROR_OPERATION_ABORTED, when CancelSynchronousIo comes first.
bool waitReadable(int fd);
// Runs every queued APC and empties the pipe; true when one ran.
bool runQueuedApcs();

// ---- processinfo.cpp: the credentials of a process a query handle names ----------
// Its effective uid and its file-system uid (whom the files it creates belong
// to), read from /proc/<pid>/status with the same guard as the other queries
// (a process reaped meanwhile fails, ESRCH). False with the last error set.
bool processUids(HANDLE hProcess, uid_t* effective, uid_t* fileSystem);

// ---- processes.cpp: what the socket service asks about a target process --------
// Whether the process with this pid, started by the layer and not yet reaped,
// has ended (one call: on its pid, or the end of an owed sweep). *tracked is false, and the result false,
// for a pid the layer holds no handle of.
bool trackedProcessEnded(DWORD pid, bool* tracked);
// What the process entry does first: what a child leaves behind comes to this
// process (PR_SET_CHILD_SUBREAPER), and SIGCHLD is watched.
void becomeChildSubreaper();
// The descriptor SIGCHLD signals (made by becomeChildSubreaper or the first
// CreateProcessW), or -1: the waits include it and then reap what the process
// adopted.
int childWakeFd();
// Reaps every ended child that no live handle names (see processes.cpp).
void reapAdopted();
// What a wait that SIGCHLD woke does: reaps one ended child and owes the
// rest of the sweep (one call fewer when only one ended, the common case).
void reapWoken();
// Finishes an owed sweep; every wait calls it before it blocks.
void settleChildren();

} // namespace layer
