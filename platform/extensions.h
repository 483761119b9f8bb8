// Layer extensions: the few things POSIX offers that the Windows API has no
// call for, named in the Windows style so that the system's code stays free of
// platform #ifdefs. Included by platform/winapi.h on both builds; on Windows
// each is defined here so that it says "not here" the way the API does.
#pragma once

// Console control events that only a POSIX signal produces. The layer hands
// them to the SetConsoleCtrlHandler handlers like the Windows events: SIGTERM
// as CTRL_TERM_EVENT (a request to stop), SIGHUP as CTRL_HANGUP_EVENT (not a
// stop; the operator's request to pass a hangup on). Windows never delivers
// them; the values lie outside the ones it uses.
#define CTRL_TERM_EVENT 0x100
#define CTRL_HANGUP_EVENT 0x101

// A creation flag of the layer's own for CreateProcessW: the child starts
// with SIGHUP blocked, so that a SIGHUP sent before it can take one stays
// pending instead of ending it (the default action), and it takes that one
// once it unblocks the signal, or reads it through a signalfd. Only SIGHUP,
// and only for a caller that asks: without the flag a child starts with no
// signal blocked. vek asks for its instances, to which it passes every SIGHUP
// it gets from the moment their launch returns. Windows has no SIGHUP (vek's
// request goes through an event, which keeps a request set before the
// instance looks): 0 there.
#ifdef _WIN32
#define CREATE_HANGUP_HELD 0
#else
#define CREATE_HANGUP_HELD 0x00800000
#endif

// Delivers a console control event to a child process, given its process
// handle. Linux: CTRL_TERM_EVENT as SIGTERM (the polite request to end),
// CTRL_HANGUP_EVENT as SIGHUP, CTRL_C_EVENT as SIGINT. Windows: CTRL_TERM_EVENT
// and CTRL_C_EVENT as Ctrl-C on the process's console (what a JVM takes for its
// orderly shutdown); the caller's console, its standard handles and its own
// handlers are as before afterwards, and the caller's handlers never see that
// Ctrl-C. A process that shares the caller's console gets it with every other
// process on that console. CTRL_HANGUP_EVENT, and a process without a console,
// fail there with ERROR_NOT_SUPPORTED. A process that has already ended counts
// as done (TRUE).
BOOL PostProcessCtrlEvent(HANDLE hProcess, DWORD dwCtrlEvent);

// What this process adopted. On Linux vek is the child subreaper (and, as a
// container's PID 1, init): a process an instance leaves behind when its own
// parent goes, for example one that left the instance's session with setsid,
// is re-parented to vek. The layer reaps those as they end; these calls reach
// the ones still running, each with its process group when it leads one.
// Windows re-parents nothing (a job holds what an instance started): there
// each call finds none.
//   PostAdoptedCtrlEvent: CTRL_TERM_EVENT as SIGTERM or CTRL_C_EVENT as SIGINT,
//     once to each adopted process; the number sent to now.
//   TerminateAdoptedProcesses: SIGKILL to each; how many there were.
//   CountAdoptedProcesses: how many still run.
#ifdef _WIN32
static inline DWORD PostAdoptedCtrlEvent(DWORD dwCtrlEvent)
{
    (void)dwCtrlEvent;
    return 0;
}
static inline DWORD TerminateAdoptedProcesses(UINT uExitCode)
{
    (void)uExitCode;
    return 0;
}
static inline DWORD CountAdoptedProcesses(void) { return 0; }
#else
DWORD PostAdoptedCtrlEvent(DWORD dwCtrlEvent);
DWORD TerminateAdoptedProcesses(UINT uExitCode);
DWORD CountAdoptedProcesses(void);
#endif

