// The one table of descriptors: every descriptor the layer hands out has a row
// that says what it is, and the row goes when the layer closes it. Closing,
// copying and the inheritance flag of handles are here.
//
// Services give a row's object a deleter that lets go of what it stands for
// (a process record, a job, a directory stream, an APC slot), so that closing
// is one step here whatever the kind, and no service is called back. Objects
// are released outside the table's lock.
#include "platform/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <unordered_map>

namespace {

std::mutex tableLock;
// Never destroyed: instances outlive the supervisor, and exit() must not tear
// down the rows (and run the deleters) of what is still open.
std::unordered_map<int, layer::Descriptor>& table = *new std::unordered_map<int, layer::Descriptor>;

// The row of fd taken out of the table; an empty row (kind Other, nothing held)
// when there was none.
layer::Descriptor takeRow(int fd) {
    layer::Descriptor row;
    std::lock_guard<std::mutex> hold(tableLock);
    auto it = table.find(fd);
    if (it == table.end()) return row;
    row = std::move(it->second);
    table.erase(it);
    return row;
}

// What a copy made by DuplicateHandle is: a process or job handle stays one;
// a copy of a listing's or an APC thread's descriptor is a plain descriptor.
layer::Descriptor copyOf(const layer::Descriptor& source) {
    layer::Descriptor copy;
    switch (source.kind) {
    case layer::Kind::Process:
    case layer::Kind::ProcessThread:
    case layer::Kind::OpenedProcess:
    case layer::Kind::Job:
    case layer::Kind::Token:
        copy.kind = source.kind;
        copy.object = source.object;
        break;
    case layer::Kind::File:
    case layer::Kind::Pipe:
    case layer::Kind::Socket: copy.kind = source.kind; break;
    default: break;
    }
    return copy;
}

// The deleter of a descriptor two rows share.
void closeSharedFd(int* fd) {
    close(*fd);
    delete fd;
}

// The next value tried for a handle with no descriptor.
int nextObjectKey = layer::objectHandleBase;

} // namespace

namespace layer {

HANDLE addSharedDescriptor(int fd, Descriptor first, Descriptor second) {
    std::shared_ptr<int> shared(new int(fd), closeSharedFd);
    first.sharedFd = shared;
    second.sharedFd = std::move(shared);
    addDescriptor(fd, std::move(first));
    addDescriptor(fd + secondHandleBase, std::move(second));
    return (HANDLE)(intptr_t)(fd + secondHandleBase);
}

HANDLE addObjectHandle(Descriptor row) {
    std::lock_guard<std::mutex> hold(tableLock);
    for (long tried = 0; tried < (long)INT_MAX - objectHandleBase; ++tried) {
        int key = nextObjectKey;
        nextObjectKey = key == INT_MAX ? objectHandleBase : key + 1;
        if (table.count(key) != 0) continue;
        table[key] = std::move(row);
        return (HANDLE)(intptr_t)key;
    }
    errno = EMFILE;
    return NULL;
}

void addDescriptor(int fd, Descriptor row) {
    Descriptor stale;
    {
        std::lock_guard<std::mutex> hold(tableLock);
        Descriptor& slot = table[fd];
        stale = std::move(slot);
        slot = std::move(row);
    }
    // A stale row (its descriptor closed behind the layer's back) lets go of
    // its object here, outside the lock, except a stream that would close the
    // number, which is the new descriptor's now: that one is left as it is.
    if (stale.objectClosesFd) new std::shared_ptr<void>(std::move(stale.object));
}

bool findDescriptor(int fd, Descriptor* row) {
    std::lock_guard<std::mutex> hold(tableLock);
    auto it = table.find(fd);
    if (it == table.end()) return false;
    *row = it->second;
    return true;
}

std::shared_ptr<CrtState> crtStateOf(int fd) {
    std::lock_guard<std::mutex> hold(tableLock);
    Descriptor& row = table[fd];
    if (!row.crt) row.crt = std::make_shared<CrtState>();
    return row.crt;
}

bool closeDescriptor(int key) {
    Descriptor row = takeRow(key);
    if (row.objectClosesFd) {
        row.object.reset();
        return true;
    }
    // A row that shares its descriptor, or has none: the descriptor closes
    // with the last row on it.
    if (row.sharedFd || key >= secondHandleBase) {
        if (row.sharedFd || row.object) return true;
        errno = EBADF;
        return false;
    }
    // Closed already, its number still held by the other handle on it.
    Descriptor other;
    if (key >= 0 && findDescriptor(key + secondHandleBase, &other) && other.sharedFd) {
        errno = EBADF;
        return false;
    }
    // Linux releases the descriptor even when close reports EINTR.
    if (close(key) != 0 && errno != EINTR) return false;
    return true;
}

void forgetDescriptor(int fd) { takeRow(fd); }

int listingDirectoryFd(const std::string& dirPath) {
    std::lock_guard<std::mutex> hold(tableLock);
    for (const auto& row : table)
        if (row.second.kind == Kind::Search && row.second.listedPath == dirPath)
            return dupAbove(row.first, false);
    return -1;
}

int liftAboveStdio(int fd, bool inheritable) {
    if (fd < 0 || fd > 2) return fd;
    int copy = dupAbove(fd, inheritable);
    int e = errno;
    close(fd);
    errno = e;
    return copy;
}

} // namespace layer

