// The last-error value and the one translation of errno into Windows errors.
#include "platform/layer.h"

#include <errno.h>
#include <sys/stat.h>

namespace {

// One value per thread, as on Windows; WSAGetLastError reads the same one.
thread_local DWORD lastError = ERROR_SUCCESS;

// WSASYSCALLFAILURE: what Windows Sockets reports when it cannot say better.
constexpr int wsaSysCallFailure = 10107;

} // namespace

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

namespace layer {

// Per-call exceptions to this table live with their calls, named:
//   ENOENT                       -> 2 or 3 by parent directory (pathErrorFromErrno)
//   EEXIST  CreateFileW CREATE_NEW -> ERROR_FILE_EXISTS (80)
//   ENOTDIR RemoveDirectoryW / SetCurrentDirectoryW on a file -> ERROR_DIRECTORY (267)
//   EINVAL  SetFilePointer to before the start -> ERROR_NEGATIVE_SEEK (131)
//   a pipe without writers read to its end -> ERROR_BROKEN_PIPE (109)
//   the end of a directory listing -> ERROR_NO_MORE_FILES (18)
//   ENOENT  FindFirstFileW on a missing directory -> ERROR_PATH_NOT_FOUND (3)
//   EEXIST  rmdir of a non-empty directory (some systems) -> ERROR_DIR_NOT_EMPTY (145)
//   ERANGE  GetCurrentDirectoryW past PATH_MAX -> ERROR_FILENAME_EXCED_RANGE (206)
//   EBADF   a socket call on a value that is no open descriptor -> WSAENOTSOCK (10038)
DWORD win32ErrorFromErrno(int e) {
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_ACCESS_DENIED;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_DISK_FULL;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EFAULT: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENXIO: return ERROR_PIPE_NOT_CONNECTED; // a FIFO opened for writing has no reader
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ESPIPE: return ERROR_INVALID_FUNCTION;
    case ENOSYS: return ERROR_NOT_SUPPORTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED; // also EOPNOTSUPP on Linux
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
    }
}

int wsaErrorFromErrno(int e) {
    switch (e) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: return WSAEACCES;
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK; // also EWOULDBLOCK on Linux
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case ENOTSOCK: return WSAENOTSOCK;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP; // also ENOTSUP on Linux
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENOBUFS: return WSAENOBUFS;
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ECONNREFUSED: return WSAECONNREFUSED;
    default: return wsaSysCallFailure;
    }
}

void setLastErrorFromErrno(int e) { SetLastError(win32ErrorFromErrno(e)); }

DWORD pathErrorFromErrno(int e, const std::string& osPath) {
    if (e != ENOENT) return win32ErrorFromErrno(e);
    // Windows says "file not found" only when everything up to the last
    // component exists as a directory; otherwise the path itself is missing.
    std::string path = osPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    size_t slash = path.rfind('/');
    std::string parent;
    if (slash == std::string::npos) parent = ".";
    else if (slash == 0) parent = "/";
    else parent = path.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

} // namespace layer
