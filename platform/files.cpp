// Files, directories, the current directory and the local time.
#include "platform/layer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

// IO_REPARSE_TAG_SYMLINK, reported in dwReserved0 of a link's listing entry.
constexpr DWORD reparseTagSymlink = 0xA000000C;

// Seconds from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr int64_t fileTimeEpochOffset = 11644473600LL;

// A write to a pipe without a reader must fail with an error, not kill us.
void ignoreSigpipe() {
    static const bool ignored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}
const bool sigpipeIgnoredAtStart = (ignoreSigpipe(), true);

FILETIME fileTimeOf(const struct timespec& t) {
    uint64_t ticks = (uint64_t)(t.tv_sec + fileTimeEpochOffset) * 10000000ull +
                     (uint64_t)t.tv_nsec / 100;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    return ft;
}

// A search handle is the descriptor of the open directory stream, so it can
// never collide with another live handle. The rows remember where the
// listing stands: "." and ".." come first, as on Windows, then the stream.
struct Search {
    DIR* dir;
    std::string path; // the directory's lexical path, for listingDirectoryFd
    int step;         // 0: ".." is next; 1: entries of the stream
};
std::mutex searchLock;
// Never destroyed: the supervisor may end through exit() in the middle of a
// walk, and exit handlers must not tear the table down under it.
std::map<int, Search>& searches = *new std::map<int, Search>;

