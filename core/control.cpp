// vek --status [--json] HOME, vek --recycle [--wait[=SECONDS]] HOME and
// vek --stop [--wait[=SECONDS]] HOME: asking the vek that serves HOME from
// outside. The pid in its pid file is used only when that process is a vek
// of this very home (OpenVekControl); what it is doing comes from its status
// file (core/status.cpp).
#include "core/core.h"

#include "core/fatal.h"
#include "runtime/runtime.h"
#include "strings/strings.h"

// The command's own exit codes.
#define CONTROL_DONE 0
#define CONTROL_RECYCLE_FAILED 1
#define CONTROL_TIMED_OUT 2
// Also the result when vek itself ends while a recycle is being waited for.
#define CONTROL_NO_VEK 4
// Covers a home that cannot be entered, a pid file that leads to no usable vek, and a request that
// could not be sent.
#define CONTROL_NO_STATUS 5
// Used by --stop --wait too, when vek has ended but its exit code cannot be read.
#define CONTROL_USAGE 64

#define DEFAULT_WAIT_SECONDS 60
// vek writes status changes at most every 100 ms, so a shorter poll would gain next to nothing.
#define STATUS_POLL_MILLIS 100
// One byte goes to the closing NUL, so at most 16383 bytes of the status file are parsed.
#define FILE_TEXT_SIZE 16384
// Instance lines beyond this many are skipped; the other keys are still read.
#define MAX_LISTED 128


// One "instance" line of the status file, with its fields in the order they stand on that line.
struct ListedInstance {
    int id;
    unsigned pid;
    char launched[24];
    int state;
    // An instance id, where 0 counts as a real one: a negative value means that no replacement is
    // under way. The same holds for replacing.
    int replacedBy;
    int replacing;
};

// The status file, read.
struct StatusView {
    unsigned pid;
    char mode[16];
    char started[24];
    // Port numbers separated by spaces, kept as text: the table prints them as they are, the JSON
    // output splits them.
    char ports[64];
    unsigned long long launches;
    unsigned long long recyclesDone;
    unsigned long long recyclesFailed;
    unsigned backoff;
    // Pairs of exit code and count, such as "3:10 2:1", split up by printStatusJson.
    char exits[512];
    // Needed because the zeroed lastExitId would otherwise look like an exit of instance 0.
    BOOL hasLastExit;
    int lastExitId;
    char lastExitCode[24];
    char lastExitTime[24];
    char lastFailure[192];
    int instanceCount;
    ListedInstance instances[MAX_LISTED];
};

static void usage(void)
{
    printErr8("Usage: vek --status [--json] <home>\n"
              "       vek --recycle [--wait[=SECONDS]] <home>\n"
              "       vek --stop [--wait[=SECONDS]] <home>\n");
}

static BOOL startsWith(const WCHAR* text, const WCHAR* prefix)
{
    // A text shorter than the prefix stops the loop at its NUL, which differs from the prefix
    // character there, so nothing is read past its end.
    while (*prefix != 0 && *text == *prefix) {
        ++text;
        ++prefix;
    }
    return *prefix == 0;
}

// A whole small file below the home directory, 8-bit, NUL-terminated; FALSE
// when it cannot be read.
static BOOL readHomeFile(const WCHAR* suffix, char* text, DWORD size)
{
    WCHAR path[MAX_PATH];
    // appDir must already hold the home directory; runControlCommand sets it before the first file
    // is read.
    if (boundedCopy(path, MAX_PATH, appDir) != S_OK || boundedConcat(path, MAX_PATH, suffix) != S_OK) return FALSE;
    // Delete sharing too, so that vek can delete its pid file while it is read
    // here. Renaming a new status file over one that is open is refused even
    // so (error 5 under Wine): vek writes the status again a second later.
    HANDLE file = openOwnFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    DWORD total = 0;
    // ReadFile may deliver less than was asked for, so reading goes on until it yields nothing or
    // the buffer is full but for the NUL. A longer file is cut and still gives TRUE; a read error
    // after the opening counts as the end of the file.
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, text + total, size - 1 - total, &got, NULL) || got == 0) break;
        total += got;
        if (total >= size - 1) break;
    }
    CloseHandle(file);
    text[total] = 0;
    return TRUE;
}

