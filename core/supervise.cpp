// Supervision runs: wait on the live instances, act on their exit codes, and
// with recycling on, poll the state file for replacement requests.
#include "core/core.h"

#include "config/config.h"
#include "core/fatal.h"
#include "launch/launch.h"
#include "net/net.h"
#include "runtime/runtime.h"
#include "strings/strings.h"

#define STATE_RECYCLE 32
#define POLL_PAUSE_MILLIS 50
#define WAIT_MESSAGE_SIZE 512

int stateFd = -1;

static void releaseHandles(HANDLE* handles)
{
    if (handles != NULL) HeapFree(GetProcessHeap(), 0, handles);
}

HANDLE* getLiveHandles(void)
{
    size_t entries = (size_t)(liveInstanceCount > 0 ? liveInstanceCount : 0) + 1;
    HANDLE* handles = (HANDLE*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, entries * sizeof(HANDLE));
    if (handles == NULL) {
        printOut(TEXT("Error allocating memory for live handles. Error %d\n"), (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_LIVE_HANDLES);
    }
    int filled = 0;
    for (int id = 0; id < instanceCapacity && filled < liveInstanceCount; ++id) {
        if (instanceTable[id].dwProcessId != 0) handles[filled++] = instanceTable[id].hProcess;
    }
    return handles;
}

int getIdFromHandle(DWORD index, HANDLE* handles)
{
    // The array holds liveInstanceCount handles and a closing 0; an index past
    // them would read beyond it.
    if ((int)index < 0 || (int)index >= instanceCapacity || (int)index >= liveInstanceCount)
        return -1;
    HANDLE signalled = handles[index];
    printOut(TEXT("Getting ID from status, searching for handle=%d\n"), (int)(INT_PTR)signalled);
    // Free rows keep their closed handles, whose values the system may have
    // handed out again: only a live row can own the signalled handle.
    for (int id = 0; id < instanceCapacity; ++id) {
        if (instanceTable[id].dwProcessId != 0 && instanceTable[id].hProcess == signalled) return id;
    }
    return -1;
}

static ExitOutcome decideOnExit(BOOL known, DWORD exitCode, int othersLive)
{
    if (known) {
        if (exitCode == 0 || exitCode == 255) return OUTCOME_STOP;
        if (exitCode == 0xFFFFFFFFu) return OUTCOME_STOP_FAILED;
        if (exitCode == 1) return OUTCOME_JVM_FAILED;
    }
    // Without recycling the replacement starts inside this run; with it, the
    // next run starts one once no instance is left.
    if (Settings.immediateStart != 0 && (Settings.reycleOnState == 0 || othersLive == 0))
        return OUTCOME_REPLACE;
    return othersLive > 0 ? OUTCOME_OTHERS_LIVE : OUTCOME_AWAIT_CONNECTION;
}

// The line after "Instance %d exited": why it ended and what comes next.
static void reportOutcome(int id, BOOL known, DWORD exitCode, ExitOutcome outcome, int othersLive)
{
    WCHAR codeText[DECIMAL_TEXT_SIZE];
    if (known) {
        char code8[DECIMAL_TEXT_SIZE];
        format8(code8, sizeof code8, "%d", (int)exitCode);
        toTCHAR(codeText, DECIMAL_TEXT_SIZE, code8);
    } else {
        boundedCopy(codeText, DECIMAL_TEXT_SIZE, TEXT("unknown"));
    }
    int held = secondsRoundedUp(backoffLeftMillis());
    switch (outcome) {
    case OUTCOME_STOP:
        printOut(TEXT("Instance %d ended with exit code %s: vek stops with code %d\n"), id, codeText,
                 EXIT_STOP_REQUESTED);
        break;
    case OUTCOME_STOP_FAILED:
    case OUTCOME_JVM_FAILED:
        printOut(TEXT("Instance %d ended with exit code %s: vek stops with code %d\n"), id, codeText,
                 EXIT_INSTANCE_FAILED);
        break;
    case OUTCOME_REPLACE:
        if (held > 0)
            printOut(TEXT("Instance %d ended with exit code %s: vek starts a replacement in %d s ")
                     TEXT("(back-off)\n"),
                     id, codeText, held);
        else
            printOut(TEXT("Instance %d ended with exit code %s: vek starts a replacement\n"), id,
                     codeText);
        break;
    case OUTCOME_OTHERS_LIVE:
        printOut(TEXT("Instance %d ended with exit code %s: vek goes on; live instances: %d\n"), id,
                 codeText, othersLive);
        break;
    case OUTCOME_AWAIT_CONNECTION:
        if (held > 0)
            printOut(TEXT("Instance %d ended with exit code %s: vek waits for the next connection ")
                     TEXT("(back-off: no launch for %d s)\n"),
                     id, codeText, held);
        else
            printOut(TEXT("Instance %d ended with exit code %s: vek waits for the next connection\n"),
                     id, codeText);
        break;
    case OUTCOME_STOPPING:
        printOut(TEXT("Instance %d ended with exit code %s: vek is stopping\n"), id, codeText);
        break;
    }
    flushAll();
}

static BOOL endsVek(ExitOutcome outcome)
{
    return outcome == OUTCOME_STOP || outcome == OUTCOME_STOP_FAILED || outcome == OUTCOME_JVM_FAILED;
}

ExitOutcome retireInstance(int id, BOOL stopping)
{
    printOut(TEXT("Instance %d exited\n"), id);
    InstanceSlot* row = &instanceTable[id];
    DWORD exitCode = 0;
    BOOL known = GetExitCodeProcess(row->hProcess, &exitCode);
    if (!known) {
        printOut(TEXT("Unable to read exit code of instance %d. Error %d\n"), id, (int)GetLastError());
    }
    noteInstanceEnd(id);
    int othersLive = liveInstanceCount - 1;
    ExitOutcome outcome = stopping ? OUTCOME_STOPPING : decideOnExit(known, exitCode, othersLive);
    reportOutcome(id, known, exitCode, outcome, othersLive);
    notifyInstanceEnd(id, outcome, known, exitCode);
    // vek ends: what the instance started and left in its job goes with it,
    // before the job is closed. (On Linux, where the job is the instance's
    // process group, what is left of the group has been re-parented to vek by
    // now; the ending asks it like everything else instances left behind.)
    if (row->hJob != NULL && (stopping || endsVek(outcome))) TerminateJobObject(row->hJob, ENDED_EXIT_CODE);
    cleanupInstance(id);
    --liveInstanceCount;
    // Once its row is free, so that the file no longer lists it.
    statusExited(id, known, exitCode);
    return outcome;
}

int handleInstanceExit(DWORD index, HANDLE* handles)
{
    int id = getIdFromHandle(index, handles);
    if (id == -1) {
        printOut(TEXT("Unable to find id for process that exited with status %d\n"), (int)index);
        fatalExit(EXIT_INSTANCE_FAILED, MSG_UNKNOWN_HANDLE);
    }
    ExitOutcome outcome = retireInstance(id, FALSE);
    // Before the last line, as at a stop; the other live instances go on.
    if (endsVek(outcome)) endInstancesInOrder(FALSE);
    switch (outcome) {
    case OUTCOME_STOP:
        printOut(TEXT("Application Stop Requested\n"));
        fatalExit(EXIT_STOP_REQUESTED, MSG_STOP_REQUESTED);
    case OUTCOME_STOP_FAILED:
        printOut(TEXT("%s"), TEXT(MSG_STOP_FAILED));
        fatalExit(EXIT_INSTANCE_FAILED, MSG_STOP_FAILED);
    case OUTCOME_JVM_FAILED:
        printOut(TEXT("%s"), TEXT(MSG_JVM_FAILED));
        fatalExit(EXIT_INSTANCE_FAILED, MSG_JVM_FAILED);
    default:
        break;
    }
    flushAll();
    return Settings.immediateStart != 0 ? 1 : 0;
}

int readInstanceState(int id)
{
    if (stateFd == -1) {
        errno_t error = _wsopen_s(&stateFd, stateFilePath, _O_RDONLY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
        if (error != 0) {
            stateFd = -1;
            // The instances create the file; until one has, there is nothing to read.
            if (error != 2) {
                printOut(TEXT("Unable to open state file with path %s and fd %d with error %d  \n"),
                         stateFilePath, stateFd, (int)error);
                flushAll();
            }
            return 0;
        }
    }
    long position = _lseek(stateFd, (long)id, SEEK_SET);
    if (position == -1) {
        printOut(TEXT("Unable to seek for state with path %s and fd %d with error %d  \n"),
                 stateFilePath, stateFd, (int)GetLastError());
        flushAll();
        return 0;
    }
    signed char value = 0;
    int got = _read(stateFd, &value, 1);
    if (got < 0) {
        printErr8("Unable to read state for id: %d at pos %d \n", id, (int)position);
        // Standard error is buffered: the line must not wait for the next flush.
        flushAll();
        return 0;
    }
    if (got == 0) return 0;
    if ((int)value == instanceTable[id].state) return 0;
    instanceTable[id].state = (int)value;
    printErr8("id %d state %d current position is %d num bytes read %d. chars %d  \n", id, (int)value,
              (int)position, got, (int)value);
    return 1;
}

[[noreturn]] static void failWait(void)
{
    DWORD error = GetLastError();
    char message[WAIT_MESSAGE_SIZE];
    format8(message, sizeof message, FMT_WAIT_FAILED, (int)error);
    if (error == ERROR_INVALID_HANDLE) {
        for (int id = 0; id < instanceCapacity; ++id) {
            InstanceSlot* row = &instanceTable[id];
            if (row->dwProcessId == 0) continue;
            HANDLE alone = row->hProcess;
            if (WaitForMultipleObjects(1, &alone, FALSE, 1) == WAIT_FAILED) {
                format8(message, sizeof message, FMT_WAIT_INVALID_HANDLE, (int)error,
                        (int)row->dwProcessId, (int)(INT_PTR)row->hProcess);
                printOut(TEXT("wait on process %d  with handle %d failed\n"), (int)row->dwProcessId,
                         (int)(INT_PTR)row->hProcess);
            }
        }
    }
    printOut8("%s", message);
    fatalExit(EXIT_INSTANCE_FAILED, message);
}

// Once a stop has been asked for, nothing new starts. A launch that no live
// instance stands beside is held by the back-off, when it is on.
static void startInstance(int replacingId)
{
    stopIfRequested();
    if (liveInstanceCount == 0) awaitBackoff();
    PROCESS_INFORMATION processInfo;
    memset(&processInfo, 0, sizeof processInfo);
    launchInstance(&processInfo);
    for (int id = 0; id < instanceCapacity; ++id) {
        if (instanceTable[id].dwProcessId == processInfo.dwProcessId) {
            statusLaunched(id, replacingId);
            break;
        }
    }
    notifyLaunched();
}

// One poll of the state file; returns the handle array, rebuilt after every
// launch it makes.
static HANDLE* pollStates(HANDLE* handles)
{
    // A launch may grow the table, so its size is read again at every step.
    for (int id = 0; id < instanceCapacity; ++id) {
        if (instanceTable[id].dwProcessId == 0 || readInstanceState(id) != 1) continue;
        printErr8("state for %d is %d\n", id, instanceTable[id].state);
        flushAll();
        statusStateSeen();
        if (instanceTable[id].state == STATE_RECYCLE) {
            startInstance(id);
            releaseHandles(handles);
            handles = getLiveHandles();
        }
    }
    return handles;
}

void superviseInstances(void)
{
    DWORD waitMillis = Settings.reycleOnState == 1 ? 0 : INFINITE;
    printOut(TEXT("waitMillis=%d\n"), (int)waitMillis);
    flushAll();

    startInstance(-1);
    HANDLE* handles = getLiveHandles();

    while (liveInstanceCount > 0) {
        // Alertable, so that a stop request or a hangup is acted on at once.
        // Bounded only while a status change waits to be written, or a
        // recycle passed on waits for its end.
        DWORD result = WaitForMultipleObjectsEx((DWORD)liveInstanceCount, handles, FALSE,
                                                statusWaitMillis(boundByRecycle(waitMillis)), TRUE);
        noticeRequests();
        statusFlushDue();
        if (result == WAIT_IO_COMPLETION) continue;
        if (result == WAIT_FAILED) failWait();
        // Without recycling a time-out only came for the status file or a
        // recycle's bound.
        if (result == WAIT_TIMEOUT && waitMillis == INFINITE) continue;
        if (result == WAIT_TIMEOUT) {
            SleepEx(POLL_PAUSE_MILLIS, TRUE);
            noticeRequests();
            handles = pollStates(handles);
            continue;
        }
        int replace = handleInstanceExit(result, handles);
        releaseHandles(handles);
        if (replace == 1 && Settings.reycleOnState == 0) startInstance(-1);
        workingListenSet = masterListenSet;
        handles = getLiveHandles();
    }
    releaseHandles(handles);
}
