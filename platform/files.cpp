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
    std::string path; // the directory, as the OS takes it
    int step;         // 0: ".." is next; 1: entries of the stream
};
std::mutex searchLock;
// Never destroyed: the supervisor may end through exit() in the middle of a
// walk, and exit handlers must not tear the table down under it.
std::map<int, Search>& searches = *new std::map<int, Search>;

// Fills `data` for the entry `name` of `dir` from lstat; false if it is gone.
bool describeEntry(const std::string& dir, const char* name, WIN32_FIND_DATAW* data) {
    std::string full = dir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return false;
    memset(data, 0, sizeof *data);
    DWORD attributes = 0;
    uint64_t size = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        data->dwReserved0 = reparseTagSymlink;
        struct stat target;
        if (stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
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
    std::u16string wide = layer::fromAcp(name, strlen(name));
    // A Linux name has at most 255 bytes, so at most 255 units: it always fits.
    size_t n = wide.size() < MAX_PATH - 1 ? wide.size() : MAX_PATH - 1;
    memcpy(data->cFileName, wide.data(), n * sizeof(WCHAR));
    return true;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

    std::string path = layer::osPath(lpFileName);
    // Windows reports whether CREATE_ALWAYS / OPEN_ALWAYS met an existing file
    // (183 on success); trying an exclusive create first tells us.
    bool existed = false;
    int fd = -1;
    int err = 0;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        err = errno;
        break;
    case OPEN_EXISTING:
        fd = open(path.c_str(), flags);
        err = errno;
        break;
    case TRUNCATE_EXISTING:
        if (!wantWrite) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        fd = open(path.c_str(), flags | O_TRUNC);
        err = errno;
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
        int reopen = dwCreationDisposition == CREATE_ALWAYS ? flags | O_TRUNC : flags;
        // Bounded: the file would have to vanish and reappear every time.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
            err = errno;
            if (fd >= 0 || err != EEXIST) break;
            fd = open(path.c_str(), reopen);
            err = errno;
            if (fd >= 0) existed = true;
            else if (err != ENOENT) break;
        }
        break;
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        if (err == EEXIST && dwCreationDisposition == CREATE_NEW) SetLastError(ERROR_FILE_EXISTS);
        else SetLastError(layer::pathErrorFromErrno(err, path));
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

BOOL DeleteFileW(LPCWSTR lpFileName) {
    if (layer::failpoint("DeleteFileW")) return FALSE;
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = layer::osPath(lpFileName);
    struct stat st;
    // unlink of a directory says EISDIR or EPERM depending on the system;
    // Windows always says access denied.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (unlink(path.c_str()) != 0) {
        SetLastError(layer::pathErrorFromErrno(errno, path));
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
    std::string path = layer::osPath(lpPathName);
    if (mkdir(path.c_str(), 0777) != 0) {
        SetLastError(layer::pathErrorFromErrno(errno, path)); // EEXIST: 183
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
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        SetLastError(layer::pathErrorFromErrno(errno, path));
        return FALSE;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link to a directory is removed as the link itself; rmdir would
        // refuse it and following it would reach the target.
        if (!isDirectory(path)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        if (unlink(path.c_str()) != 0) {
            layer::setLastErrorFromErrno(errno);
            return FALSE;
        }
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (rmdir(path.c_str()) != 0) {
        int err = errno;
        SetLastError(err == EEXIST ? ERROR_DIR_NOT_EMPTY : layer::pathErrorFromErrno(err, path));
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
    std::string path = layer::osPath(lpFileName);
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        dir = path;
        name = ".";
    }
    WIN32_FIND_DATAW data;
    if (!describeEntry(dir, name.c_str(), &data)) {
        SetLastError(layer::pathErrorFromErrno(errno, path));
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
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) fd = layer::liftAboveStdio(fd, false);
    DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!stream) {
        int err = errno;
        if (fd >= 0) close(fd);
        // A missing directory is a missing path, whatever its parent.
        SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : layer::win32ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    if (!describeEntry(dir, ".", lpFindFileData)) {
        int err = errno;
        closedir(stream);
        layer::setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> hold(searchLock);
    searches[fd] = Search{stream, dir, 0};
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
        if (describeEntry(search.path, "..", lpFindFileData)) return TRUE;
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
        if (describeEntry(search.path, entry->d_name, lpFindFileData)) return TRUE;
    }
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
