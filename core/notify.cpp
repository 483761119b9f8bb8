// What vek tells the service manager that started it (on Linux systemd,
// through NOTIFY_SOCKET): ready once the listeners are open, or in immediate
// mode once the first instance is launched; reloading from the moment a
// recycle request is passed on to the instances until every instance that
// was live then has ended, or RECYCLE_BOUND_MILLIS have passed; stopping at a
// stop; and a status line for people after each change. Where no manager
// asked for word, the first message finds out and nothing is composed or sent
// again, so a run without one costs a test per event.
#include "core/core.h"

#include "config/config.h"
#include "core/fatal.h"
#include "launch/launch.h"
#include "net/net.h"
#include "strings/strings.h"

#define NOTIFY_TEXT_SIZE 640
// A recycle that has not ended by then is reported over (READY=1), so that
// the manager does not wait for ever on an instance that ignores the request.
#define RECYCLE_BOUND_MILLIS 60000
// Instances named one by one in the status line; the rest are counted.
#define LISTED_INSTANCES 4

struct NotifyState {
    BOOL off;               // no manager listens: nothing is sent again
    BOOL failureShown;      // a failed send was reported, once
    BOOL ready;             // READY=1 went out
    BOOL stopping;          // STOPPING=1 went out: only status lines from then on
    ULONGLONG recycleUntil; // GetTickCount64 at which the recycle counts as over; 0: none
    DWORD* awaited;         // per instance id: its pid when it was live at the request, else 0
    int awaitedRows;
};
static NotifyState notifyState;

struct NotifyText {
    char text[NOTIFY_TEXT_SIZE];
    size_t length;
};

static void startText(NotifyText* t)
{
    t->text[0] = 0;
    t->length = 0;
}

// Appends as much as fits; the text stays terminated.
static void appendText(NotifyText* t, const char* piece)
{
    int would = format8(t->text + t->length, sizeof t->text - t->length, "%s", piece);
    if (would > 0) t->length += (size_t)would;
    if (t->length >= sizeof t->text) t->length = sizeof t->text - 1;
}

static void appendNumber(NotifyText* t, int value)
{
    char number[DECIMAL_TEXT_SIZE];
    format8(number, sizeof number, "%d", value);
    appendText(t, number);
}

static void sendText(NotifyText* t)
{
    if (NotifyServiceManager(t->text)) return;
    DWORD error = GetLastError();
    if (error == ERROR_NOT_SUPPORTED) {
        notifyState.off = TRUE;
        return;
    }
    // The manager may read again later (systemd re-executing itself); a
    // failed send is said once and does not stop vek.
    if (!notifyState.failureShown) {
        notifyState.failureShown = TRUE;
        printOut(TEXT("Unable to notify the service manager (NOTIFY_SOCKET). Error %d\n"), (int)error);
        flushAll();
    }
}

static BOOL liveInstance(int id, int endingId)
{
    return id != endingId && instanceTable[id].dwProcessId != 0;
}

// "port 8080" or "ports 8080 and 8443"; FALSE when no port is configured.
static BOOL appendPorts(NotifyText* t)
{
    int ports = 0;
    for (int row = 0; row < LISTENER_ROWS; ++row) {
        if (listenerTable[row].port > 0) ++ports;
    }
    if (ports == 0) return FALSE;
    appendText(t, ports == 1 ? "port " : "ports ");
    BOOL first = TRUE;
    for (int row = 0; row < LISTENER_ROWS; ++row) {
        if (listenerTable[row].port <= 0) continue;
        if (!first) appendText(t, " and ");
        appendNumber(t, listenerTable[row].port);
        first = FALSE;
    }
    return TRUE;
}

// "Serving on port 8080 (on demand): instance 0 running (pid 4711)"; the
// instance endingId is about to be freed and no longer counts.
static void appendServing(NotifyText* t, int endingId)
{
    NotifyText ports;
    startText(&ports);
    if (appendPorts(&ports)) {
        appendText(t, "Serving on ");
        appendText(t, ports.text);
    } else {
        appendText(t, "Running");
    }
    if (Settings.immediateStart == 0) appendText(t, " (on demand)");

    int live = 0;
    int only = -1;
    for (int id = 0; id < instanceCapacity; ++id) {
        if (!liveInstance(id, endingId)) continue;
        ++live;
        only = id;
    }
    if (live == 0) {
        if (Settings.immediateStart != 0) appendText(t, ": no instance running");
        return;
    }
    if (live == 1) {
        appendText(t, ": instance ");
        appendNumber(t, only);
        appendText(t, " running (pid ");
        appendNumber(t, (int)instanceTable[only].dwProcessId);
        appendText(t, ")");
        return;
    }
    appendText(t, ": ");
    appendNumber(t, live);
    appendText(t, " instances running (");
    int listed = 0;
    for (int id = 0; id < instanceCapacity && listed < LISTED_INSTANCES; ++id) {
        if (!liveInstance(id, endingId)) continue;
        if (listed > 0) appendText(t, ", ");
        appendNumber(t, id);
        appendText(t, ": pid ");
        appendNumber(t, (int)instanceTable[id].dwProcessId);
        ++listed;
    }
    if (live > listed) appendText(t, ", ...");
    appendText(t, ")");
}

