// Process launch and the socket hand-off: each instance inherits the read end
// of one pipe per listener, named in an environment variable, and receives on
// it the protocol record of the listening socket made for its process id.
#include "launch/launch.h"

#include "config/config.h"
#include "core/fatal.h"
#include "net/net.h"
#include "strings/strings.h"

// Variable that names the pipe read end of each listener row.
static const WCHAR* const handleEnvNames[LISTENER_ROWS] = {
    TEXT("HTTP_HANDLE"),
    TEXT("SSL_HANDLE"),
};
static const WCHAR* const handleEnvLines[LISTENER_ROWS] = {
    TEXT("Setting environment with HTTP_HANDLE to read pipe: %d\n"),
    TEXT("Setting environment with SSL_HANDLE to read pipe: %d\n"),
};

static int handleNumber(HANDLE handle)
{
    return (int)(INT_PTR)handle;
}

static void makeHandOffPipe(int row, HANDLE* readEnd, HANDLE* writeEnd)
{
    HANDLE self = GetCurrentProcess();
    HANDLE pipeRead = NULL, pipeWrite = NULL;
    if (!CreatePipe(&pipeRead, &pipeWrite, NULL, 0)) {
        printOut(TEXT("Unable to create pipe to child process: %d\n"), (int)GetLastError());
        fatalExit(EXIT_LAUNCH, MSG_PIPE);
    }
    if (!DuplicateHandle(self, pipeWrite, self, writeEnd, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        printOut(TEXT("Unable to duplicate write handle before child create: %d\n"),
                 (int)GetLastError());
        fatalExit(EXIT_LAUNCH, MSG_DUP_WRITE);
    }
    CloseHandle(pipeWrite);
    if (!DuplicateHandle(self, pipeRead, self, readEnd, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        printOut(TEXT("Unable to duplicate read handle before child create: %d\n"),
                 (int)GetLastError());
        fatalExit(EXIT_LAUNCH, MSG_DUP_READ);
    }
    CloseHandle(pipeRead);
    printOut(handleEnvLines[row], handleNumber(*readEnd));
    setHandleEnv(handleEnvNames[row], handleNumber(*readEnd));
}

// True when the process has already ended: then there is nobody to hand a
// socket to, and supervision sees the exit with its exit code.
static BOOL processHasEnded(HANDLE process)
{
    DWORD exitCode = 0;
    return GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
}

static void sendProtocolInfo(int row, const PROCESS_INFORMATION* processInfo, HANDLE readEnd,
                             HANDLE writeEnd)
{
    WSAPROTOCOL_INFOW protocolInfo;
    memset(&protocolInfo, 0, sizeof protocolInfo);
    if (WSADuplicateSocketW(listenerTable[row].listenSocket, processInfo->dwProcessId,
                            &protocolInfo) == SOCKET_ERROR) {
        int error = WSAGetLastError();
        printOut(TEXT("Dup error %d\n"), error);
        if (!processHasEnded(processInfo->hProcess)) fatalExit(EXIT_SOCKET_DUP, MSG_SOCKET_DUP);
        CloseHandle(writeEnd);
        CloseHandle(readEnd);
        return;
    }
    DWORD written = 0;
    if (!WriteFile(writeEnd, &protocolInfo, (DWORD)sizeof protocolInfo, &written, NULL)) {
        printOut(TEXT("Error writing to pipe with handle %d: %d\n"), handleNumber(writeEnd),
                 (int)GetLastError());
        fatalExit(EXIT_LAUNCH, MSG_WRITE_PIPE);
    }
    printOut(TEXT("Wrote %d bytes to pipe\n"), (int)written);
    // Closing the write end gives the child its end of file.
    CloseHandle(writeEnd);
    CloseHandle(readEnd);
}

// A handle that was never opened is 0, one that failed to open is invalid:
// neither is ours to close.
static void closeChildOutput(HANDLE handle, const WCHAR* failureLine)
{
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) return;
    if (!CloseHandle(handle))
        printOut(failureLine, handleNumber(handle), (int)GetLastError());
}

// A job of its own for the instance, so that ending it at a stop ends what it
// started too. It is made before the instance and named in its start-up
// record, so that the instance is in it from its first instruction and
// nothing it starts at once escapes. Without one (the system refused) the
// stop ends the process alone.
static HANDLE makeInstanceJob(int id)
{
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job == NULL) {
        printOut(TEXT("Unable to place instance %d in a job of its own. Error %d\n"), id,
                 (int)GetLastError());
    }
    return job;
}

// The attribute list that names the job, in memory of the caller's; NULL
// when it cannot be made (the instance is then placed in its job after it
// started, as older systems need).
static LPPROC_THREAD_ATTRIBUTE_LIST jobAttributes(HANDLE* job)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    if (size == 0) return NULL;
    LPPROC_THREAD_ATTRIBUTE_LIST list =
        (LPPROC_THREAD_ATTRIBUTE_LIST)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (list == NULL) return NULL;
    if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof(HANDLE), NULL,
                                      NULL))
            return list;
        DeleteProcThreadAttributeList(list);
    }
    HeapFree(GetProcessHeap(), 0, list);
    return NULL;
}