BOOL CloseHandle(HANDLE hObject) {
    if (layer::failpoint("CloseHandle")) return FALSE;
    int key = layer::keyOf(hObject);
    if (key < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!layer::closeDescriptor(key)) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

HANDLE GetCurrentProcess(void) { return (HANDLE)(intptr_t)-1; }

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
    layer::Descriptor sourceRow;
    bool objectOnly = layer::keyOf(hSourceHandle) >= layer::objectHandleBase &&
                      layer::findDescriptor(layer::keyOf(hSourceHandle), &sourceRow);
    if (hSourceHandle == INVALID_HANDLE_VALUE || (source < 0 && !objectOnly)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool closeSource = dwOptions & DUPLICATE_CLOSE_SOURCE;
    if (!lpTargetHandle && !closeSource) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A handle with no descriptor (a job) is copied as a second row.
    if (objectOnly) {
        HANDLE copy = lpTargetHandle ? layer::addObjectHandle(copyOf(sourceRow)) : NULL;
        int e = errno;
        if (closeSource) CloseHandle(hSourceHandle);
        if (lpTargetHandle && copy == NULL) {
            layer::setLastErrorFromErrno(e);
            return FALSE;
        }
        if (lpTargetHandle) *lpTargetHandle = copy;
        return TRUE;
    }
    int copy = -1, e = 0;
    if (lpTargetHandle) {
        copy = layer::dupAbove(source, bInheritHandle);
        e = errno;
        // The copy itself tells whether the source is open.
        if (copy < 0 && e == EBADF) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (copy >= 0) {
            layer::Descriptor row;
            layer::findDescriptor(layer::keyOf(hSourceHandle), &row);
            layer::addDescriptor(copy, copyOf(row));
        }
    } else if (fcntl(source, F_GETFD) == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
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

// The standard streams are not the layer's: whether one is open is asked.
HANDLE GetStdHandle(DWORD nStdHandle) {
    int fd;
    switch (nStdHandle) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
    }
    if (fcntl(fd, F_GETFD) == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return layer::handleOf(fd);
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
    if (layer::failpoint("SetHandleInformation")) return FALSE;
    int fd = hObject == INVALID_HANDLE_VALUE ? -1 : layer::fdOf(hObject);
    // Close-on-exec is the only descriptor flag, so it is set without reading
    // the others first; a number that is not open fails the call either way.
    int r = (dwMask & HANDLE_FLAG_INHERIT)
                ? fcntl(fd, F_SETFD, (dwFlags & HANDLE_FLAG_INHERIT) ? 0 : FD_CLOEXEC)
                : fcntl(fd, F_GETFD);
    if (r == -1) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : layer::win32ErrorFromErrno(errno));
        return FALSE;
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
