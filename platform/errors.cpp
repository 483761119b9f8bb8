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

// The one table. The calls for which Windows answers an errno differently
// have named exceptions below it; errors that no errno carries (the end of a
// pipe, ERROR_BROKEN_PIPE; the end of a listing, ERROR_NO_MORE_FILES; a file
// where a directory is named, ERROR_DIRECTORY) are set by their calls.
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
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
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

DWORD createNewError(int e) { return e == EEXIST ? ERROR_FILE_EXISTS : win32ErrorFromErrno(e); }

DWORD seekError(int e) { return e == EINVAL ? ERROR_NEGATIVE_SEEK : win32ErrorFromErrno(e); }

DWORD missingDirectoryError(int e) { return e == ENOENT ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(e); }

DWORD removeDirectoryError(int e) { return e == EEXIST ? ERROR_DIR_NOT_EMPTY : win32ErrorFromErrno(e); }

DWORD currentDirectoryError(int e) {
    return e == ERANGE ? ERROR_FILENAME_EXCED_RANGE : win32ErrorFromErrno(e);
}

DWORD enterDirectoryError(int e, const std::string& osPath) {
    // Windows names a file given as the directory "the directory name is invalid".
    struct stat st;
    if (e == ENOTDIR && stat(osPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    return pathErrorFromErrno(e, osPath);
}

int socketLookupError(int e) { return e == EBADF || e == ENOTSOCK ? WSAENOTSOCK : wsaErrorFromErrno(e); }

DWORD openProcessError(int e) { return e == ESRCH ? ERROR_INVALID_PARAMETER : win32ErrorFromErrno(e); }
DWORD notifyError(int e) {
    if (e == ECONNREFUSED) return ERROR_CONNECTION_REFUSED;
    if (e == EAGAIN) return ERROR_TIMEOUT;
    return win32ErrorFromErrno(e);
}

} // namespace layer
