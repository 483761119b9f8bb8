// The layer's extensions that need code of their own on Windows.
//
// Requests from outside to the vek that serves a home directory: two named
// events per vek, carrying its pid and its home, that vek --stop and
// vek --recycle set, and only for a process of this very program. vek makes
// them with the default security of its token, so that only its own user,
// administrators and the system can set them; a vek that finds either name
// taken listens on neither.
//
// The polite stop of a child: Ctrl-C on the child's own console.
#include "platform/winapi.h"

#include <stdio.h>
#include <wchar.h>

#include <initializer_list>

#include <sddl.h>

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

// Local\ for a vek in a log-on session; Global\ for a service, whose session
// (0) is not the one an operator's vek --stop runs in.
void eventName(WCHAR* buffer, size_t size, const WCHAR* scope, DWORD pid, LPCWSTR home, const WCHAR* what) {
    _snwprintf(buffer, size, L"%ls\\vek-%lu-%08x-%ls", scope, (unsigned long)pid, homeHash(home), what);
    buffer[size - 1] = 0;
}

// A service's events may be set by the system, administrators and the
// service's own account: a token's default security would leave
// administrators out for a service account, and an all-sessions name needs
// an explicit rule anyway. FALSE with the error set.
BOOL serviceEventSecurity(SECURITY_ATTRIBUTES* attributes) {
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    BYTE buffer[256];
    DWORD size = 0;
    BOOL known = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    DWORD error = GetLastError();
    CloseHandle(token);
    LPWSTR user = NULL;
    if (!known || !ConvertSidToStringSidW(((TOKEN_USER*)buffer)->User.Sid, &user)) {
        SetLastError(known ? GetLastError() : error);
        return FALSE;
    }
    WCHAR sddl[256];
    _snwprintf(sddl, 256, L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;%ls)", user);
    sddl[255] = 0;
    LocalFree(user);
    attributes->nLength = sizeof *attributes;
    attributes->bInheritHandle = FALSE;
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                &attributes->lpSecurityDescriptor, NULL);
}

// The same program file, compared as Windows compares paths (letters folded):
// events of that name that another program made do not make it a vek.
BOOL sameProgram(HANDLE process) {
    WCHAR own[MAX_PATH * 4], other[MAX_PATH * 4];
    DWORD ownSize = MAX_PATH * 4, otherSize = MAX_PATH * 4;
    if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, own, &ownSize)) return FALSE;
    if (!QueryFullProcessImageNameW(process, 0, other, &otherSize)) return FALSE;
    return CompareStringOrdinal(own, (int)ownSize, other, (int)otherSize, TRUE) == CSTR_EQUAL;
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