// Reads a decimal number and moves the caller's cursor behind it. Only spaces are skipped, not
// line ends, so a missing number gives 0 and the cursor does not slip into the next line. On
// "3:10" it returns 3 and leaves the cursor at the colon.
static unsigned long long numberAt(const char** p)
{
    unsigned long long v = 0;
    while (**p == ' ') ++*p;
    while (**p >= '0' && **p <= '9') v = v * 10 + (unsigned long long)(*(*p)++ - '0');
    return v;
}

static int signedAt(const char** p)
{
    while (**p == ' ') ++*p;
    BOOL negative = **p == '-';
    if (negative) ++*p;
    int v = (int)numberAt(p);
    return negative ? -v : v;
}

// The rest of the line after the key, without its line end.
static void restOfLine(const char* p, char* out, size_t size)
{
    while (*p == ' ') ++p;
    size_t n = 0;
    // Stopping at n + 1 == size leaves room for the NUL; longer text is cut.
    while (p[n] != 0 && p[n] != '\n' && p[n] != '\r' && n + 1 < size) {
        out[n] = p[n];
        ++n;
    }
    out[n] = 0;
}

// Unlike restOfLine this stops at a space and moves the caller's cursor, so fields can be read one
// after another. If a word does not fit, the cursor stays on its remainder and the next reader
// starts there, so each buffer must hold the longest word expected.
static void wordAt(const char** p, char* out, size_t size)
{
    while (**p == ' ') ++*p;
    size_t n = 0;
    while (**p != 0 && **p != ' ' && **p != '\n' && n + 1 < size) out[n++] = *(*p)++;
    out[n] = 0;
}

static BOOL keyIs(const char* line, const char* key, const char** rest)
{
    size_t n = strlen(key);
    // The character after the key must end the word, so a line "portside 1" is not taken for
    // "ports". Looking at line[n] is within the string, because the comparison before it has
    // matched n characters that are not NUL.
    if (strncmp(line, key, n) != 0 || (line[n] != ' ' && line[n] != '\n' && line[n] != 0)) return FALSE;
    *rest = line + n;
    return TRUE;
}

static BOOL readStatus(StatusView* view)
{
    // Static to keep 16 KB off the stack. Each call overwrites it, but the view receives copies,
    // so an earlier view stays valid after a later read.
    static char text[FILE_TEXT_SIZE];
    // Cleared before the file is opened, so keys that are absent, or a failed read, leave zeros
    // and empty strings instead of stack contents.
    memset(view, 0, sizeof *view);
    // The first line must match in all its 13 characters, line feed included; a file with another
    // format number is refused rather than misread.
    if (!readHomeFile(statusFileSuffix, text, sizeof text) || strncmp(text, "vek-status 1\n", 13) != 0) return FALSE;
    // The walk starts at the header line again, which matches no key and is passed over like any
    // unknown line. A new key in the file therefore does not disturb this reader.
    for (const char* line = text; *line != 0;) {
        const char* rest = NULL;
        if (keyIs(line, "pid", &rest)) view->pid = (unsigned)numberAt(&rest);
        else if (keyIs(line, "mode", &rest)) wordAt(&rest, view->mode, sizeof view->mode);
        else if (keyIs(line, "started", &rest)) wordAt(&rest, view->started, sizeof view->started);
        else if (keyIs(line, "ports", &rest)) restOfLine(rest, view->ports, sizeof view->ports);
        else if (keyIs(line, "launches", &rest)) view->launches = numberAt(&rest);
        else if (keyIs(line, "recycles", &rest)) {
            view->recyclesDone = numberAt(&rest);
            view->recyclesFailed = numberAt(&rest);
        } else if (keyIs(line, "backoff", &rest)) view->backoff = (unsigned)numberAt(&rest);
        else if (keyIs(line, "exits", &rest)) restOfLine(rest, view->exits, sizeof view->exits);
        else if (keyIs(line, "last-exit", &rest)) {
            // The reads share one cursor, so their order must follow the order of the fields on
            // the line.
            view->hasLastExit = TRUE;
            view->lastExitId = signedAt(&rest);
            wordAt(&rest, view->lastExitCode, sizeof view->lastExitCode);
            wordAt(&rest, view->lastExitTime, sizeof view->lastExitTime);
        }
        else if (keyIs(line, "last-failure", &rest)) restOfLine(rest, view->lastFailure, sizeof view->lastFailure);
        else if (keyIs(line, "instance", &rest) && view->instanceCount < MAX_LISTED) {
            ListedInstance* i = &view->instances[view->instanceCount++];
            i->id = signedAt(&rest);
            i->pid = (unsigned)numberAt(&rest);
            wordAt(&rest, i->launched, sizeof i->launched);
            i->state = signedAt(&rest);
            i->replacedBy = signedAt(&rest);
            i->replacing = signedAt(&rest);
        }
        const char* next = strchr(line, '\n');
        // A last line without a line feed has been handled by now, so the loop can end here.
        if (next == NULL) break;
        line = next + 1;
    }
    return TRUE;
}

