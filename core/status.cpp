// The status file: what vek is doing, for `vek --status` and `--recycle --wait`
// to read from outside. Replaced whole at each change (written under a
// temporary name, then renamed over), opened by the same rule as vek's other
// files (a link planted there is refused), and removed with the pid file.
//
// A crash loop changes it twice a cycle, so changes are written at most every
// STATUS_INTERVAL_MILLIS; one that waits is written by statusFlushDue, which
// the waits call when statusWaitMillis bounds them.
#include "core/core.h"

#include "config/config.h"
#include "core/fatal.h"
#include "launch/launch.h"
#include "net/net.h"
#include "strings/strings.h"

#define STATUS_INTERVAL_MILLIS 100
#define STATUS_RETRY_MILLIS 1000
#define STATUS_TEXT_SIZE 16384
#define TRACKED_IDS 128
#define EXIT_CODES_KEPT 16

const WCHAR statusFileSuffix[] = TEXT("\\.tarv\\private\\vek\\vek.status");
static const WCHAR statusTempSuffix[] = TEXT("\\.tarv\\private\\vek\\vek.status.tmp");

WCHAR* statusFilePath = NULL;
static WCHAR* statusTempPath = NULL;

// What the file says beside the instance table.
struct StatusRecord {
    char started[24];
    ULONGLONG launches;
    ULONGLONG recyclesDone;
    ULONGLONG recyclesFailed;
    DWORD exitCodes[EXIT_CODES_KEPT];
    ULONGLONG exitCounts[EXIT_CODES_KEPT];
    ULONGLONG otherExits;      // codes beyond the kept ones
    BOOL hasLastExit;
    int lastExitId;
    char lastExitCode[DECIMAL_TEXT_SIZE];
    char lastExitTime[24];
    char lastFailure[160];
    DWORD backoffSeconds;
    char launched[TRACKED_IDS][24]; // when each live id was launched
    int replacedBy[TRACKED_IDS];    // the id started to replace it, or -1
    int replacing[TRACKED_IDS];     // the id it was started to replace, or -1
};

static StatusRecord status;
static BOOL statusDirty = FALSE;
// When the next write may be made: STATUS_INTERVAL_MILLIS after the last one,
// STATUS_RETRY_MILLIS after one that failed.
static ULONGLONG statusDueAt = 0;
static BOOL statusFailing = FALSE;

static void nowText(char* buffer, size_t size)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    format8(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d", (int)t.wYear, (int)t.wMonth, (int)t.wDay,
            (int)t.wHour, (int)t.wMinute, (int)t.wSecond);
}

