// vek --service NAME HOME: vek run by the Windows service control manager.
// The start-up, supervision and stop are those of a console run; what differs
// is told to the manager here: START_PENDING through the start-up, RUNNING
// once the listeners are open, STOP_PENDING with a checkpoint a second while
// the stop waits for instances, and STOPPED with vek's exit code from
// fatalExit. The manager's stop and shutdown controls and the recycle control
// are recorded like console events, and the loops act on them. A service has
// no console: what vek prints goes to <home>\logs\vekService.log, or, when
// that cannot be written, to vekService.log in the account's temporary
// directory. On Linux no service manager of this kind exists: the layer's
// dispatcher fails as Windows' does for a program started from a console.
#include "core/core.h"

#include "core/fatal.h"
#include "strings/strings.h"

#define SERVICE_USAGE 64
// How long the manager is to wait before the next checkpoint. The start-up
// reads the configuration, which may wait on a FIFO nobody writes yet.
#define START_WAIT_HINT_MILLIS 30000
#define STOP_WAIT_HINT_MILLIS 5000
// The stop reports progress this often while it waits for instances.
#define STOP_PROGRESS_MILLIS 1000
#define SERVICE_LOG_SUFFIX TEXT("\\logs\\vekService.log")
#define LOGS_DIR_SUFFIX TEXT("\\logs")
#define SERVICE_LOG_NAME TEXT("vekService.log")

struct ServiceState {
    WCHAR* name;                  // NAME from the command line
    WCHAR* home;                  // HOME from the command line, as given
    SERVICE_STATUS_HANDLE handle; // NULL unless the manager runs vek
    SERVICE_STATUS status;        // as last reported
    ULONGLONG lastProgress;       // GetTickCount64 of the last stop checkpoint
};
static ServiceState service;

static void reportStatus(DWORD state, DWORD accepted, DWORD waitHint)
{
    if (service.handle == NULL) return;
    BOOL pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    service.status.dwCurrentState = state;
    service.status.dwControlsAccepted = accepted;
    service.status.dwCheckPoint = pending ? service.status.dwCheckPoint + 1 : 0;
    service.status.dwWaitHint = waitHint;
    if (!SetServiceStatus(service.handle, &service.status)) {
        printOut(TEXT("Unable to report the service's state %d. Error %d\n"), (int)state, (int)GetLastError());
        flushAll();
    }
}

BOOL runningAsService(void)
{
    return service.handle != NULL;
}

void serviceStarting(void)
{
    reportStatus(SERVICE_START_PENDING, 0, START_WAIT_HINT_MILLIS);
}

void serviceRunning(void)
{
    reportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
}

void serviceStopping(void)
{
    service.lastProgress = GetTickCount64();
    reportStatus(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MILLIS);
}

void serviceStopProgress(void)
{
    if (service.handle == NULL || service.status.dwCurrentState != SERVICE_STOP_PENDING) return;
    ULONGLONG now = GetTickCount64();
    if (now - service.lastProgress < STOP_PROGRESS_MILLIS) return;
    service.lastProgress = now;
    reportStatus(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MILLIS);
}

void serviceStopped(int code)
{
    // sc query shows WIN32_EXIT_CODE 1066 and vek's code as SERVICE_EXIT_CODE.
    service.status.dwWin32ExitCode = code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    service.status.dwServiceSpecificExitCode = code == 0 ? 0 : (DWORD)code;
    reportStatus(SERVICE_STOPPED, 0, 0);
}

