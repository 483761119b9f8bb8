// Stop requests from the console or the system (Ctrl-C, Ctrl-Break, closing
// the console; SIGTERM and SIGINT on Linux) and the hangup an operator passes on
// to the instances (SIGHUP on Linux). The handler only records what came; the
// waits of the main loop and of supervision are woken by the APC it queues and
// act on it through noticeRequests. The ending lives here too: the stop ends
// the instances and what they left behind; every other way out of vek ends
// only what ended instances left behind.
#include "core/core.h"

#include "core/fatal.h"
#include "launch/launch.h"
#include "strings/strings.h"

// How long instances get to end by themselves once asked.
#define STOP_GRACE_MILLIS 30000
// How long ended instances get to be seen gone.
#define END_WAIT_MILLIS 5000

static volatile LONG stopRequests = 0;
static volatile LONG firstStopEvent = -1;
static volatile LONG hangupRequests = 0;
static LONG hangupsForwarded = 0;
static HANDLE mainThread = NULL;
// Until the supervisor runs, the main thread may wait in an open or a read of
// the configuration (a FIFO nobody writes yet): a stop request cancels it.
static volatile LONG startingUp = 1;

static LONG readCount(volatile LONG* value)
{
    return InterlockedCompareExchange(value, 0, 0);
}

// Queued only to end the main thread's alertable wait.
static void WINAPI wakeOnly(ULONG_PTR unused)
{
    (void)unused;
}

void recordRequest(LONG ctrlType)
{
    if (ctrlType == CTRL_HANGUP_EVENT) {
        InterlockedIncrement(&hangupRequests);
    } else {
        InterlockedCompareExchange(&firstStopEvent, (LONG)ctrlType, -1);
        InterlockedIncrement(&stopRequests);
    }
    if (mainThread != NULL) {
        QueueUserAPC(wakeOnly, mainThread, 0);
        if (InterlockedCompareExchange(&startingUp, 0, 0) != 0) CancelSynchronousIo(mainThread);
    }
}