static WCHAR* statusPath(const WCHAR* suffix)
{
    size_t suffixLength = 0;
    boundedLength(suffix, MAX_PATH, &suffixLength);
    size_t capacity = (size_t)appDirLen + suffixLength + 2;
    WCHAR* path = (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, capacity * sizeof(WCHAR));
    if (path == NULL) {
        printOut(TEXT("Unable to allocate memory for the status file path. Error %d\n"), (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_FILE_PATH);
    }
    if (boundedCopy(path, capacity, appDir) != S_OK || boundedConcat(path, capacity, suffix) != S_OK)
        fatalExit(EXIT_BAD_PATH, MSG_CONFIG_PATH);
    return path;
}

static int trackedId(int id)
{
    return id >= 0 && id < TRACKED_IDS;
}

// Counts what format8 wrote, unless it did not fit.
static void advance(size_t* used, size_t size, int written)
{
    if (written > 0 && *used + (size_t)written < size) *used += (size_t)written;
}

// The whole text of the file.
static int formatStatus(char* text, size_t size)
{
    size_t used = 0;
    advance(&used, size, format8(text + used, size - used, "vek-status 1\npid %u\nmode %s\nstarted %s\n",
                (unsigned)GetCurrentProcessId(), Settings.immediateStart != 0 ? "immediate" : "on-demand",
                status.started));
    advance(&used, size, format8(text + used, size - used, "ports"));
    for (int row = 0; row < LISTENER_ROWS; ++row)
        if (listenerTable[row].port > 0) advance(&used, size, format8(text + used, size - used, " %d", listenerTable[row].port));
    advance(&used, size, format8(text + used, size - used, "\nlaunches %u\nrecycles %u %u\nbackoff %u\nexits",
                (unsigned)status.launches, (unsigned)status.recyclesDone,
                (unsigned)status.recyclesFailed, (unsigned)status.backoffSeconds));
    for (int i = 0; i < EXIT_CODES_KEPT && status.exitCounts[i] > 0; ++i)
        advance(&used, size, format8(text + used, size - used, " %d:%u", (int)status.exitCodes[i],
                    (unsigned)status.exitCounts[i]));
    if (status.otherExits > 0)
        advance(&used, size, format8(text + used, size - used, " other:%u", (unsigned)status.otherExits));
    advance(&used, size, format8(text + used, size - used, "\n"));
    if (status.hasLastExit)
        advance(&used, size, format8(text + used, size - used, "last-exit %d %s %s\n", status.lastExitId, status.lastExitCode,
                    status.lastExitTime));
    if (status.lastFailure[0] != 0) advance(&used, size, format8(text + used, size - used, "last-failure %s\n", status.lastFailure));
    for (int id = 0; id < instanceCapacity; ++id) {
        InstanceSlot* row = &instanceTable[id];
        if (row->dwProcessId == 0) continue;
        BOOL tracked = trackedId(id);
        advance(&used, size, format8(text + used, size - used, "instance %d %u %s %d %d %d\n", id, (unsigned)row->dwProcessId,
                    tracked ? status.launched[id] : "-", (int)row->state, tracked ? status.replacedBy[id] : -1,
                    tracked ? status.replacing[id] : -1));
    }
    return (int)used;
}

static void writeStatusFile(void)
{
    static char text[STATUS_TEXT_SIZE];
    int length = formatStatus(text, sizeof text);
    statusDirty = FALSE;
    statusDueAt = GetTickCount64() + STATUS_INTERVAL_MILLIS;
    HANDLE file = openOwnFile(statusTempPath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    DWORD written = 0;
    BOOL ok = file != INVALID_HANDLE_VALUE && WriteFile(file, text, (DWORD)length, &written, NULL) &&
              written == (DWORD)length;
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (ok) ok = MoveFileExW(statusTempPath, statusFilePath, MOVEFILE_REPLACE_EXISTING);
    else SetLastError(error);
    if (!ok) {
        // Not fatal: vek serves on without it. The change is written again a
        // second later, so that a passing failure loses nothing: on Windows a
        // reader that has the file open refuses the rename over it. Said once
        // until a write succeeds again.
        if (!statusFailing) {
            printOut(TEXT("Unable to write the status file %s. Error %d\n"), statusFilePath, (int)GetLastError());
            flushAll();
        }
        statusFailing = TRUE;
        statusDirty = TRUE;
        statusDueAt = GetTickCount64() + STATUS_RETRY_MILLIS;
        return;
    }
    statusFailing = FALSE;
}

static void statusChanged(void)
{
    if (statusFilePath == NULL) return;
    statusDirty = TRUE;
    if (GetTickCount64() >= statusDueAt) writeStatusFile();
}

void statusStarted(void)
{
    statusFilePath = statusPath(statusFileSuffix);
    statusTempPath = statusPath(statusTempSuffix);
    nowText(status.started, sizeof status.started);
    for (int id = 0; id < TRACKED_IDS; ++id) {
        status.replacedBy[id] = -1;
        status.replacing[id] = -1;
    }
    writeStatusFile();
}

void statusFlushDue(void)
{
    if (statusDirty && GetTickCount64() >= statusDueAt) writeStatusFile();
}

DWORD statusWaitMillis(DWORD waitMillis)
{
    if (!statusDirty) return waitMillis;
    ULONGLONG now = GetTickCount64();
    DWORD left = now >= statusDueAt ? 0 : (DWORD)(statusDueAt - now);
    return left < waitMillis ? left : waitMillis;
}

BOOL statusFlushPending(void)
{
    return statusDirty;
}

void statusLaunched(int id, int replacingId)
{
    ++status.launches;
    if (trackedId(id)) {
        nowText(status.launched[id], sizeof status.launched[id]);
        status.replacedBy[id] = -1;
        status.replacing[id] = trackedId(replacingId) ? replacingId : -1;
        if (trackedId(replacingId)) status.replacedBy[replacingId] = id;
    }
    statusChanged();
}

void statusExited(int id, BOOL known, DWORD exitCode)
{
    status.hasLastExit = TRUE;
    status.lastExitId = id;
    if (known) format8(status.lastExitCode, sizeof status.lastExitCode, "%d", (int)exitCode);
    else format8(status.lastExitCode, sizeof status.lastExitCode, "unknown");
    nowText(status.lastExitTime, sizeof status.lastExitTime);
    if (known) {
        int i = 0;
        while (i < EXIT_CODES_KEPT && status.exitCounts[i] > 0 && status.exitCodes[i] != exitCode) ++i;
        if (i < EXIT_CODES_KEPT) {
            status.exitCodes[i] = exitCode;
            ++status.exitCounts[i];
        } else {
            ++status.otherExits;
        }
    }
    if (trackedId(id)) {
        // The old one ended after its replacement had started: a recycle done.
        int next = status.replacedBy[id];
        if (next >= 0 && instanceTable[next].dwProcessId != 0) ++status.recyclesDone;
        // A replacement that ended while the one it replaces still runs: failed.
        int old = status.replacing[id];
        if (old >= 0 && instanceTable[old].dwProcessId != 0 && status.replacedBy[old] == id) {
            ++status.recyclesFailed;
            format8(status.lastFailure, sizeof status.lastFailure,
                    "%s the replacement (instance %d) of instance %d ended with exit code %s", status.lastExitTime, id,
                    old, status.lastExitCode);
            status.replacedBy[old] = -1;
        }
        if (next >= 0) status.replacing[next] = -1;
        status.replacedBy[id] = -1;
        status.replacing[id] = -1;
        status.launched[id][0] = 0;
    }
    statusChanged();
}

void statusStateSeen(void)
{
    statusChanged();
}

void statusBackoff(DWORD seconds)
{
    status.backoffSeconds = seconds;
    statusChanged();
}

void deleteStatusFile(void)
{
    if (statusFilePath == NULL) return;
    if (!DeleteFileW(statusFilePath) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        printOut(TEXT("Unable to delete the status file %s. Error %d\n"), statusFilePath, (int)GetLastError());
    }
    DeleteFileW(statusTempPath);
}