// JSON string: the status texts are vek's own, but a home path may hold anything.
static void printJsonString(const char* text)
{
    printOut8("\"");
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; ++p) {
        if (*p == '"' || *p == '\\') printOut8("\\%c", *p);
        else if (*p < 0x20) printOut8("\\u%04x", (unsigned)*p);
        else printOut8("%c", *p);
    }
    printOut8("\"");
}

static void printStatusJson(const StatusView* v)
{
    printOut8("{\"pid\":%u,\"mode\":", v->pid);
    printJsonString(v->mode);
    printOut8(",\"started\":");
    printJsonString(v->started);
    printOut8(",\"ports\":[");
    const char* p = v->ports;
    // n serves only to place the commas: "80 443" becomes 80,443. Trailing spaces are skipped
    // inside the loop, so they do not add a port 0.
    for (int n = 0; *p != 0; ++n) {
        unsigned long long port = numberAt(&p);
        printOut8(n > 0 ? ",%u" : "%u", (unsigned)port);
        while (*p == ' ') ++p;
    }
    printOut8("],\"launches\":%u,\"recycles\":{\"done\":%u,\"failed\":%u},\"backoffSeconds\":%u,\"exits\":{",
              (unsigned)v->launches, (unsigned)v->recyclesDone, (unsigned)v->recyclesFailed, v->backoff);
    // "3:10 2:1": code, then count.
    p = v->exits;
    // "3:10 2:1" becomes "3":10,"2":1. The codes are quoted since JSON object keys must be
    // strings.
    for (int n = 0; *p != 0; ++n) {
        char code[24];
        size_t k = 0;
        while (*p == ' ') ++p;
        while (*p != 0 && *p != ':' && k + 1 < sizeof code) code[k++] = *p++;
        code[k] = 0;
        if (*p == ':') ++p;
        unsigned long long count = numberAt(&p);
        printOut8(n > 0 ? "," : "");
        printJsonString(code);
        printOut8(":%u", (unsigned)count);
        while (*p == ' ') ++p;
    }
    printOut8("},\"lastExit\":");
    if (v->hasLastExit) {
        printOut8("{\"instance\":%d,\"code\":", v->lastExitId);
        printJsonString(v->lastExitCode);
        printOut8(",\"time\":");
        printJsonString(v->lastExitTime);
        printOut8("}");
    } else {
        printOut8("null");
    }
    printOut8(",\"lastFailure\":");
    if (v->lastFailure[0] != 0) printJsonString(v->lastFailure);
    else printOut8("null");
    printOut8(",\"instances\":[");
    for (int i = 0; i < v->instanceCount; ++i) {
        const ListedInstance* x = &v->instances[i];
        printOut8("%s{\"id\":%d,\"pid\":%u,\"launched\":", i > 0 ? "," : "", x->id, x->pid);
        printJsonString(x->launched);
        // beingReplaced is derived from replacedBy, so -1 gives false and id 0 gives true.
        printOut8(",\"state\":%d,\"beingReplaced\":%s,\"replacedBy\":%d,\"replacing\":%d}", x->state,
                  x->replacedBy >= 0 ? "true" : "false", x->replacedBy, x->replacing);
    }
    printOut8("]}\n");
}

