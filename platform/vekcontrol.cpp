// Requests from outside to the vek that serves a home directory (Linux): the
// pid its pid file names is acted on only when that process is a vek of that
// home (this very program, working in that directory), and through a pidfd,
// so that a reused pid is never signalled.
#include "platform/layer.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The same program file: a process that merely carries vek's name (a copy of
// another program called vek) is not one.
bool sameProgram(HANDLE process) {
    WCHAR own[4096], other[4096];
    DWORD ownSize = 4096, otherSize = 4096;
    if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, own, &ownSize)) return false;
    if (!QueryFullProcessImageNameW(process, 0, other, &otherSize)) return false;
    return ownSize == otherSize && memcmp(own, other, ownSize * sizeof(WCHAR)) == 0;
}

bool worksIn(HANDLE process, LPCWSTR home) {
    WCHAR cwd[4096];
    DWORD n = GetProcessCurrentDirectoryW(process, 4096, cwd);
    if (n == 0 || n >= 4096) return false;
    return layer::lexicalPath(layer::osPath(cwd)) == layer::lexicalPath(layer::osPath(home));
}

} // namespace

BOOL OpenVekControl(DWORD dwProcessId, LPCWSTR lpHome, VEK_CONTROL* lpControl) {
    if (!lpControl || !lpHome) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpControl->hProcess = lpControl->hStop = lpControl->hRecycle = NULL;
    if (dwProcessId == 0 || dwProcessId == GetCurrentProcessId()) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
    // The checks read /proc through the pidfd's pid and fail for a process
    // reaped meanwhile: what passes them is the process the pidfd stands for.
    if (process == NULL || !sameProgram(process) || !worksIn(process, lpHome)) {
        if (process != NULL) CloseHandle(process);
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    lpControl->hProcess = process;
    return TRUE;
}

BOOL SendVekControl(const VEK_CONTROL* lpControl, DWORD dwCtrlEvent) {
    int signo = dwCtrlEvent == CTRL_STOP_REQUEST_EVENT ? SIGTERM : dwCtrlEvent == CTRL_HANGUP_EVENT ? SIGHUP : 0;
    if (!lpControl || lpControl->hProcess == NULL || signo == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (syscall(SYS_pidfd_send_signal, layer::fdOf(lpControl->hProcess), signo, nullptr, 0) != 0) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitVekControl(const VEK_CONTROL* lpControl, DWORD dwMilliseconds) {
    if (!lpControl || lpControl->hProcess == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    long long deadline = dwMilliseconds == INFINITE ? 0 : layer::nowMillis() + dwMilliseconds;
    for (;;) {
        // A pidfd turns readable when its process ends.
        struct pollfd p = {layer::fdOf(lpControl->hProcess), POLLIN, 0};
        int r = poll(&p, 1, layer::pollSlice(dwMilliseconds, deadline));
        if (r > 0) return WAIT_OBJECT_0;
        if (r < 0 && errno != EINTR) {
            layer::setLastErrorFromErrno(errno);
            return WAIT_FAILED;
        }
        if (dwMilliseconds != INFINITE && layer::nowMillis() >= deadline) return WAIT_TIMEOUT;
    }
}

void CloseVekControl(VEK_CONTROL* lpControl) {
    if (!lpControl) return;
    if (lpControl->hProcess != NULL) CloseHandle(lpControl->hProcess);
    lpControl->hProcess = NULL;
}

BOOL ListenVekControl(LPCWSTR lpHome, PHANDLER_ROUTINE HandlerRoutine, BOOL bAllSessions) {
    (void)lpHome;
    (void)HandlerRoutine;
    (void)bAllSessions;
    return TRUE;
}

HANDLE CreateInstanceRequestEvent(int id, DWORD dwLaunch, LPWSTR lpName, DWORD nSize) {
    (void)id;
    (void)dwLaunch;
    if (lpName && nSize > 0) lpName[0] = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return NULL;
}

BOOL SignalInstanceRequest(HANDLE hEvent) {
    (void)hEvent;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