// ---- Requests from outside: vek --stop and vek --recycle --------------------
// The control of the vek that serves a home directory, opened by pid (the one
// its pid file names) only when that process is such a vek, its program the
// very file this program runs from:
//   Linux: and it works in that home directory; hProcess is a pidfd, so a pid
//   reused meanwhile is never signalled. The requests are SIGTERM (stop) and
//   SIGHUP (recycle), which the serving vek's console handler gets as
//   CTRL_TERM_EVENT and CTRL_HANGUP_EVENT.
//   Windows: and it holds two named events of that pid and home (see
//   ListenVekControl), made with the default security of its token, so that
//   only its user, administrators and the system may set them; those of a
//   service are in the Global\ namespace, and only the system,
//   administrators and the service's account may set them.
// A stop asked for through the Windows events, handed to the console handler
// (on Linux the request is a SIGTERM).
#define CTRL_STOP_REQUEST_EVENT 0x102
typedef struct _VEK_CONTROL {
    HANDLE hProcess; // waited on for the end of that vek
    HANDLE hStop;    // Windows: the named events; NULL on Linux
    HANDLE hRecycle;
} VEK_CONTROL;
// FALSE with ERROR_NOT_FOUND when the pid names no vek of this home, and
// ERROR_ACCESS_DENIED when it does but this account may not ask it.
BOOL OpenVekControl(DWORD dwProcessId, LPCWSTR lpHome, VEK_CONTROL* lpControl);
// CTRL_STOP_REQUEST_EVENT or CTRL_HANGUP_EVENT.
BOOL SendVekControl(const VEK_CONTROL* lpControl, DWORD dwCtrlEvent);
// WAIT_OBJECT_0 once that vek has ended, WAIT_TIMEOUT, or WAIT_FAILED.
DWORD WaitVekControl(const VEK_CONTROL* lpControl, DWORD dwMilliseconds);
void CloseVekControl(VEK_CONTROL* lpControl);
// In the serving vek: on Windows makes the named events of this process and
// home and hands each request to the handler like a console event, from a
// thread of its own; with bAllSessions (a service) they can be reached from
// every session. On Linux there is nothing to do (signals bring them).
BOOL ListenVekControl(LPCWSTR lpHome, PHANDLER_ROUTINE HandlerRoutine, BOOL bAllSessions);
// Tells the service manager that started this process what the process is
// doing. lpState is 8-bit text of KEY=VALUE lines parted by '\n': READY=1,
// RELOADING=1, STOPPING=1, STATUS=<text for people>, MAINPID=<pid>.
// Linux: systemd's notify protocol, one datagram to the AF_UNIX socket that
// NOTIFY_SOCKET names (a leading '@' names an abstract socket); the layer
// reads that variable at each call. With RELOADING=1 it adds the
// MONOTONIC_USEC= line the protocol pairs with it, in the manager's clock.
// FALSE with ERROR_NOT_SUPPORTED when no manager asked for word (NOTIFY_SOCKET
// unset or empty), and always on Windows, whose services report through
// another interface; FALSE with the error of the name or the send otherwise
// (ERROR_BAD_PATHNAME, ERROR_FILE_NOT_FOUND, ERROR_CONNECTION_REFUSED, ...).
#ifdef _WIN32
static inline BOOL NotifyServiceManager(LPCSTR lpState)
{
    (void)lpState;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
#else
BOOL NotifyServiceManager(LPCSTR lpState);
#endif

// A recycle request for one instance where no signal can carry it (Windows):
// vek makes a named auto-reset event for each launch, names it to the instance
// in VEK_RECYCLE_EVENT, and sets it to pass a request on
// (SignalInstanceRequest); the child library's vekWaitRecycleRequest waits on
// it. On Linux the request is the SIGHUP that PostProcessCtrlEvent delivers:
// there CreateInstanceRequestEvent returns NULL with ERROR_NOT_SUPPORTED.
HANDLE CreateInstanceRequestEvent(int id, DWORD dwLaunch, LPWSTR lpName, DWORD nSize);
BOOL SignalInstanceRequest(HANDLE hEvent);