static void printStatusTable(const StatusView* v, const char* home)
{
    printOut8("vek %u serves %s (%s), ports %s, since %s\n", v->pid, home, v->mode, v->ports, v->started);
    printOut8("launches %u, recycles done %u, failed %u, exits by code: %s\n", (unsigned)v->launches,
              (unsigned)v->recyclesDone, (unsigned)v->recyclesFailed, v->exits[0] != 0 ? v->exits : "none");
    if (v->hasLastExit)
        printOut8("last exit: instance %d with code %s at %s\n", v->lastExitId, v->lastExitCode, v->lastExitTime);
    if (v->lastFailure[0] != 0) printOut8("last failed recycle: %s\n", v->lastFailure);
    if (v->backoff > 0) printOut8("back-off: the next launch waits %u s\n", v->backoff);
    // The column widths are repeated in the row format below; change both together.
    printOut8("%-4s %-8s %-20s %-6s %s\n", "ID", "PID", "LAUNCHED", "STATE", "RECYCLE");
    for (int i = 0; i < v->instanceCount; ++i) {
        const ListedInstance* x = &v->instances[i];
        char recycle[48] = "-";
        // An instance that is being replaced is shown as such even if it is itself replacing
        // another.
        if (x->replacedBy >= 0) format8(recycle, sizeof recycle, "being replaced by %d", x->replacedBy);
        else if (x->replacing >= 0) format8(recycle, sizeof recycle, "replacing %d", x->replacing);
        printOut8("%-4d %-8u %-20s %-6d %s\n", x->id, x->pid, x->launched, x->state, recycle);
    }
}

// The pid in the pid file; 0 when there is none.
static DWORD pidFromFile(void)
{
    char text[32];
    if (!readHomeFile(pidFileSuffix, text, sizeof text)) return 0;
    const char* p = text;
    unsigned long long pid = numberAt(&p);
    // The range is checked before the cast: 4294967296 is refused instead of being cut to 0. A
    // file that does not start with a number also gives 0.
    return pid > 0 && pid < 0xFFFFFFFFull ? (DWORD)pid : 0;
}

// vek's exit code from its exit log ("... ExitStatus: N"), or -1.
static int exitCodeFromLog(void)
{
    char text[1024];
    if (!readHomeFile(EXIT_LOG_SUFFIX, text, sizeof text)) return -1;
    const char* at = strstr(text, "ExitStatus: ");
    if (at == NULL) return -1;
    // Steps over the 12 characters of "ExitStatus: " to the number.
    at += 12;
    return signedAt(&at);
}

static BOOL stillListed(const StatusView* now, const ListedInstance* was)
{
    // Id and pid must both match: an id that shows up again with another pid is a different
    // instance, so the old one counts as gone.
    for (int i = 0; i < now->instanceCount; ++i)
        if (now->instances[i].id == was->id && now->instances[i].pid == was->pid) return TRUE;
    return FALSE;
}