BOOL ListenVekControl(LPCWSTR lpHome, PHANDLER_ROUTINE HandlerRoutine, BOOL bAllSessions) {
    WCHAR stop[128], recycle[128];
    DWORD pid = GetCurrentProcessId();
    const WCHAR* scope = bAllSessions ? L"Global" : L"Local";
    eventName(stop, 128, scope, pid, lpHome, L"stop");
    eventName(recycle, 128, scope, pid, lpHome, L"recycle");
    SECURITY_ATTRIBUTES security = {};
    if (bAllSessions && !serviceEventSecurity(&security)) return FALSE;
    SECURITY_ATTRIBUTES* attributes = bAllSessions ? &security : NULL;
    HANDLE events[2] = {CreateEventW(attributes, FALSE, FALSE, stop), NULL};
    BOOL taken = events[0] != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    if (events[0] != NULL && !taken) {
        events[1] = CreateEventW(attributes, FALSE, FALSE, recycle);
        taken = events[1] != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    }
    DWORD error = taken ? ERROR_ALREADY_EXISTS : GetLastError();
    if (security.lpSecurityDescriptor != NULL) LocalFree(security.lpSecurityDescriptor);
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
    // A vek in this session first, then a service.
    BOOL denied = FALSE;
    for (const WCHAR* scope : {L"Local", L"Global"}) {
        WCHAR stop[128], recycle[128];
        eventName(stop, 128, scope, dwProcessId, lpHome, L"stop");
        eventName(recycle, 128, scope, dwProcessId, lpHome, L"recycle");
        lpControl->hStop = OpenEventW(EVENT_MODIFY_STATE, FALSE, stop);
        if (lpControl->hStop == NULL && GetLastError() == ERROR_ACCESS_DENIED) denied = TRUE;
        lpControl->hRecycle = OpenEventW(EVENT_MODIFY_STATE, FALSE, recycle);
        if (lpControl->hRecycle == NULL && GetLastError() == ERROR_ACCESS_DENIED) denied = TRUE;
        if (lpControl->hStop != NULL && lpControl->hRecycle != NULL) break;
        CloseVekControl(lpControl);
    }
    if (lpControl->hStop != NULL) {
        lpControl->hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
        if (lpControl->hProcess != NULL && sameProgram(lpControl->hProcess)) return TRUE;
        denied = lpControl->hProcess == NULL && GetLastError() == ERROR_ACCESS_DENIED;
    }
    CloseVekControl(lpControl);
    SetLastError(denied ? ERROR_ACCESS_DENIED : ERROR_NOT_FOUND);
    return FALSE;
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

// ---- Ctrl-C to a child's console ---------------------------------------------------
namespace {

// How long the caller waits for its own share of the Ctrl-C it generated.
#define OWN_CTRL_C_WAIT_MILLIS 500

// The Ctrl-C a process generates reaches the process itself too, from a thread
// the console starts in it, maybe only after the process is back on its own
// console. The handler below, in front of the caller's own, takes exactly one
// Ctrl-C per send, so the caller's handlers never count it as a request of
// their own; a Ctrl-C that comes meanwhile from elsewhere is not lost, only
// taken in its place. (Ignoring Ctrl-C with SetConsoleCtrlHandler(NULL, TRUE)
// for the send would not do: that flag is read when the console's thread
// runs, which may be after the caller has cleared it again.)
struct OwnCtrlC {
    volatile LONG expected;
    HANDLE arrived;
};
OwnCtrlC ownCtrlC;

BOOL WINAPI takeOwnCtrlC(DWORD ctrlType) {
    if (ctrlType != CTRL_C_EVENT) return FALSE;
    for (;;) {
        LONG n = InterlockedCompareExchange(&ownCtrlC.expected, 0, 0);
        if (n <= 0) return FALSE;
        if (InterlockedCompareExchange(&ownCtrlC.expected, n - 1, n) == n) break;
    }
    SetEvent(ownCtrlC.arrived);
    return TRUE;
}

// The processes on this process's console, up to a fixed number; 0 when it
// has none.
#define CONSOLE_LIST_MAX 64
DWORD consoleProcesses(DWORD* pids) {
    DWORD n = GetConsoleProcessList(pids, CONSOLE_LIST_MAX);
    return n > CONSOLE_LIST_MAX ? CONSOLE_LIST_MAX : n;
}

// Back onto the console the process had: through another process on it,
// which names exactly that console; else the parent's; else, when it had one,
// a new one (its old console ended when the process left it last).
void backToConsole(const DWORD* pids, DWORD count, DWORD self, DWORD child) {
    if (count == 0) return;
    for (DWORD i = 0; i < count; ++i) {
        if (pids[i] != self && pids[i] != child && AttachConsole(pids[i])) return;
    }
    if (AttachConsole(ATTACH_PARENT_PROCESS)) return;
    AllocConsole();
}

} // namespace

BOOL PostProcessCtrlEvent(HANDLE hProcess, DWORD dwCtrlEvent) {
    if (dwCtrlEvent != CTRL_TERM_EVENT && dwCtrlEvent != CTRL_C_EVENT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD state = WaitForSingleObject(hProcess, 0);
    if (state == WAIT_OBJECT_0) return TRUE;
    if (state == WAIT_FAILED) return FALSE;
    DWORD child = GetProcessId(hProcess);
    if (child == 0) return FALSE;
    if (ownCtrlC.arrived == NULL) {
        ownCtrlC.arrived = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (ownCtrlC.arrived == NULL) return FALSE;
    }
    ResetEvent(ownCtrlC.arrived);

    // Leaving a console and attaching to another changes the standard handles.
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3];
    for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(which[i]);
    DWORD self = GetCurrentProcessId();
    DWORD pids[CONSOLE_LIST_MAX];
    DWORD count = consoleProcesses(pids);
    // A child on this very console (started without CREATE_NO_WINDOW) cannot
    // be reached alone: Ctrl-C goes to every process on the console.
    BOOL shared = FALSE;
    for (DWORD i = 0; i < count; ++i) shared = shared || pids[i] == child;

    if (!SetConsoleCtrlHandler(takeOwnCtrlC, TRUE)) return FALSE;
    InterlockedExchange(&ownCtrlC.expected, 1);
    BOOL sent = FALSE;
    DWORD error = ERROR_SUCCESS;
    if (!shared) {
        FreeConsole();
        if (AttachConsole(child)) {
            sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            error = sent ? ERROR_SUCCESS : GetLastError();
            FreeConsole();
        } else {
            // No console at all (a GUI program, DETACHED_PROCESS): nothing to
            // ask it with.
            error = ERROR_NOT_SUPPORTED;
        }
        backToConsole(pids, count, self, child);
    } else {
        sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        error = sent ? ERROR_SUCCESS : GetLastError();
    }
    for (int i = 0; i < 3; ++i) SetStdHandle(which[i], saved[i]);

    if (sent) WaitForSingleObject(ownCtrlC.arrived, OWN_CTRL_C_WAIT_MILLIS);
    SetConsoleCtrlHandler(takeOwnCtrlC, FALSE);
    InterlockedExchange(&ownCtrlC.expected, 0);
    SetLastError(error);
    return sent;
}

HANDLE CreateInstanceRequestEvent(int id, DWORD dwLaunch, LPWSTR lpName, DWORD nSize) {
    if (!lpName || nSize < 64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    _snwprintf(lpName, nSize, L"Local\\vek-%lu-instance-%d-%lu-recycle", (unsigned long)GetCurrentProcessId(), id,
               (unsigned long)dwLaunch);
    lpName[nSize - 1] = 0;
    // Auto-reset: each request wakes the instance once. Not inheritable: the
    // instance opens it by its name.
    return CreateEventW(NULL, FALSE, FALSE, lpName);
}

BOOL SignalInstanceRequest(HANDLE hEvent) {
    return SetEvent(hEvent);
}
