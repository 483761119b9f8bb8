// Internal to the layer: what its service files share. Never included by the
// system's code.
#pragma once
#include "platform/winapi.h"
#include <fcntl.h>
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

// ---- text.cpp: CP_ACP is UTF-8; an invalid byte b travels as U+DC00+b -----------
std::string toAcp(const WCHAR* text, size_t length);   // wide -> 8-bit
std::string toAcp(const WCHAR* text);                  // up to the terminator
std::u16string fromAcp(const char* text, size_t length);
// A wide path as the OS takes it: 8-bit, every '\' turned into '/'.
std::string osPath(const WCHAR* path);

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
// O_NOFOLLOW where the last component must not be followed by the OS.
inline int noFollow(const PathAt& at) { return at.guarded ? O_NOFOLLOW : 0; }
// After a call on the last component failed with ELOOP or ENOTDIR: if it is a
// link the rule lets be followed, `at` now names its target (Followed: try
// again); NotALink: the failure stands; Failed: refused, last error and errno set.
enum class LastLink { Followed, NotALink, Failed };
LastLink followLastLink(PathAt& at);
// The Windows error for a call on the last component that failed with e.
DWORD lastComponentError(const PathAt& at, int e);

// ---- files.cpp: open listings ----------------------------------------------------------
// A close-on-exec copy of the descriptor of an open FindFirstFileW listing of
// exactly this lexical directory path, or -1.
int listingDirectoryFd(const std::string& dirPath);

// ---- handles hold descriptor numbers ----------------------------------------------
inline int fdOf(HANDLE h) { return (int)(intptr_t)h; }
inline HANDLE handleOf(int fd) { return (HANDLE)(intptr_t)fd; }

// ---- failpoints.cpp ------------------------------------------------------------------
// True when this call of the named operation must fail; the last error is then
// already set to the configured error. Always false in the shipped build.
bool failpoint(const char* operation);

// One armed failpoint, from "Op:N:Err" or "Op:N+:Err" in VEK_FAILPOINTS.
struct FailpointRule {
    std::string operation;
    unsigned long call; // 1-based number of the call of `operation` that fails
    bool andLater;      // "N+": that call and every later one
    DWORD error;        // the Windows error the failing call sets
};
// Parses "Op:N:Err[,Op:N:Err...]" (an empty text arms nothing). False, with
// `rules` emptied, when the text is malformed.
bool parseFailpoints(const char* text, std::vector<FailpointRule>& rules);
// Whether call number `call` of `operation` fails under `rules`; if so *error
// receives the error of the first rule that matches.
bool failpointDue(const std::vector<FailpointRule>& rules, const char* operation,
                  unsigned long call, DWORD* error);

// ---- files.cpp / processes.cpp ----------------------------------------------------------
// CloseHandle calls this before closing any descriptor, so the process service
// can drop what it remembers about a process handle (a pidfd) of that number.
// processes.cpp defines it.
void forgetProcessHandle(int fd);

// ---- processes.cpp -------------------------------------------------------------------
// A command line split into an argument vector by the Microsoft C runtime's rules;
// element 0 is the program name (always present, possibly empty).
std::vector<std::u16string> splitCommandLine(const WCHAR* commandLine);
// One argument written so that splitCommandLine reads it back unchanged.
std::u16string quoteArgument(const std::u16string& argument);
// CloseHandle calls this for every descriptor it closes, before closing it, so
// that the process table lets go of a process once both its handles are gone.
void forgetProcessHandle(int fd);
// Processes the layer still tracks (handles open, or ended but not yet reaped).
size_t trackedProcessCount();
// fd itself when it is above the standard descriptors, else a copy of it at 3 or
// above (fd closed), so that no handle the layer gives out is 0, 1 or 2 when the
// standard streams are closed: a child's standard handles go onto those. The
// copy is inheritable or close-on-exec as asked. -1 (errno set) on failure.
int liftAboveStdio(int fd, bool inheritable);

// ---- console.cpp: console control events and APCs ------------------------------
// The read end of the pipe that QueueUserAPC writes a byte to, or -1 while no
// thread handle exists (nothing can be queued then). Alertable waits and
// select include it.
int apcWakeFd();
// Runs every queued APC and empties the pipe; true when one ran.
bool runQueuedApcs();
// CloseHandle calls this too: a thread handle of that number is gone.
void forgetThreadHandle(int fd);

// ---- processes.cpp: what the socket service asks about a target process --------
// Whether the process with this pid, started by the layer and not yet reaped,
// has ended (one poll of its pidfd). *tracked is false, and the result false,
// for a pid the layer holds no handle of.
bool trackedProcessEnded(DWORD pid, bool* tracked);

} // namespace layer
