// Files, directories, renames and the current directory.
#include "platform/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h> // renameat2
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>


namespace {

// A write to a pipe without a reader must fail with an error, not kill us:
// every program that links the layer's file calls ignores SIGPIPE from its
// start (CreateProcessW gives children the default back). vek-exec, which
// executes its server, links only the path rule and keeps the default.
const bool sigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

bool isDirectoryAt(int dir, const char* name) {
    struct stat st;
    return fstatat(dir, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    // Share modes are not enforced (POSIX has no mandatory share locks) and the
    // attributes and template say nothing the OS can keep.
    (void)dwShareMode;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    if (layer::failpoint("CreateFileW")) return INVALID_HANDLE_VALUE;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // O_NONBLOCK only for the open itself: opening a FIFO would otherwise wait
    // for its other end for ever, where Windows never waits in CreateFileW.
    int flags = O_NOCTTY | O_NONBLOCK;
    bool wantRead = (dwDesiredAccess & GENERIC_READ) != 0;
    bool wantWrite = (dwDesiredAccess & GENERIC_WRITE) != 0;
    if (wantRead && wantWrite) flags |= O_RDWR;
    else if (wantWrite) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    bool inheritable = lpSecurityAttributes && lpSecurityAttributes->bInheritHandle;
    if (!inheritable) flags |= O_CLOEXEC;

    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwCreationDisposition == TRUNCATE_EXISTING && !wantWrite)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    layer::PathAt at;
    if (!layer::locatePath(layer::osPath(lpFileName), at)) return INVALID_HANDLE_VALUE;
    int how = flags;
    switch (dwCreationDisposition) {
    case CREATE_NEW: how |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: how |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: how |= O_CREAT; break;
    case TRUNCATE_EXISTING: how |= O_TRUNC; break;
    default: break; // OPEN_EXISTING
    }
    // Windows reports whether CREATE_ALWAYS / OPEN_ALWAYS met an existing file
    // (183 on success).
    layer::OpenedLast opened = layer::openLast(at, how, 0666, true);
    if (opened.refused) return INVALID_HANDLE_VALUE;
    if (opened.fd < 0) {
        if (dwCreationDisposition == CREATE_NEW && opened.err == EEXIST)
            SetLastError(layer::createNewError(opened.err));
        else
            SetLastError(layer::lastComponentError(at, opened.err));
        return INVALID_HANDLE_VALUE;
    }
    int fd = layer::fileDescriptorOf(opened.fd, inheritable);
    if (fd < 0) {
        layer::setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    layer::addDescriptor(fd, layer::rowOf(layer::Kind::File));
    SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return layer::handleOf(fd);
}

int layer::fileDescriptorOf(int fd, bool inheritable) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // Neither call opens a directory as a file.
        close(fd);
        errno = EACCES;
        return -1;
    }
    int status = fcntl(fd, F_GETFL);
    if (status != -1) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    // On 0, 1 or 2 (standard streams closed) a file would pass for a standard
    // handle of ours and of every child started while it is open, and a
    // child's output slot would refuse descriptor 0.
    return layer::liftAboveStdio(fd, inheritable);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (layer::failpoint("ReadFile")) return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = layer::fdOf(hFile);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A read of nothing would look like the end of a pipe; Windows just succeeds.
    if (nNumberOfBytesToRead == 0) return TRUE;
    size_t want = nNumberOfBytesToRead < (DWORD)SSIZE_MAX ? nNumberOfBytesToRead : SSIZE_MAX;
    // A pipe or FIFO may keep the read waiting for its writer: the wait is
    // one that CancelSynchronousIo can end.
    if (S_ISFIFO(st.st_mode) && !layer::waitReadable(fd)) return FALSE;
    ssize_t got;
    do {
        got = read(fd, lpBuffer, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    // On Windows the end of a pipe whose writers are gone is an error, while a
    // file at its end reads nothing successfully.
    if (got == 0 && S_ISFIFO(st.st_mode)) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = (DWORD)got;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (layer::failpoint("WriteFile")) return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = layer::fdOf(hFile);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const char* p = (const char*)lpBuffer;
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        ssize_t n = write(fd, p + done, nNumberOfBytesToWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A descriptor someone made non-blocking: wait as a blocking write would.
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        if (n < 0) {
            int err = errno;
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
            layer::setLastErrorFromErrno(err);
            return FALSE;
        }
        done += (DWORD)n;
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    if (layer::failpoint("SetFilePointer")) return INVALID_SET_FILE_POINTER;
    int whence;
    switch (dwMoveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
    }
    int64_t distance = lpDistanceToMoveHigh
                           ? (int64_t)(((uint64_t)(uint32_t)*lpDistanceToMoveHigh << 32) |
                                       (uint32_t)lDistanceToMove)
                           : (int64_t)lDistanceToMove;
    int fd = layer::fdOf(hFile);
    off_t before = lseek(fd, 0, SEEK_CUR);
    if (before < 0) {
        layer::setLastErrorFromErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    off_t after = lseek(fd, (off_t)distance, whence);
    if (after < 0) {
        // The whence is valid here, so EINVAL can only mean a position before
        // the start.
        SetLastError(layer::seekError(errno));
        return INVALID_SET_FILE_POINTER;
    }
    uint64_t position = (uint64_t)after;
    if (!lpDistanceToMoveHigh && position >= 0xFFFFFFFFull) {
        // Without the high part the new position cannot be told; Windows
        // refuses the move.
        lseek(fd, before, SEEK_SET);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = (LONG)(uint32_t)(position >> 32);
    // A low part that equals INVALID_SET_FILE_POINTER is told apart by error 0.
    if ((DWORD)position == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
    return (DWORD)position;
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    if (!lpFileInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (fstat(layer::fdOf(hFile), &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    memset(lpFileInformation, 0, sizeof *lpFileInformation);
    // A handle never stands for a link itself: the open followed or refused it.
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    lpFileInformation->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    lpFileInformation->ftCreationTime = layer::fileTimeOf(st.st_ctim);
    lpFileInformation->ftLastAccessTime = layer::fileTimeOf(st.st_atim);
    lpFileInformation->ftLastWriteTime = layer::fileTimeOf(st.st_mtim);
    lpFileInformation->dwVolumeSerialNumber = (DWORD)st.st_dev;
    uint64_t size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
    lpFileInformation->nFileSizeHigh = (DWORD)(size >> 32);
    lpFileInformation->nFileSizeLow = (DWORD)size;
    lpFileInformation->nNumberOfLinks = (DWORD)st.st_nlink;
    lpFileInformation->nFileIndexHigh = (DWORD)((uint64_t)st.st_ino >> 32);
    lpFileInformation->nFileIndexLow = (DWORD)st.st_ino;
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (layer::failpoint("DeleteFileW")) return FALSE;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An instance's pid file is deleted in the same directory at each of its
    // ends: that directory stays open from one deletion to the next.
    static std::mutex keptLock;
    static layer::KeptDirectory& kept = *new layer::KeptDirectory;
    std::lock_guard<std::mutex> hold(keptLock);
    layer::PathAt at;
    if (!layer::locateKept(layer::osPath(lpFileName), kept, at)) return FALSE;
    // unlink of a directory says EISDIR (Linux) or EPERM, both access denied
    // in the table, as Windows says it.
    if (unlinkat(at.dir, at.name.c_str(), 0) != 0) {
        SetLastError(layer::lastComponentError(at, errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    (void)lpSecurityAttributes;
    if (layer::failpoint("CreateDirectoryW")) return FALSE;
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    layer::PathAt at;
    if (!layer::locatePath(layer::osPath(lpPathName), at)) return FALSE;
    if (mkdirat(at.dir, at.name.c_str(), 0777) != 0) {
        int err = errno;
        // The parent was opened: a missing name can only mean it went since.
        SetLastError(at.guarded ? layer::missingDirectoryError(err)
                                : layer::lastComponentError(at, err)); // EEXIST: 183
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    if (layer::failpoint("RemoveDirectoryW")) return FALSE;
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = layer::osPath(lpPathName);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    layer::PathAt at;
    if (!layer::locatePath(path, at)) return FALSE;
    const char* name = at.name.c_str();
    struct stat st;
    if (fstatat(at.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastError(layer::lastComponentError(at, errno));
        return FALSE;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link to a directory is removed as the link itself; rmdir would
        // refuse it and following it would reach the target.
        if (!isDirectoryAt(at.dir, name)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        if (unlinkat(at.dir, name, 0) != 0) {
            layer::setLastErrorFromErrno(errno);
            return FALSE;
        }
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (unlinkat(at.dir, name, AT_REMOVEDIR) != 0) {
        int err = errno;
        SetLastError(err == EEXIST ? layer::removeDirectoryError(err) : layer::lastComponentError(at, err));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    if (layer::failpoint("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    layer::PathAt at;
    if (!layer::locatePath(layer::osPath(lpFileName), at)) return INVALID_FILE_ATTRIBUTES;
    WIN32_FIND_DATAW data;
    if (!layer::describeEntry(at.dir, at.name.c_str(), &data)) {
        SetLastError(layer::lastComponentError(at, errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return data.dwFileAttributes;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (layer::failpoint("MoveFileExW")) return FALSE;
    // Copying across volumes, delaying to a reboot and the rest are not needed.
    if (!lpExistingFileName || !lpNewFileName || (dwFlags & ~(DWORD)MOVEFILE_REPLACE_EXISTING) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both names are located by the rule of paths.cpp; the move itself is
    // made relative to the two directories opened, so a directory swapped
    // for a link meanwhile cannot redirect it. rename never follows a link in
    // either last component: a link is moved, or replaced, itself, as Windows
    // moves a link rather than its target.
    layer::PathAt from;
    if (!layer::locatePath(layer::osPath(lpExistingFileName), from)) return FALSE;
    layer::PathAt to;
    if (!layer::locatePath(layer::osPath(lpNewFileName), to)) return FALSE;
    struct stat source;
    if (fstatat(from.dir, from.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastError(layer::lastComponentError(from, errno));
        return FALSE;
    }
    bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat existing;
    if (replace && fstatat(to.dir, to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(existing.st_mode) || S_ISDIR(source.st_mode))) {
        // Windows replaces a file with a file only; POSIX would also put a
        // directory over an empty one.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Without the flag an existing name stays (EEXIST: ERROR_ALREADY_EXISTS).
    if (renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
        int err = errno;
        // ENOENT does not say which side is missing: with the source still
        // there, it is the destination's directory.
        if (err == ENOENT && fstatat(from.dir, from.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            SetLastError(layer::lastComponentError(from, err));
        return FALSE;
    }
    return TRUE;
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    if (layer::failpoint("SetCurrentDirectoryW")) return FALSE;
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = layer::osPath(lpPathName);
    // Where we were, to go back to when the directory entered cannot be told
    // (its path past PATH_MAX, or removed at once): the rule of paths.cpp
    // needs that path to guard what lies below it.
    int previous = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (chdir(path.c_str()) != 0) {
        int err = errno;
        if (previous >= 0) close(previous);
        SetLastError(layer::enterDirectoryError(err, path));
        return FALSE;
    }
    std::string entered;
    if (!layer::currentDirectory(&entered)) {
        int err = errno;
        if (previous >= 0) {
            if (fchdir(previous) != 0) {
                // Nowhere to go back to: the failure stands all the same.
            }
            close(previous);
        }
        SetLastError(layer::currentDirectoryError(err));
        return FALSE;
    }
    if (previous >= 0) close(previous);
    layer::setHomeDirectory(entered);
    return TRUE;
}

bool layer::currentDirectory(std::string* path) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    path->assign(cwd);
    return true;
}

bool layer::absoluteFromCurrentDirectory(std::string* path) {
    if (!path->empty() && (*path)[0] == '/') return true;
    std::string cwd;
    if (!currentDirectory(&cwd)) return false;
    *path = cwd + "/" + *path;
    return true;
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    if (layer::failpoint("GetCurrentDirectoryW")) return 0;
    std::string cwd;
    if (!layer::currentDirectory(&cwd)) {
        SetLastError(layer::currentDirectoryError(errno));
        return 0;
    }
    return layer::directoryToBuffer(layer::fromAcp(cwd.data(), cwd.size()), nBufferLength, lpBuffer);
}
