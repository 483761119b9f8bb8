// Anonymous pipes: CreatePipe over pipe2. What a pipe's end reads and writes
// as on Windows (ERROR_BROKEN_PIPE at either end once the other has gone) is
// with ReadFile and WriteFile in files.cpp.
#include "platform/layer.h"

#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

BOOL CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                DWORD nSize) {
    if (layer::failpoint("CreatePipe")) return FALSE;
    if (!hReadPipe || !hWritePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool inheritable = lpPipeAttributes && lpPipeAttributes->bInheritHandle;
    int fds[2];
    if (pipe2(fds, inheritable ? 0 : O_CLOEXEC) != 0) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    for (int& fd : fds) fd = layer::liftAboveStdio(fd, inheritable);
    if (fds[0] < 0 || fds[1] < 0) {
        int e = errno;
        for (int fd : fds)
            if (fd >= 0) close(fd);
        layer::setLastErrorFromErrno(e);
        return FALSE;
    }
    // The default Linux pipe (64 KiB) already holds far more than a hand-off
    // record; a larger request is honoured where the kernel allows.
    if (nSize > 65536) fcntl(fds[1], F_SETPIPE_SZ, nSize > (DWORD)INT_MAX ? INT_MAX : (int)nSize);
    for (int fd : fds) layer::addDescriptor(fd, layer::rowOf(layer::Kind::Pipe));
    *hReadPipe = layer::handleOf(fds[0]);
    *hWritePipe = layer::handleOf(fds[1]);
    return TRUE;
}