// Fills `data` for the entry `name` of the directory `dir` (AT_FDCWD: `name`
// is a whole path) without following it; false, errno set, if it is gone.
bool describeEntry(int dir, const char* name, WIN32_FIND_DATAW* data) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    memset(data, 0, sizeof *data);
    DWORD attributes = 0;
    uint64_t size = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        data->dwReserved0 = reparseTagSymlink;
        struct stat target;
        if (fstatat(dir, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        size = (uint64_t)st.st_size;
    }
    if (!(st.st_mode & S_IWUSR) && !S_ISLNK(st.st_mode)) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    data->dwFileAttributes = attributes;
    // Linux keeps no creation time in stat; the status change time stands in.
    data->ftCreationTime = fileTimeOf(st.st_ctim);
    data->ftLastAccessTime = fileTimeOf(st.st_atim);
    data->ftLastWriteTime = fileTimeOf(st.st_mtim);
    data->nFileSizeHigh = (DWORD)(size >> 32);
    data->nFileSizeLow = (DWORD)size;
    // A Linux name has at most 255 bytes, so at most 255 units: it always fits
    // (a whole path, described for GetFileAttributesW, is cut; nobody reads it).
    const char* slash = strrchr(name, '/');
    if (slash && slash[1]) name = slash + 1;
    std::u16string wide = layer::fromAcp(name, strlen(name));
    size_t n = wide.size() < MAX_PATH - 1 ? wide.size() : MAX_PATH - 1;
    memcpy(data->cFileName, wide.data(), n * sizeof(WCHAR));
    return true;
}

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
    // Windows reports whether CREATE_ALWAYS / OPEN_ALWAYS met an existing file
    // (183 on success); trying an exclusive create first tells us.
    bool existed = false;
    int fd = -1;
    int err = 0;
    for (;;) {
        auto openLast = [&](int how) {
            fd = openat(at.dir, at.name.c_str(), how | layer::noFollow(at), 0666);
            err = errno;
        };
        switch (dwCreationDisposition) {
        case CREATE_NEW: openLast(flags | O_CREAT | O_EXCL); break;
        case OPEN_EXISTING: openLast(flags); break;
        case TRUNCATE_EXISTING: openLast(flags | O_TRUNC); break;
        default: { // CREATE_ALWAYS, OPEN_ALWAYS
            int reopen = dwCreationDisposition == CREATE_ALWAYS ? flags | O_TRUNC : flags;
            // Bounded: the file would have to vanish and reappear every time.
            for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
                openLast(flags | O_CREAT | O_EXCL);
                if (fd >= 0 || err != EEXIST) break;
                openLast(reopen);
                if (fd >= 0) existed = true;
                else if (err != ENOENT) break;
            }
            break;
        }
        }
        if (fd >= 0 || err != ELOOP) break;
        layer::LastLink link = layer::followLastLink(at);
        if (link == layer::LastLink::Failed) return INVALID_HANDLE_VALUE;
        if (link == layer::LastLink::NotALink) break;
    }
    if (fd < 0) {
        if (err == EEXIST && dwCreationDisposition == CREATE_NEW) SetLastError(ERROR_FILE_EXISTS);
        else SetLastError(layer::lastComponentError(at, err));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int status = fcntl(fd, F_GETFL);
    if (status != -1) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    // On 0, 1 or 2 (standard streams closed) a log file would pass for a
    // standard handle, and a child's output slot would refuse descriptor 0.
    fd = layer::liftAboveStdio(fd, inheritable);
    if (fd < 0) {
        layer::setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return layer::handleOf(fd);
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
    ignoreSigpipe();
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
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : layer::win32ErrorFromErrno(errno));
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

BOOL CloseHandle(HANDLE hObject) {
    if (layer::failpoint("CloseHandle")) return FALSE;
    int fd = layer::fdOf(hObject);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    layer::forgetProcessHandle(fd);
    {
        std::lock_guard<std::mutex> hold(searchLock);
        auto it = searches.find(fd);
        if (it != searches.end()) {
            closedir(it->second.dir);
            searches.erase(it);
            return TRUE;
        }
    }
    // Linux releases the descriptor even when close reports EINTR.
    if (close(fd) != 0 && errno != EINTR) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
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
    lpFileInformation->ftCreationTime = fileTimeOf(st.st_ctim);
    lpFileInformation->ftLastAccessTime = fileTimeOf(st.st_atim);
    lpFileInformation->ftLastWriteTime = fileTimeOf(st.st_mtim);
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
    layer::PathAt at;
    if (!layer::locatePath(layer::osPath(lpFileName), at)) return FALSE;
    struct stat st;
    // unlink of a directory says EISDIR or EPERM depending on the system;
    // Windows always says access denied.
    if (fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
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
        SetLastError(at.guarded && err == ENOENT ? ERROR_PATH_NOT_FOUND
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
        SetLastError(err == EEXIST ? ERROR_DIR_NOT_EMPTY : layer::lastComponentError(at, err));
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
    if (!describeEntry(at.dir, at.name.c_str(), &data)) {
        SetLastError(layer::lastComponentError(at, errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return data.dwFileAttributes;
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (layer::failpoint("FindFirstFileW")) return INVALID_HANDLE_VALUE;
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string pattern = layer::osPath(lpFileName);
    // Only "every entry of a directory" is supported: dir\* (or dir/*).
    if (pattern.size() < 2 || pattern.compare(pattern.size() - 2, 2, "/*") != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir = pattern.substr(0, pattern.size() - 2);
    if (dir.empty()) dir = "/";
    layer::PathAt at;
    if (!layer::locatePath(dir, at)) return INVALID_HANDLE_VALUE;
    int fd;
    int err;
    for (;;) {
        fd = openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | layer::noFollow(at));
        err = errno;
        // A link met with O_NOFOLLOW is "not a directory" here.
        if (fd >= 0 || (err != ENOTDIR && err != ELOOP)) break;
        layer::LastLink link = layer::followLastLink(at);
        if (link == layer::LastLink::Failed) return INVALID_HANDLE_VALUE;
        if (link == layer::LastLink::NotALink) break;
    }
    if (fd >= 0) {
        fd = layer::liftAboveStdio(fd, false);
        if (fd < 0) err = errno;
    }
    DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!stream) {
        if (fd >= 0) {
            err = errno;
            close(fd);
        }
        // A missing directory is a missing path, whatever its parent.
        SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : layer::win32ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    if (!describeEntry(fd, ".", lpFindFileData)) {
        int err = errno;
        closedir(stream);
        layer::setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> hold(searchLock);
    searches[fd] = Search{stream, layer::lexicalPath(dir), 0};
    return layer::handleOf(fd);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    if (layer::failpoint("FindNextFileW")) return FALSE;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(searchLock);
    auto it = searches.find(layer::fdOf(hFindFile));
    if (it == searches.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Search& search = it->second;
    if (search.step == 0) {
        search.step = 1;
        if (describeEntry(dirfd(search.dir), "..", lpFindFileData)) return TRUE;
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(search.dir);
        if (!entry) {
            SetLastError(errno ? layer::win32ErrorFromErrno(errno) : ERROR_NO_MORE_FILES);
            return FALSE;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // An entry removed since the stream listed it is passed over.
        if (describeEntry(dirfd(search.dir), entry->d_name, lpFindFileData)) return TRUE;
    }
}

int layer::listingDirectoryFd(const std::string& dirPath) {
    std::lock_guard<std::mutex> hold(searchLock);
    for (const auto& row : searches)
        if (row.second.path == dirPath) return fcntl(dirfd(row.second.dir), F_DUPFD_CLOEXEC, 3);
    return -1;
}

BOOL FindClose(HANDLE hFindFile) {
    std::lock_guard<std::mutex> hold(searchLock);
    auto it = searches.find(layer::fdOf(hFindFile));
    if (it == searches.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    closedir(it->second.dir);
    searches.erase(it);
    return TRUE;
}

BOOL SetCurrentDirectoryW(LPCWSTR lpPathName) {
    if (layer::failpoint("SetCurrentDirectoryW")) return FALSE;
    if (!lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = layer::osPath(lpPathName);
    if (chdir(path.c_str()) != 0) {
        int err = errno;
        // Windows names a file given as the directory "the directory name is invalid".
        struct stat st;
        if (err == ENOTDIR && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            SetLastError(ERROR_DIRECTORY);
        else
            SetLastError(layer::pathErrorFromErrno(err, path));
        return FALSE;
    }
    // Paths below the directory entered are resolved by the rule of paths.cpp.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) layer::setHomeDirectory(cwd);
    return TRUE;
}

DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    if (layer::failpoint("GetCurrentDirectoryW")) return 0;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        int err = errno;
        SetLastError(err == ERANGE ? ERROR_FILENAME_EXCED_RANGE : layer::win32ErrorFromErrno(err));
        return 0;
    }
    std::u16string wide = layer::fromAcp(cwd, strlen(cwd));
    DWORD length = (DWORD)wide.size();
    // Too small a buffer is left alone; the answer is the size with terminator.
    if (!lpBuffer || nBufferLength <= length) return length + 1;
    memcpy(lpBuffer, wide.data(), wide.size() * sizeof(WCHAR));
    lpBuffer[length] = 0;
    return length;
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    lpSystemTime->wYear = (WORD)(local.tm_year + 1900);
    lpSystemTime->wMonth = (WORD)(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = (WORD)local.tm_wday;
    lpSystemTime->wDay = (WORD)local.tm_mday;
    lpSystemTime->wHour = (WORD)local.tm_hour;
    lpSystemTime->wMinute = (WORD)local.tm_min;
    // A leap second shows as 59, the largest value Windows gives.
    lpSystemTime->wSecond = (WORD)(local.tm_sec > 59 ? 59 : local.tm_sec);
    lpSystemTime->wMilliseconds = (WORD)(now.tv_nsec / 1000000);
}