// The instance in its job after the fact, when the start-up record could not
// name it.
static HANDLE assignInstanceJob(int id, HANDLE job, HANDLE process)
{
    if (AssignProcessToJobObject(job, process)) return job;
    DWORD error = GetLastError();
    CloseHandle(job);
    if (!processHasEnded(process)) {
        printOut(TEXT("Unable to place instance %d in a job of its own. Error %d\n"), id,
                 (int)error);
    }
    return NULL;
}

PROCESS_INFORMATION* launchInstance(PROCESS_INFORMATION* processInfo)
{
    int id = nextInstanceId();
    WCHAR* cmdLine = buildCmdLine(id);
    DWORD creationFlags = Settings.foregroundMode == 0 ? CREATE_NO_WINDOW : 0;

    STARTUPINFOEXW extended;
    memset(&extended, 0, sizeof extended);
    STARTUPINFOW& startupInfo = extended.StartupInfo;
    startupInfo.cb = sizeof startupInfo;
    redirectInstanceOutput(id, &startupInfo);

    printOut(TEXT("Preparing pipes for sending over socket information.\n"));
    HANDLE readEnds[LISTENER_ROWS] = {NULL, NULL};
    HANDLE writeEnds[LISTENER_ROWS] = {NULL, NULL};
    for (int row = 0; row < LISTENER_ROWS; ++row) {
        if (listenerTable[row].port <= 0) continue;
        makeHandOffPipe(row, &readEnds[row], &writeEnds[row]);
    }

    // Where no signal can pass a recycle request on, a named event does.
    WCHAR recycleEventName[96];
    HANDLE recycleEvent = CreateInstanceRequestEvent(id, instanceTable[id].launchCount + 1, recycleEventName, 96);
    SetEnvironmentVariableW(TEXT("VEK_RECYCLE_EVENT"), recycleEvent != NULL ? recycleEventName : NULL);

    HANDLE job = makeInstanceJob(id);
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = job != NULL ? jobAttributes(&job) : NULL;
    // vek passes each SIGHUP on to every live instance, this one too as soon
    // as it is launched: held until the instance can take it (Linux), so that
    // a recycle request in the first moments of a replacement does not end it.
    DWORD launchFlags = creationFlags | CREATE_HANGUP_HELD;
    if (attributes != NULL) {
        extended.lpAttributeList = attributes;
        startupInfo.cb = sizeof extended;
        launchFlags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    printOut(TEXT("processCreationFlags %d  stderrH %d stdoutH %d. stdinH %d size %d flags %d ")
             TEXT("for id %d\n"),
             (int)creationFlags, handleNumber(startupInfo.hStdError),
             handleNumber(startupInfo.hStdOutput), handleNumber(startupInfo.hStdInput),
             (int)startupInfo.cb, (int)startupInfo.dwFlags, id);
    BOOL created = CreateProcessW(NULL, cmdLine, NULL, NULL, TRUE, launchFlags, NULL, NULL, &startupInfo,
                                  processInfo);
    DWORD error = GetLastError();
    if (attributes != NULL) {
        DeleteProcThreadAttributeList(attributes);
        HeapFree(GetProcessHeap(), 0, attributes);
        // A system without job lists in the start-up record refuses it: the
        // job is then assigned after the start, as before.
        if (!created && error == ERROR_INVALID_PARAMETER) {
            attributes = NULL;
            startupInfo.cb = sizeof startupInfo;
            created = CreateProcessW(NULL, cmdLine, NULL, NULL, TRUE, creationFlags | CREATE_HANGUP_HELD, NULL,
                                     NULL, &startupInfo, processInfo);
            error = GetLastError();
        }
    }
    if (!created) {
        printOut(TEXT("createprocess failed %d\n"), (int)error);
        fatalExit(EXIT_LAUNCH, MSG_CREATE_PROCESS);
    }
    HeapFree(GetProcessHeap(), 0, cmdLine);
    if (job != NULL && attributes == NULL) job = assignInstanceJob(id, job, processInfo->hProcess);

    // In the table from here on, so that a failure of the hand-off, which
    // ends vek, ends this instance too.
    InstanceSlot* slot = &instanceTable[id];
    slot->launchCount += 1;
    liveInstanceCount += 1;
    slot->hProcess = processInfo->hProcess;
    slot->hThread = processInfo->hThread;
    slot->dwProcessId = processInfo->dwProcessId;
    slot->dwThreadId = processInfo->dwThreadId;
    slot->hJob = job;
    slot->hRecycleEvent = recycleEvent;
    slot->launchTick = GetTickCount64();

    closeChildOutput(startupInfo.hStdError,
                     TEXT("Error closing handle for child's stderr. Handle %d. Error %d\n"));
    closeChildOutput(startupInfo.hStdOutput,
                     TEXT("Error closing handle for child's stdout. Handle %d. Error %d\n"));

    printOut(TEXT("Sending over socket information.\n"));
    for (int row = 0; row < LISTENER_ROWS; ++row) {
        if (listenerTable[row].port <= 0) continue;
        sendProtocolInfo(row, processInfo, readEnds[row], writeEnds[row]);
    }

    printOut(TEXT("id %d for pid %d handle %d \n"), id, (int)processInfo->dwProcessId,
             handleNumber(processInfo->hProcess));
    flushAll();
    return processInfo;
}
