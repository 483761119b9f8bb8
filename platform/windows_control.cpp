// Requests from outside to the vek that serves a home directory (Windows):
// two named events per vek, carrying its pid and its home, that vek --stop
// and vek --recycle set. vek makes them with the default security of its
// token, so that only its own user, administrators and the system can set
// them; a vek that finds either name taken listens on neither.
#include "platform/winapi.h"

#include <stdio.h>
#include <wchar.h>

#include <initializer_list>

namespace {

// A 32-bit FNV-1a of the home path, letters folded, as Windows compares paths.
unsigned homeHash(LPCWSTR home) {
    unsigned h = 2166136261u;
    for (const WCHAR* p = home; *p; ++p) {
        WCHAR c = (*p >= L'a' && *p <= L'z') ? (WCHAR)(*p - 32) : *p;
        if (c == L'/') c = L'\\';
        h = (h ^ (unsigned)c) * 16777619u;
    }
    return h;
}

void eventName(WCHAR* buffer, size_t size, DWORD pid, LPCWSTR home, const WCHAR* what) {
    _snwprintf(buffer, size, L"Local\\vek-%lu-%08x-%ls", (unsigned long)pid, homeHash(home), what);
    buffer[size - 1] = 0;
}

struct Listener {
    HANDLE events[2]; // stop, recycle
    PHANDLER_ROUTINE handler;
};
Listener listener;

DWORD WINAPI listen(LPVOID) {
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, listener.events, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) listener.handler(CTRL_STOP_REQUEST_EVENT);
        else if (r == WAIT_OBJECT_0 + 1) listener.handler(CTRL_HANGUP_EVENT);
        else return 0;
    }
}

} // namespace

BOOL ListenVekControl(LPCWSTR lpHome, PHANDLER_ROUTINE HandlerRoutine) {
    WCHAR stop[128], recycle[128];
    DWORD pid = GetCurrentProcessId();
    eventName(stop, 128, pid, lpHome, L"stop");
    eventName(recycle, 128, pid, lpHome, L"recycle");
    HANDLE events[2] = {CreateEventW(NULL, FALSE, FALSE, stop), NULL};
    BOOL taken = events[0] != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    if (events[0] != NULL && !taken) {
        events[1] = CreateEventW(NULL, FALSE, FALSE, recycle);
        taken = events[1] != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    }
    DWORD error = taken ? ERROR_ALREADY_EXISTS : GetLastError();
    if (events[0] == NULL || events[1] == NULL || taken) {
        for (HANDLE e : events)
            if (e != NULL) CloseHandle(e);
        SetLastError(error);
        return FALSE;
    }
    listener.events[0] = events[0];
    listener.events[1] = events[1];
    listener.handler = HandlerRoutine;
    HANDLE thread = CreateThread(NULL, 0, listen, NULL, 0, NULL);
    if (thread == NULL) return FALSE;
    CloseHandle(thread);
    return TRUE;
}

BOOL OpenVekControl(DWORD dwProcessId, LPCWSTR lpHome, VEK_CONTROL* lpControl) {
    if (!lpControl || !lpHome) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpControl->hProcess = lpControl->hStop = lpControl->hRecycle = NULL;
    WCHAR stop[128], recycle[128];
    eventName(stop, 128, dwProcessId, lpHome, L"stop");
    eventName(recycle, 128, dwProcessId, lpHome, L"recycle");
    lpControl->hStop = OpenEventW(EVENT_MODIFY_STATE, FALSE, stop);
    lpControl->hRecycle = OpenEventW(EVENT_MODIFY_STATE, FALSE, recycle);
    lpControl->hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
    if (lpControl->hStop == NULL || lpControl->hRecycle == NULL || lpControl->hProcess == NULL) {
        CloseVekControl(lpControl);
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL SendVekControl(const VEK_CONTROL* lpControl, DWORD dwCtrlEvent) {
    HANDLE e = dwCtrlEvent == CTRL_STOP_REQUEST_EVENT ? lpControl->hStop
               : dwCtrlEvent == CTRL_HANGUP_EVENT     ? lpControl->hRecycle
                                                      : NULL;
    if (e == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SetEvent(e);
}

DWORD WaitVekControl(const VEK_CONTROL* lpControl, DWORD dwMilliseconds) {
    return WaitForSingleObject(lpControl->hProcess, dwMilliseconds);
}

void CloseVekControl(VEK_CONTROL* lpControl) {
    for (HANDLE* h : {&lpControl->hProcess, &lpControl->hStop, &lpControl->hRecycle}) {
        if (*h != NULL) CloseHandle(*h);
        *h = NULL;
    }
}
