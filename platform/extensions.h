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

// Delivers a console control event to a child process, given its process
// handle: CTRL_TERM_EVENT as SIGTERM (the polite request to end), CTRL_HANGUP_EVENT
// as SIGHUP, CTRL_C_EVENT as SIGINT. A process that has already ended counts as
// done (TRUE). Windows has no such request for a process without a console:
// there the call fails with ERROR_NOT_SUPPORTED and the caller ends the process.
#ifdef _WIN32
static inline BOOL PostProcessCtrlEvent(HANDLE hProcess, DWORD dwCtrlEvent)
{
    (void)hProcess;
    (void)dwCtrlEvent;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
#else
BOOL PostProcessCtrlEvent(HANDLE hProcess, DWORD dwCtrlEvent);
#endif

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