static int recycleAndWait(const VEK_CONTROL* control, DWORD waitMillis, BOOL wait, const char* home)
{
    StatusView before;
    // Taken before the request is sent. Read afterwards, it could already include part of the
    // recycle, and the comparisons below would start from the wrong counts.
    BOOL known = readStatus(&before);
    if (!SendVekControl(control, CTRL_HANGUP_EVENT)) {
        printErr8("vek: cannot send the recycle request to vek %u. Error %d\n", before.pid, (int)GetLastError());
        return CONTROL_NO_VEK;
    }
    printOut8("Asked vek %u of %s to recycle its instances\n", known ? before.pid : 0u, home);
    if (!wait) return CONTROL_DONE;
    if (!known) {
        printErr8("vek: the status of the vek of %s cannot be read\n", home);
        return CONTROL_NO_STATUS;
    }
    if (before.instanceCount == 0) {
        printOut8("No instance is live: nothing to recycle\n");
        return CONTROL_DONE;
    }
    ULONGLONG deadline = GetTickCount64() + waitMillis;
    for (;;) {
        // This wait is also the pause between two polls, and it returns early when vek ends.
        if (WaitVekControl(control, STATUS_POLL_MILLIS) == WAIT_OBJECT_0) {
            printErr8("vek: vek %u ended during the recycle\n", before.pid);
            return CONTROL_TIMED_OUT;
        }
        StatusView now;
        if (!readStatus(&now)) continue;
        // Compared with the earlier count, so a recycle that failed before this request is not
        // reported. One new failure ends the wait, whatever the other instances do.
        if (now.recyclesFailed > before.recyclesFailed) {
            printOut8("The recycle failed: %s\n", now.lastFailure);
            return CONTROL_RECYCLE_FAILED;
        }
        int left = 0;
        for (int i = 0; i < before.instanceCount; ++i)
            if (stillListed(&now, &before.instances[i])) ++left;
        // Leaving the list is not enough: the count of finished recycles must also have grown by
        // one for each old instance. With 3 instances and 5 recycles done before, this holds once
        // none of the 3 is listed and the count has reached 8.
        if (left == 0 && now.recyclesDone >= before.recyclesDone + (unsigned long long)before.instanceCount) {
            printOut8("Recycled: %d instances replaced; live now:", before.instanceCount);
            for (int i = 0; i < now.instanceCount; ++i)
                printOut8(" %d (pid %u)", now.instances[i].id, now.instances[i].pid);
            printOut8("\n");
            return CONTROL_DONE;
        }
        // Tested after the success check, so a recycle found complete in the last poll still
        // counts as done.
        if (GetTickCount64() >= deadline) {
            printOut8("Nothing was recycled within %u s: %d of %d instances not replaced\n",
                      (unsigned)(waitMillis / 1000), left, before.instanceCount);
            return CONTROL_TIMED_OUT;
        }
    }
}

static int stopAndWait(const VEK_CONTROL* control, DWORD pid, DWORD waitMillis, BOOL wait)
{
    if (!SendVekControl(control, CTRL_STOP_REQUEST_EVENT)) {
        printErr8("vek: cannot send the stop request to vek %u. Error %d\n", (unsigned)pid, (int)GetLastError());
        return CONTROL_NO_VEK;
    }
    printOut8("Asked vek %u to stop\n", (unsigned)pid);
    if (!wait) return CONTROL_DONE;
    if (WaitVekControl(control, waitMillis) != WAIT_OBJECT_0) {
        printOut8("vek %u has not ended within %u s\n", (unsigned)pid, (unsigned)(waitMillis / 1000));
        return CONTROL_TIMED_OUT;
    }
    // Read after the process has ended, since the code is looked up in the log that vek leaves
    // behind.
    int code = exitCodeFromLog();
    if (code < 0) {
        // Its exit log could not be written (or read): no code is better than a made-up one.
        printOut8("vek %u ended; its exit code cannot be read from logs/vekExit.log\n", (unsigned)pid);
        return CONTROL_NO_STATUS;
    }
    printOut8("vek %u ended with exit code %d\n", (unsigned)pid, code);
    // Here the command's result is vek's own exit code, not one of the CONTROL_ values.
    return code;
}

