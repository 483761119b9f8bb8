// The status file: what vek is doing, for `vek --status` and `--recycle --wait`
// to read from outside. Replaced whole at each change (written under a
// temporary name, then renamed over), opened by the same rule as vek's other
// files (a link planted there is refused), and removed with the pid file.
//
// The control command believes the file only when it belongs to vek's own
// account, so the temporary file is always one vek has just made itself,
// never one it found there. A change that cannot be written (a full disk; on
// Windows a reader holding the file) turns the file's "current 1" into
// "current 0" in place, which needs no new room, so that it never passes for
// up to date; the next write that succeeds says "current 1" again. Beside the
// live instances it keeps the last ends, each with what took the instance's
// place, for `--recycle --wait` to tell how each was replaced.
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
#define ENDS_KEPT 32

// The file begins with these, and the flag that says whether it is up to date
// stands right behind them.
#define STATUS_HEADER "vek-status 1\ncurrent "
#define STATUS_HEADER_LENGTH 21

const WCHAR statusFileSuffix[] = TEXT("\\.tarv\\private\\vek\\vek.status");
static const WCHAR statusTempSuffix[] = TEXT("\\.tarv\\private\\vek\\vek.status.tmp");

WCHAR* statusFilePath = NULL;
static WCHAR* statusTempPath = NULL;

// An instance that ended, and what took its place: the replacement that was
// running when it ended (a recycle through the state file), or the next
// launch that replaced nobody (its successor); -1 while there is none.
struct EndRecord {
    int id;
    DWORD pid;
    char code[DECIMAL_TEXT_SIZE];
    int replacedBy;
    DWORD replacedByPid;
    int successor;
    DWORD successorPid;
};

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
    DWORD pid[TRACKED_IDS];         // the pid of each live id (its row is freed before its end is told)
    int replacedBy[TRACKED_IDS];    // the id started to replace it, or -1
    int replacing[TRACKED_IDS];     // the id it was started to replace, or -1
    EndRecord ends[ENDS_KEPT];      // the last ends, oldest first
    int endCount;
    char written[24];               // when the file was last written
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
    advance(&used, size, format8(text + used, size - used, STATUS_HEADER "1\nwritten %s\npid %u\nmode %s\nstarted %s\n",
                status.written, (unsigned)GetCurrentProcessId(),
                Settings.immediateStart != 0 ? "immediate" : "on-demand", status.started));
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
    for (int i = 0; i < status.endCount; ++i) {
        const EndRecord* e = &status.ends[i];
        advance(&used, size, format8(text + used, size - used, "ended %d %u %s %d %u %d %u\n", e->id,
                    (unsigned)e->pid, e->code, e->replacedBy, (unsigned)e->replacedByPid, e->successor,
                    (unsigned)e->successorPid));
    }
    return (int)used;
}

// The file as it stands says "current 0": what it holds is older than vek's
// last change. Written in place over the one flag byte, and only into a file
// that is a status file.
static void markStatusBehind(void)
{
    HANDLE file = openOwnFile(statusFilePath, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return;
    char head[STATUS_HEADER_LENGTH + 1];
    DWORD got = 0;
    if (ReadFile(file, head, STATUS_HEADER_LENGTH + 1, &got, NULL) && got == STATUS_HEADER_LENGTH + 1 &&
        memcmp(head, STATUS_HEADER, STATUS_HEADER_LENGTH) == 0 &&
        SetFilePointer(file, STATUS_HEADER_LENGTH, NULL, FILE_BEGIN) == STATUS_HEADER_LENGTH) {
        DWORD written = 0;
        WriteFile(file, "0", 1, &written, NULL);
    }
    CloseHandle(file);
}

static void writeStatusFile(void)
{
    static char text[STATUS_TEXT_SIZE];
    nowText(status.written, sizeof status.written);
    int length = formatStatus(text, sizeof text);
    statusDirty = FALSE;
    statusDueAt = GetTickCount64() + STATUS_INTERVAL_MILLIS;
    // A file left at the temporary name (by a vek that was killed, or put
    // there by someone else) is never written into: renamed into place it
    // would keep its owner, and the control command believes only a file of
    // vek's own account.
    DeleteFileW(statusTempPath);
    HANDLE file = openOwnFile(statusTempPath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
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
            DWORD error = GetLastError();
            markStatusBehind();
            printOut(TEXT("Unable to write the status file %s. Error %d\n"), statusFilePath, (int)error);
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
    DWORD pid = id >= 0 && id < instanceCapacity ? instanceTable[id].dwProcessId : 0;
    // A launch that replaces nobody takes the place of every instance that
    // ended with nothing in its place.
    if (replacingId < 0) {
        for (int i = 0; i < status.endCount; ++i) {
            EndRecord* e = &status.ends[i];
            if (e->replacedBy >= 0 || e->successor >= 0) continue;
            e->successor = id;
            e->successorPid = pid;
        }
    }
    if (trackedId(id)) {
        status.pid[id] = pid;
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
    if (status.endCount == ENDS_KEPT) {
        memmove(&status.ends[0], &status.ends[1], (ENDS_KEPT - 1) * sizeof status.ends[0]);
        --status.endCount;
    }
    EndRecord* end = &status.ends[status.endCount++];
    end->id = id;
    end->pid = trackedId(id) ? status.pid[id] : 0;
    format8(end->code, sizeof end->code, "%s", status.lastExitCode);
    end->replacedBy = -1;
    end->replacedByPid = 0;
    end->successor = -1;
    end->successorPid = 0;
    if (trackedId(id)) {
        // The old one ended after its replacement had started: a recycle done.
        int next = status.replacedBy[id];
        if (next >= 0 && instanceTable[next].dwProcessId != 0) {
            ++status.recyclesDone;
            end->replacedBy = next;
            end->replacedByPid = instanceTable[next].dwProcessId;
        }
        // A replacement that ended while the one it replaces still runs: failed.
        int old = status.replacing[id];
        if (old >= 0 && instanceTable[old].dwProcessId != 0 && status.replacedBy[old] == id) {
            ++status.recyclesFailed;
            format8(status.lastFailure, sizeof status.lastFailure,
                    "%s the replacement instance %d (pid %u) of instance %d (pid %u) ended with exit code %s",
                    status.lastExitTime, id, (unsigned)end->pid, old, (unsigned)instanceTable[old].dwProcessId,
                    status.lastExitCode);
            status.replacedBy[old] = -1;
        }
        if (next >= 0) status.replacing[next] = -1;
        status.replacedBy[id] = -1;
        status.replacing[id] = -1;
        status.launched[id][0] = 0;
        status.pid[id] = 0;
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