static int countAwaited(int* only)
{
    int count = 0;
    for (int id = 0; id < notifyState.awaitedRows; ++id) {
        if (notifyState.awaited[id] == 0) continue;
        ++count;
        *only = id;
    }
    return count;
}

// "instance 0 (pid 4711) is" or "2 instances are", for the instances the
// recycle waits for.
static void appendAwaited(NotifyText* t)
{
    int only = -1;
    int count = countAwaited(&only);
    if (count == 1) {
        appendText(t, "instance ");
        appendNumber(t, only);
        appendText(t, " (pid ");
        appendNumber(t, (int)notifyState.awaited[only]);
        appendText(t, ") is");
    } else {
        appendNumber(t, count);
        appendText(t, " instances are");
    }
}

static void endRecycle(void)
{
    notifyState.recycleUntil = 0;
    for (int id = 0; id < notifyState.awaitedRows; ++id) notifyState.awaited[id] = 0;
}

// The status line of a run, with the recycle under way in front.
static void appendStatus(NotifyText* t, int endingId)
{
    appendText(t, "STATUS=");
    if (notifyState.recycleUntil != 0) {
        appendText(t, "Recycling: ");
        appendAwaited(t);
        appendText(t, " being replaced. ");
    }
    appendServing(t, endingId);
}

void notifyListening(void)
{
    if (notifyState.off) return;
    NotifyText t;
    startText(&t);
    // In immediate mode the start is over only once the first instance runs.
    if (Settings.immediateStart == 0) {
        appendText(&t, "READY=1\n");
        notifyState.ready = TRUE;
    }
    appendText(&t, "MAINPID=");
    appendNumber(&t, (int)GetCurrentProcessId());
    appendText(&t, "\n");
    if (Settings.immediateStart == 0) {
        appendStatus(&t, -1);
    } else {
        NotifyText ports;
        startText(&ports);
        appendText(&t, "STATUS=");
        if (appendPorts(&ports)) {
            appendText(&t, "Listening on ");
            appendText(&t, ports.text);
            appendText(&t, ", starting the first instance");
        } else {
            appendText(&t, "Starting the first instance");
        }
    }
    sendText(&t);
}

void notifyLaunched(void)
{
    if (notifyState.off) return;
    NotifyText t;
    startText(&t);
    if (!notifyState.ready && !notifyState.stopping) {
        appendText(&t, "READY=1\n");
        notifyState.ready = TRUE;
    }
    appendStatus(&t, -1);
    sendText(&t);
}

static void appendStopping(NotifyText* t, int endingId)
{
    int left = 0;
    for (int id = 0; id < instanceCapacity; ++id) {
        if (liveInstance(id, endingId)) ++left;
    }
    appendText(t, "STATUS=Stopping");
    if (left == 0) return;
    appendText(t, ": ");
    appendNumber(t, left);
    appendText(t, left == 1 ? " instance to end" : " instances to end");
}

void notifyStopping(void)
{
    if (notifyState.off) return;
    NotifyText t;
    startText(&t);
    appendText(&t, "STOPPING=1\n");
    notifyState.stopping = TRUE;
    endRecycle();
    appendStopping(&t, -1);
    sendText(&t);
}