static BOOL WINAPI onConsoleEvent(DWORD ctrlType)
{
    // Sent to every console process when any user logs off, also to one that
    // runs as a service: no reason to stop.
    if (ctrlType == CTRL_LOGOFF_EVENT) return TRUE;
    recordRequest((LONG)ctrlType);
    // Windows ends the process as soon as the handler of these returns: let
    // the main thread's stop end it first.
    if (ctrlType == CTRL_CLOSE_EVENT || ctrlType == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

void watchStopRequests(void)
{
    mainThread = OpenThread(THREAD_SET_CONTEXT | THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    if (mainThread == NULL || !SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        printOut(TEXT("Unable to watch for stop requests. Error %d\n"), (int)GetLastError());
        flushAll();
    }
}

static const WCHAR* eventName(LONG ctrlType)
{
    switch (ctrlType) {
    case CTRL_C_EVENT: return TEXT("Ctrl-C (SIGINT)");
    case CTRL_BREAK_EVENT: return TEXT("Ctrl-Break");
    case CTRL_CLOSE_EVENT: return TEXT("closing the console");
    case CTRL_SHUTDOWN_EVENT: return TEXT("system shutdown");
    case CTRL_TERM_EVENT: return TEXT("SIGTERM");
    case CTRL_STOP_REQUEST_EVENT: return TEXT("vek --stop");
    case SERVICE_STOP_EVENT: return TEXT("the service control manager");
    default: return TEXT("an unknown console event");
    }
}

static void forwardHangup(void)
{
    notifyRecycleRequested();
    for (int id = 0; id < instanceCapacity; ++id) {
        InstanceSlot* row = &instanceTable[id];
        if (row->dwProcessId == 0) continue;
        if (PostProcessCtrlEvent(row->hProcess, CTRL_HANGUP_EVENT))
            printOut(TEXT("Forwarded SIGHUP to instance %d\n"), id);
        else if (row->hRecycleEvent != NULL && SignalInstanceRequest(row->hRecycleEvent))
            printOut(TEXT("Passed the recycle request to instance %d\n"), id);
        else
            printOut(TEXT("Unable to forward SIGHUP to instance %d. Error %d\n"), id,
                     (int)GetLastError());
    }
    flushAll();
}

void listenForControlRequests(void)
{
    if (!ListenVekControl(appDir, onConsoleEvent, runningAsService())) {
        printOut(TEXT("Unable to listen for vek --stop and vek --recycle. Error %d\n"), (int)GetLastError());
        flushAll();
    }
}

void supervisorRunning(void)
{
    InterlockedExchange(&startingUp, 0);
}

void stopIfRequested(void)
{
    if (readCount(&stopRequests) > 0) stopSupervisor();
}

void noticeRequests(void)
{
    // The caller may still read the error of the call that woke it.
    DWORD error = GetLastError();
    stopIfRequested();
    checkRecycleBound();
    LONG hangups = readCount(&hangupRequests);
    if (hangups != hangupsForwarded) {
        hangupsForwarded = hangups;
        forwardHangup();
    }
    SetLastError(error);
}

static void endInstance(int id)
{
    InstanceSlot* row = &instanceTable[id];
    printOut(TEXT("Ending instance %d\n"), id);
    flushAll();
    // The job holds what the instance started too.
    if (row->hJob != NULL && TerminateJobObject(row->hJob, ENDED_EXIT_CODE)) return;
    if (!TerminateProcess(row->hProcess, ENDED_EXIT_CODE)) {
        printOut(TEXT("Unable to end instance %d. Error %d\n"), id, (int)GetLastError());
        flushAll();
    }
}

// Asks what instances left behind (Linux: processes re-parented to vek) to
// end, each once; those adopted while the stop goes on are asked as they come.
static void askLeftBehind(void)
{
    DWORD asked = PostAdoptedCtrlEvent(CTRL_TERM_EVENT);
    if (asked > 0) {
        printOut(TEXT("Asked %d processes that instances left behind to stop\n"), (int)asked);
        flushAll();
    }
}

// How long one wait of the stop lasts at most, so that processes adopted
// meanwhile are asked and counted.
#define STOP_POLL_MILLIS 100

// Whether the ending in progress takes the live instances too (a stop), or
// only what ended instances left behind (every other way out of vek).
static BOOL endingLiveToo = FALSE;

// What the ending still waits for: what instances left behind, and at a stop
// the live instances as well.
static BOOL anythingToEnd(void)
{
    return (endingLiveToo && liveInstanceCount > 0) || CountAdoptedProcesses() > 0;
}

// Waits until nothing the ending takes runs, or the deadline has passed; with
// a cut of 0 or more, also until more stop requests than that have come. At a
// stop every instance that ends meanwhile is cleaned up as usual
// (retireInstance ends what it left in its job); otherwise the live instances
// are not waited for. While ending, what comes to vek meanwhile is ended at
// once; before, it is asked.
static void awaitInstances(ULONGLONG deadline, LONG cut, BOOL ending)
{
    for (;;) {
        serviceStopProgress();
        if (ending) TerminateAdoptedProcesses(ENDED_EXIT_CODE);
        else askLeftBehind();
        if (!anythingToEnd()) return;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return;
        if (cut >= 0 && readCount(&stopRequests) > cut) return;
        DWORD slice = deadline - now < STOP_POLL_MILLIS ? (DWORD)(deadline - now) : STOP_POLL_MILLIS;
        if (!endingLiveToo || liveInstanceCount <= 0) {
            SleepEx(slice, TRUE);
            continue;
        }
        HANDLE* handles = getLiveHandles();
        DWORD result = WaitForMultipleObjectsEx((DWORD)liveInstanceCount, handles, FALSE, slice, TRUE);
        int id = -1;
        if (result < (DWORD)liveInstanceCount) id = getIdFromHandle(result, handles);
        HeapFree(GetProcessHeap(), 0, handles);
        if (result == WAIT_FAILED) return;
        if (id < 0) continue;
        retireInstance(id, TRUE);
        flushAll();
    }
}

// How far the ending has got. A fatal exit on the way (or the one that ends
// vek afterwards) goes on from there, so that nothing is waited for twice and
// nothing recurses: one that comes while they are asked ends them at once,
// one that comes while they are ended only exits.
enum EndingStage { ENDING_NOT_BEGUN, ENDING_ASKING, ENDING_ENDING, ENDING_DONE };
static EndingStage endingStage = ENDING_NOT_BEGUN;

void endInstancesInOrder(BOOL liveToo)
{
    if (endingStage == ENDING_NOT_BEGUN) {
        endingStage = ENDING_ASKING;
        endingLiveToo = liveToo;
        // Where nothing runs, nothing is printed: the early exits keep their text.
        if (anythingToEnd()) {
            // After a diagnostic without a line end, the lines below start their own.
            endOpenLine();
            LONG requestsSeen = readCount(&stopRequests);
            // Ask politely where the platform can; where it cannot, end at once.
            for (int id = 0; endingLiveToo && id < instanceCapacity; ++id) {
                InstanceSlot* row = &instanceTable[id];
                if (row->dwProcessId == 0) continue;
                if (!PostProcessCtrlEvent(row->hProcess, CTRL_TERM_EVENT)) endInstance(id);
            }
            // A further stop request cuts the grace period short.
            awaitInstances(GetTickCount64() + STOP_GRACE_MILLIS, requestsSeen, FALSE);
        }
    }
    if (endingStage == ENDING_ASKING) {
        endingStage = ENDING_ENDING;
        if (anythingToEnd()) {
            endOpenLine();
            for (int id = 0; endingLiveToo && id < instanceCapacity; ++id) {
                if (instanceTable[id].dwProcessId != 0) endInstance(id);
            }
            DWORD ended = TerminateAdoptedProcesses(ENDED_EXIT_CODE);
            if (ended > 0) {
                printOut(TEXT("Ended %d processes that instances left behind\n"), (int)ended);
                flushAll();
            }
            awaitInstances(GetTickCount64() + END_WAIT_MILLIS, -1, TRUE);
        }
    }
    endingStage = ENDING_DONE;
}

[[noreturn]] void stopSupervisor(void)
{
    printOut(TEXT("Stop requested by %s\n"), eventName(readCount(&firstStopEvent)));
    flushAll();
    notifyStopping();
    serviceStopping();
    endInstancesInOrder(TRUE);
    printOut(TEXT("Application Stop Requested\n"));
    fatalExit(EXIT_STOP_REQUESTED, MSG_STOP_REQUESTED);
}
