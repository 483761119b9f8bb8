// What can be asked about any process, not only the layer's own children:
// OpenProcess, QueryFullProcessImageNameW and the layer's
// GetProcessCurrentDirectoryW.
//
// The handle OpenProcess gives is a pidfd, like the layer's process handles, so
// that it stands for that one process and never for a later one given its pid.
// It is a handle for queries only: nothing waits on it, ends it or reaps it
// (the process is not the layer's child), and rights other than the query
// rights are not offered (ERROR_NOT_SUPPORTED). Linux checks access per query,
// not when the handle is opened: a process of another user opens, and its
// /proc links then fail with ERROR_ACCESS_DENIED. Each query reads the pid its
// descriptor stands for before and after it reads /proc/<pid>: a process that
// was reaped in between, its pid perhaps reused, fails the query instead of
// answering for another.
#include "platform/layer.h"

#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The row object of an OpenProcess handle: the rights it was opened with.
struct OpenedProcess {
    DWORD access = 0;
};

constexpr DWORD queryRights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

// The pid a pidfd stands for (the "Pid:" line of its fdinfo); -1 with errno
// set when it is no pidfd (EBADF) or its process has been reaped (ESRCH).
pid_t pidOfPidfd(int fd) {
    std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    FILE* info = fopen(path.c_str(), "re");
    if (!info) return -1;
    char line[256];
    long pid = 0;
    bool seen = false;
    while (!seen && fgets(line, sizeof line, info))
        if (strncmp(line, "Pid:", 4) == 0) {
            pid = strtol(line + 4, nullptr, 10);
            seen = true;
        }
    fclose(info);
    errno = !seen ? EBADF : ESRCH;
    return seen && pid > 0 ? (pid_t)pid : -1;
}

// The process a query handle names: this process for GetCurrentProcess(), else
// the descriptor of a process handle. False with the last error set: 6 for a
// value that is no process handle, 5 for an OpenProcess handle without a
// query right.
bool queryTarget(HANDLE hProcess, int* fd) {
    *fd = -1;
    if (hProcess == GetCurrentProcess()) return true;
    layer::Descriptor row;
    if (!hProcess || !layer::findDescriptor(layer::keyOf(hProcess), &row)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (row.kind == layer::Kind::OpenedProcess) {
        auto opened = std::static_pointer_cast<OpenedProcess>(row.object);
        if (!(opened->access & queryRights)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    } else if (!layer::isKind(row, layer::Kind::Process, layer::Kind::ProcessThread)) {
        // CreateProcessW's handles carry every right, the queries' included.
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *fd = layer::fdOf(hProcess);
    return true;
}

// /proc/<pid>/<name> of the process a query handle names, with its pid and
// descriptor (-1 for this process): whoever reads it checks afterwards that
// the descriptor still names that pid. False with the last error set.
bool procPathOf(HANDLE hProcess, const char* name, int* fd, pid_t* pid, std::string* path) {
    if (!queryTarget(hProcess, fd)) return false;
    *pid = *fd < 0 ? getpid() : pidOfPidfd(*fd);
    if (*pid < 0) {
        layer::setLastErrorFromErrno(errno);
        return false;
    }
    *path = "/proc/" + std::to_string(*pid) + "/" + name;
    return true;
}

// The target of the link /proc/<pid>/<name> of the process the handle names,
// as wide text. False with the last error set.
bool readProcessLink(HANDLE hProcess, const char* name, std::u16string* target) {
    int fd;
    pid_t pid;
    std::string path;
    if (!procPathOf(hProcess, name, &fd, &pid, &path)) return false;
    std::string link(256, '\0');
    for (;;) {
        ssize_t n = readlink(path.c_str(), &link[0], link.size());
        if (n < 0) {
            layer::setLastErrorFromErrno(errno);
            return false;
        }
        if ((size_t)n < link.size()) {
            link.resize((size_t)n);
            break;
        }
        // readlink cut it short: try again with room, within what a path can be.
        if (link.size() > PATH_MAX) {
            layer::setLastErrorFromErrno(ENAMETOOLONG);
            return false;
        }
        link.resize(link.size() * 2);
    }
    if (fd >= 0 && pidOfPidfd(fd) != pid) {
        layer::setLastErrorFromErrno(ESRCH);
        return false;
    }
    *target = layer::fromAcp(link.data(), link.size());
    return true;
}

} // namespace

namespace layer {

bool processUids(HANDLE hProcess, uid_t* effective, uid_t* fileSystem) {
    int fd;
    pid_t pid;
    std::string path;
    if (!procPathOf(hProcess, "status", &fd, &pid, &path)) return false;
    FILE* status = fopen(path.c_str(), "re");
    if (!status) {
        layer::setLastErrorFromErrno(errno);
        return false;
    }
    // "Uid:" then the real, effective, saved and file-system uids.
    char line[256];
    unsigned long ids[4];
    bool seen = false;
    while (!seen && fgets(line, sizeof line, status))
        seen = sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4;
    fclose(status);
    if (!seen || (fd >= 0 && pidOfPidfd(fd) != pid)) {
        layer::setLastErrorFromErrno(ESRCH);
        return false;
    }
    *effective = (uid_t)ids[1];
    *fileSystem = (uid_t)ids[3];
    return true;
}

} // namespace layer

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    if (layer::failpoint("OpenProcess")) return NULL;
    if (dwDesiredAccess & ~queryRights) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return NULL;
    }
    // Process 0 is the System Idle Process on Windows, which cannot be opened.
    if (dwProcessId == 0 || dwProcessId > (DWORD)INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)dwProcessId, 0);
    if (fd >= 0) fd = layer::liftAboveStdio(fd, false);
    // A pidfd is made close-on-exec; an inheritable handle loses the flag.
    if (fd >= 0 && bInheritHandle && fcntl(fd, F_SETFD, 0) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        fd = -1;
    }
    if (fd < 0) {
        SetLastError(layer::openProcessError(errno));
        return NULL;
    }
    auto opened = std::make_shared<OpenedProcess>();
    opened->access = dwDesiredAccess;
    layer::addDescriptor(fd, layer::rowOf(layer::Kind::OpenedProcess, opened));
    return layer::handleOf(fd);
}

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName,
                                PDWORD lpdwSize) {
    if (layer::failpoint("QueryFullProcessImageNameW")) return FALSE;
    // Linux has one form of a path: the native form is the same text.
    if (!lpExeName || !lpdwSize || (dwFlags & ~(DWORD)PROCESS_NAME_NATIVE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string image;
    if (!readProcessLink(hProcess, "exe", &image)) return FALSE;
    // The size is left as it was on failure; only success reports a length.
    if (image.size() >= *lpdwSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(lpExeName, image.data(), image.size() * sizeof(WCHAR));
    lpExeName[image.size()] = 0;
    *lpdwSize = (DWORD)image.size();
    return TRUE;
}

DWORD GetProcessCurrentDirectoryW(HANDLE hProcess, DWORD nBufferLength, LPWSTR lpBuffer) {
    if (layer::failpoint("GetProcessCurrentDirectoryW")) return 0;
    std::u16string directory;
    if (!readProcessLink(hProcess, "cwd", &directory)) return 0;
    return layer::directoryToBuffer(directory, nBufferLength, lpBuffer);
}