void notifyInstanceEnd(int id, ExitOutcome outcome, BOOL known, DWORD exitCode)
{
    if (notifyState.off) return;
    if (id < notifyState.awaitedRows && notifyState.awaited[id] == instanceTable[id].dwProcessId)
        notifyState.awaited[id] = 0;
    NotifyText t;
    startText(&t);
    char codeText[DECIMAL_TEXT_SIZE];
    if (known) format8(codeText, sizeof codeText, "%d", (int)exitCode);
    else format8(codeText, sizeof codeText, "%s", "unknown");

    if (outcome == OUTCOME_STOPPING) {
        appendStopping(&t, id);
        sendText(&t);
        return;
    }
    if (outcome == OUTCOME_STOP || outcome == OUTCOME_STOP_FAILED || outcome == OUTCOME_JVM_FAILED) {
        appendText(&t, "STOPPING=1\nSTATUS=Stopping with code ");
        appendNumber(&t, outcome == OUTCOME_STOP ? EXIT_STOP_REQUESTED : EXIT_INSTANCE_FAILED);
        appendText(&t, ": instance ");
        appendNumber(&t, id);
        appendText(&t, " ended with exit code ");
        appendText(&t, codeText);
        notifyState.stopping = TRUE;
        endRecycle();
        sendText(&t);
        return;
    }

    int only = -1;
    BOOL recycled = notifyState.recycleUntil != 0 && countAwaited(&only) == 0;
    if (recycled) {
        endRecycle();
        if (notifyState.ready) appendText(&t, "READY=1\n");
        appendText(&t, "STATUS=Recycled. ");
        appendServing(&t, id);
    } else {
        appendStatus(&t, id);
    }
    appendText(&t, ". Instance ");
    appendNumber(&t, id);
    appendText(&t, " ended with exit code ");
    appendText(&t, codeText);
    int held = secondsRoundedUp(backoffLeftMillis());
    if (held > 0) {
        appendText(&t, outcome == OUTCOME_REPLACE ? ", next launch in " : ", no launch for ");
        appendNumber(&t, held);
        appendText(&t, " s (back-off)");
    }
    sendText(&t);
}

// Keeps the pids of the live instances, beside those a recycle under way
// already waits for.
static void awaitLiveInstances(void)
{
    if (notifyState.awaitedRows < instanceCapacity) {
        SIZE_T bytes = (SIZE_T)instanceCapacity * sizeof(DWORD);
        DWORD* grown =
            notifyState.awaited == NULL
                ? (DWORD*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)
                : (DWORD*)HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, notifyState.awaited, bytes);
        if (grown == NULL) {
            printOut(TEXT("Error allocating memory for the instances of a recycle. Error %d\n"),
                     (int)GetLastError());
            fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_RECYCLE);
        }
        notifyState.awaited = grown;
        notifyState.awaitedRows = instanceCapacity;
    }
    for (int id = 0; id < instanceCapacity; ++id) {
        if (instanceTable[id].dwProcessId != 0) notifyState.awaited[id] = instanceTable[id].dwProcessId;
    }
}

void notifyRecycleRequested(void)
{
    if (notifyState.off || notifyState.stopping) return;
    awaitLiveInstances();
    notifyState.recycleUntil = GetTickCount64() + RECYCLE_BOUND_MILLIS;
    NotifyText t;
    startText(&t);
    // Before the start is over the manager knows of nothing to reload.
    if (notifyState.ready) appendText(&t, "RELOADING=1\n");
    int only = -1;
    if (countAwaited(&only) == 0) {
        // Nothing to replace: the recycle is over as it begins.
        appendText(&t, "STATUS=Recycling: no instance runs");
        sendText(&t);
        endRecycle();
        startText(&t);
        if (notifyState.ready) appendText(&t, "READY=1\n");
        appendText(&t, "STATUS=Recycled. ");
        appendServing(&t, -1);
        sendText(&t);
        return;
    }
    appendStatus(&t, -1);
    sendText(&t);
}

void checkRecycleBound(void)
{
    if (notifyState.off || notifyState.recycleUntil == 0) return;
    if (GetTickCount64() < notifyState.recycleUntil) return;
    NotifyText t;
    startText(&t);
    if (notifyState.ready) appendText(&t, "READY=1\n");
    appendText(&t, "STATUS=Recycle not over within ");
    appendNumber(&t, RECYCLE_BOUND_MILLIS / 1000);
    appendText(&t, " s: ");
    appendAwaited(&t);
    appendText(&t, " still running. ");
    appendServing(&t, -1);
    endRecycle();
    sendText(&t);
}

DWORD boundByRecycle(DWORD waitMillis)
{
    if (notifyState.recycleUntil == 0) return waitMillis;
    ULONGLONG now = GetTickCount64();
    DWORD left = now >= notifyState.recycleUntil ? 0 : (DWORD)(notifyState.recycleUntil - now);
    return left < waitMillis ? left : waitMillis;
}