// Runs on the dispatcher's thread: only records, as a console handler does.
static DWORD WINAPI onServiceControl(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context)
{
    (void)eventType;
    (void)eventData;
    (void)context;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        recordRequest(SERVICE_STOP_EVENT);
        return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
        recordRequest(CTRL_SHUTDOWN_EVENT);
        return NO_ERROR;
    case SERVICE_CONTROL_RECYCLE:
        recordRequest(CTRL_HANGUP_EVENT);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The file opened for appending, or INVALID_HANDLE_VALUE with the error.
static HANDLE openAppending(const WCHAR* path)
{
    HANDLE file = openOwnFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return file;
    if (SetFilePointer(file, 0, NULL, FILE_END) == INVALID_SET_FILE_POINTER) {
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// <home>\logs\vekService.log, the logs directory made first as the start-up
// would make it; INVALID_HANDLE_VALUE with the error when it cannot be.
static HANDLE openHomeLog(WCHAR* path, size_t chars)
{
    if (boundedCopy(path, chars, service.home) != S_OK || boundedConcat(path, chars, LOGS_DIR_SUFFIX) != S_OK) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    if (!CreateDirectoryW(path, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
    if (boundedCopy(path, chars, service.home) != S_OK || boundedConcat(path, chars, SERVICE_LOG_SUFFIX) != S_OK) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    return openAppending(path);
}

// Sends everything vek prints to the home's service log; where that cannot
// be written (the home is missing or wrong), to the temporary directory, so
// that the reason still reaches someone.
static void openDiagnostics(void)
{
    size_t homeChars = 0;
    boundedLength(service.home, MAX_PATH, &homeChars);
    size_t chars = homeChars + 32;
    WCHAR* path = (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, chars * sizeof(WCHAR));
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD homeError = ERROR_NOT_ENOUGH_MEMORY;
    if (path != NULL) {
        file = openHomeLog(path, chars);
        homeError = GetLastError();
    }
    BOOL inHome = file != INVALID_HANDLE_VALUE;
    if (!inHome) {
        WCHAR temp[MAX_PATH];
        DWORD got = GetTempPathW(MAX_PATH, temp);
        if (got > 0 && got < MAX_PATH && boundedConcat(temp, MAX_PATH, SERVICE_LOG_NAME) == S_OK)
            file = openAppending(temp);
    }
    if (file != INVALID_HANDLE_VALUE) divertOutput(file);
    SYSTEMTIME now;
    GetLocalTime(&now);
    printOut(TEXT("%04d-%02d-%02d %02d:%02d:%02d service %s started by the service control manager\n"),
             (int)now.wYear, (int)now.wMonth, (int)now.wDay, (int)now.wHour, (int)now.wMinute,
             (int)now.wSecond, service.name);
    if (!inHome)
        printOut(TEXT("Unable to write %s%s. Error %d\n"), service.home, SERVICE_LOG_SUFFIX, (int)homeError);
    flushAll();
    if (path != NULL) HeapFree(GetProcessHeap(), 0, path);
}

static void WINAPI serviceMain(DWORD argc, LPWSTR* argv)
{
    // The manager's own name for the service; for a service in a process of
    // its own the name is not checked anyway.
    LPCWSTR name = argc > 0 && argv[0] != NULL ? argv[0] : service.name;
    service.handle = RegisterServiceCtrlHandlerExW(name, onServiceControl, NULL);
    DWORD error = GetLastError();
    serviceStarting();
    openDiagnostics();
    if (service.handle == NULL) {
        // Nothing can tell the manager; the dispatcher returns and vek ends.
        printOut(TEXT("Unable to register with the service control manager. Error %d\n"), (int)error);
        flushAll();
        return;
    }
    // Stop requests wake this thread, which runs the supervisor.
    watchStopRequests();
    startSupervisor(service.home);
}

int runService(int argc, WCHAR* argv[])
{
    // vek --service NAME [--restart-backoff] HOME
    BOOL backoff = argc == 5 && sameText(argv[3], TEXT("--restart-backoff"));
    if (argc != 4 && !backoff) {
        printErr8("Usage: vek --service <name> [--restart-backoff] <application home directory>\n");
        flushAll();
        return SERVICE_USAGE;
    }
    service.name = argv[2];
    service.home = argv[argc - 1];
    if (backoff) restartBackoff = TRUE;
    SERVICE_TABLE_ENTRYW table[2];
    table[0].lpServiceName = service.name;
    table[0].lpServiceProc = serviceMain;
    table[1].lpServiceName = NULL;
    table[1].lpServiceProc = NULL;
    // Returns only when the service ended without fatalExit (it could not
    // register), or at once when no manager started vek.
    if (StartServiceCtrlDispatcherW(table)) return SERVICE_USAGE;
    DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        printErr8("vek --service must be started by the service control manager (sc start <name>);\n"
                  "to run vek in a console give only the home directory; on Linux use systemd's "
                  "vek@.service.\n");
    else
        printErr8("Unable to connect to the service control manager. Error %d\n", (int)error);
    flushAll();
    return SERVICE_USAGE;
}