// Expects the verb in argv[1], the home as the last argument and options between them. The verb is
// not checked here: whatever is neither --status nor --recycle is handled as a stop, so the caller
// must pass one of the three.
int runControlCommand(int argc, WCHAR* argv[])
{
    const WCHAR* verb = argv[1];
    BOOL json = FALSE, wait = FALSE;
    DWORD waitSeconds = DEFAULT_WAIT_SECONDS;
    // The bound i + 1 < argc leaves out the last argument, which is the home.
    for (int i = 2; i + 1 < argc; ++i) {
        if (sameText(argv[i], TEXT("--json")) && sameText(verb, TEXT("--status"))) {
            json = TRUE;
        } else if (sameText(argv[i], TEXT("--wait")) && !sameText(verb, TEXT("--status"))) {
            wait = TRUE;
        } else if (startsWith(argv[i], TEXT("--wait=")) && !sameText(verb, TEXT("--status"))) {
            const WCHAR* p = argv[i] + 7;
            unsigned long long n = 0;
            while (*p >= '0' && *p <= '9' && n < 100000) n = n * 10 + (unsigned long long)(*p++ - '0');
            // The digit loop stops once n reaches 100000, so a long number cannot overflow.
            // "--wait=", "--wait=0", "--wait=5x" and "--wait=100000" are refused. The largest
            // value, 99999 s, is 99999000 ms and fits the DWORD it is multiplied in later.
            if (*p != 0 || n == 0 || n >= 100000) {
                usage();
                return CONTROL_USAGE;
            }
            wait = TRUE;
            waitSeconds = (DWORD)n;
        } else {
            usage();
            return CONTROL_USAGE;
        }
    }
    // Without a home the last argument is the verb or an option, which the count or the leading
    // dash gives away.
    if (argc < 3 || argv[argc - 1][0] == '-') {
        usage();
        return CONTROL_USAGE;
    }
    const WCHAR* homeArg = argv[argc - 1];
    char home8[MAX_PATH * 3];
    // Entering the directory and reading it back turns a relative argument into the full path,
    // which the file reads and OpenVekControl then use.
    if (!SetCurrentDirectoryW(homeArg) || GetCurrentDirectoryW(MAX_PATH, appDir) == 0) {
        printErr8("vek: no vek serves this home: it cannot be entered. Error %d\n", (int)GetLastError());
        return CONTROL_NO_VEK;
    }
    size_t length = 0;
    boundedLength(appDir, MAX_PATH, &length);
    appDirLen = (int)length;
    // Used in messages alone, so a failed conversion leaves an empty name and the command goes on.
    if (WideCharToMultiByte(CP_ACP, 0, appDir, -1, home8, (int)sizeof home8, NULL, NULL) == 0) home8[0] = 0;

    DWORD pid = pidFromFile();
    VEK_CONTROL control;
    if (pid == 0 || !OpenVekControl(pid, appDir, &control)) {
        // The pid is tested first because the last error belongs to OpenVekControl, which is not
        // called when the pid is 0.
        if (pid == 0) printErr8("vek: no vek serves %s (no pid file)\n", home8);
        else if (GetLastError() == ERROR_ACCESS_DENIED)
            printErr8("vek: vek %u serves %s, but this account may not ask it (as a service: run this as an "
                      "administrator, or use sc)\n", (unsigned)pid, home8);
        else printErr8("vek: no vek serves %s (its pid file names process %u, which is no vek of this home)\n",
                       home8, (unsigned)pid);
        return CONTROL_NO_VEK;
    }
    int code = CONTROL_DONE;
    if (sameText(verb, TEXT("--status"))) {
        StatusView view;
        if (!readStatus(&view)) {
            printErr8("vek: the status of vek %u of %s cannot be read\n", (unsigned)pid, home8);
            code = CONTROL_NO_STATUS;
        } else if (json) {
            printStatusJson(&view);
        } else {
            printStatusTable(&view, home8);
        }
    } else if (sameText(verb, TEXT("--recycle"))) {
        code = recycleAndWait(&control, waitSeconds * 1000, wait, home8);
    } else {
        code = stopAndWait(&control, pid, waitSeconds * 1000, wait);
    }
    // The branches above set code instead of returning, so the control opened earlier is closed on
    // each of these paths.
    CloseVekControl(&control);
    flushAll();
    return code;
}
