// vek --status [--json] HOME, vek --recycle [--wait[=SECONDS]] HOME and
// vek --stop [--wait[=SECONDS]] HOME: asking the vek that serves HOME from
// outside. What it is doing comes from its status file (core/status.cpp).
//
// Whom to believe. The home tree may belong to another account than vek's (a
// root vek over the application user's tree): whoever owns the tree can put
// any pid file, status file or exit log there and start processes that look
// like vek. So the pid file only names a candidate, acted on when that process
//   - is this very program and a vek of this home (OpenVekControl: on Linux it
//     works in the home; on Windows it made the named events of that pid and
//     home), and
//   - listens: the TCP table names it as the holder of a listening socket,
//     which no process of the tree's owner can be while vek holds its ports,
//     and no other vek of this home listens (as a second vek the tree's owner
//     started, or vek's own program run with a socket it inherited, could).
// Where the table names no listener's holder at all (Wine names none), the
// first check is all there is, and enough only for a process of the
// command's own account. A vek that listens on no port is not told apart
// from other processes where the table names holders.
//
// What vek wrote is believed only from a file that belongs to vek's account
// (its user, or the owner its token gives the files it creates), and, for the
// status file, that names its pid: the tree's owner can rename files into
// place but not make them vek's.
#include "core/core.h"

#include "core/fatal.h"
#include "net/net.h"
#include "runtime/runtime.h"
#include "strings/strings.h"

// The command's own exit codes.
#define CONTROL_DONE 0
#define CONTROL_RECYCLE_FAILED 1
#define CONTROL_TIMED_OUT 2
#define CONTROL_NO_VEK 4
#define CONTROL_NO_STATUS 5
#define CONTROL_USAGE 64

#define DEFAULT_WAIT_SECONDS 60
#define STATUS_POLL_MILLIS 100
#define FILE_TEXT_SIZE 16384
#define MAX_LISTED 128
#define MAX_ENDS 64
// Distinct listener holders looked into once each; more are looked into again.
#define HOLDERS_REMEMBERED 64

// How a file of vek's was found.
enum VekFileRead {
    VEK_FILE_READ,      // read, and vek's own
    VEK_FILE_MISSING,   // cannot be opened or read
    VEK_FILE_FOREIGN,   // another account's, or (status) another process's
    VEK_FILE_UNCHECKED, // whose it is cannot be told (error in accountError)
};

// The vek the command acts on, once it is believed, and its account.
struct ServingVek {
    DWORD pid;
    VEK_CONTROL control;
    BOOL accountKnown;
    DWORD accountError;
    BYTE user[SECURITY_MAX_SID_SIZE];  // whom it runs as
    BYTE owner[SECURITY_MAX_SID_SIZE]; // whom the files it creates belong to
};
static ServingVek servingVek;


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

// An instance's end, as the status file keeps it: what took its place, -1
// when nothing did.
struct EndedInstance {
    int id;
    unsigned pid;
    char code[24];
    int replacedBy;
    unsigned replacedByPid;
    int successor;
    unsigned successorPid;
};

// The status file, read.
struct StatusView {
    BOOL current; // FALSE: vek could not write a change since `written`
    char written[24];
    unsigned pid;
    char mode[16];
    char started[24];
    char ports[64];
    unsigned long long launches;
    unsigned long long recyclesDone;
    unsigned long long recyclesFailed;
    unsigned backoff;
    char exits[512];
    BOOL hasLastExit;
    int lastExitId;
    char lastExitCode[24];
    char lastExitTime[24];
    char lastFailure[192];
    int instanceCount;
    ListedInstance instances[MAX_LISTED];
    int endCount; // oldest first
    EndedInstance ends[MAX_ENDS];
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

// A small file below the home directory, opened to be read; INVALID_HANDLE_VALUE
// when it cannot be.
static HANDLE openHomeFile(const WCHAR* suffix)
{
    WCHAR path[MAX_PATH];
    if (boundedCopy(path, MAX_PATH, appDir) != S_OK || boundedConcat(path, MAX_PATH, suffix) != S_OK)
        return INVALID_HANDLE_VALUE;
    // Delete sharing too, so that vek can delete its pid file while it is read
    // here. Renaming a new status file over one that is open is refused even
    // so (error 5 under Wine): vek writes the status again a second later.
    return openOwnFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
}

// The rest of an open file, 8-bit, NUL-terminated.
static void readWhole(HANDLE file, char* text, DWORD size)
{
    DWORD total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, text + total, size - 1 - total, &got, NULL) || got == 0) break;
        total += got;
        if (total >= size - 1) break;
    }
    text[total] = 0;
}

// A whole small file below the home directory; FALSE when it cannot be read.
static BOOL readHomeFile(const WCHAR* suffix, char* text, DWORD size)
{
    HANDLE file = openHomeFile(suffix);
    if (file == INVALID_HANDLE_VALUE) return FALSE;
    readWhole(file, text, size);
    CloseHandle(file);
    return TRUE;
}

// Whom a process runs as, and whom the files it creates belong to; FALSE with
// the last error set when its token cannot be read.
static BOOL readAccount(HANDLE process, BYTE* user, BYTE* owner)
{
    HANDLE token = NULL;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return FALSE;
    // A token's record with its SID behind it.
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    BOOL known = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                 CopySid(SECURITY_MAX_SID_SIZE, user, ((TOKEN_USER*)buffer)->User.Sid) &&
                 GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) &&
                 CopySid(SECURITY_MAX_SID_SIZE, owner, ((TOKEN_OWNER*)buffer)->Owner);
    DWORD error = GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return known;
}

// The serving vek's account, read before anything is asked of it, as an ended
// process has no token to read.
static void readVekAccount(void)
{
    servingVek.accountKnown = readAccount(servingVek.control.hProcess, servingVek.user, servingVek.owner);
    servingVek.accountError = servingVek.accountKnown ? ERROR_SUCCESS : GetLastError();
}

// Whether the serving vek runs as the account this command runs as.
static BOOL vekRunsAsThisAccount(void)
{
    BYTE user[SECURITY_MAX_SID_SIZE], owner[SECURITY_MAX_SID_SIZE];
    return servingVek.accountKnown && readAccount(GetCurrentProcess(), user, owner) &&
           EqualSid(user, servingVek.user);
}

// Whether an open file belongs to the serving vek's account: its user, or the
// owner its token gives what it creates (on Windows an administrator's files
// belong to the Administrators group).
static int ownerOfFile(HANDLE file)
{
    if (!servingVek.accountKnown) return VEK_FILE_UNCHECKED;
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    DWORD result = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                                   &descriptor);
    int verdict = VEK_FILE_UNCHECKED;
    if (result != ERROR_SUCCESS || owner == NULL)
        servingVek.accountError = result != ERROR_SUCCESS ? result : ERROR_INVALID_DATA;
    else if (EqualSid(owner, servingVek.user) || EqualSid(owner, servingVek.owner)) verdict = VEK_FILE_READ;
    else verdict = VEK_FILE_FOREIGN;
    if (descriptor != NULL) LocalFree(descriptor);
    return verdict;
}

// A whole small file of vek's below the home directory, read only when the
// file that is open belongs to vek's account.
static int readVekFile(const WCHAR* suffix, char* text, DWORD size)
{
    HANDLE file = openHomeFile(suffix);
    if (file == INVALID_HANDLE_VALUE) return VEK_FILE_MISSING;
    int result = ownerOfFile(file);
    if (result == VEK_FILE_READ) readWhole(file, text, size);
    CloseHandle(file);
    return result;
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

// The status file as vek wrote it: VEK_FILE_READ, or why it is not believed.
// A file of vek's account that names another process (left by an earlier vek)
// is not this vek's.
static int readStatus(StatusView* view)
{
    static char text[FILE_TEXT_SIZE];
    memset(view, 0, sizeof *view);
    int read = readVekFile(statusFileSuffix, text, sizeof text);
    if (read != VEK_FILE_READ) return read;
    if (strncmp(text, "vek-status 1\n", 13) != 0) return VEK_FILE_MISSING;
    for (const char* line = text; *line != 0;) {
        const char* rest = NULL;
        if (keyIs(line, "current", &rest)) view->current = numberAt(&rest) == 1;
        else if (keyIs(line, "written", &rest)) wordAt(&rest, view->written, sizeof view->written);
        else if (keyIs(line, "pid", &rest)) view->pid = (unsigned)numberAt(&rest);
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
        } else if (keyIs(line, "ended", &rest) && view->endCount < MAX_ENDS) {
            EndedInstance* e = &view->ends[view->endCount++];
            e->id = signedAt(&rest);
            e->pid = (unsigned)numberAt(&rest);
            wordAt(&rest, e->code, sizeof e->code);
            e->replacedBy = signedAt(&rest);
            e->replacedByPid = (unsigned)numberAt(&rest);
            e->successor = signedAt(&rest);
            e->successorPid = (unsigned)numberAt(&rest);
        }
        const char* next = strchr(line, '\n');
        if (next == NULL) break;
        line = next + 1;
    }
    return view->pid == servingVek.pid ? VEK_FILE_READ : VEK_FILE_FOREIGN;
}

// Why the status file is not shown or followed, on standard error.
static void reportStatusUnread(int read, const char* home)
{
    if (read == VEK_FILE_FOREIGN)
        printErr8("vek: the status file of %s was not written by vek %u: it is not believed\n", home,
                  (unsigned)servingVek.pid);
    else if (read == VEK_FILE_UNCHECKED)
        printErr8("vek: whether the status file of %s is vek %u's cannot be told. Error %d\n", home,
                  (unsigned)servingVek.pid, (int)servingVek.accountError);
    else
        printErr8("vek: the status of vek %u of %s cannot be read\n", (unsigned)servingVek.pid, home);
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
    printOut8("{\"pid\":%u,\"current\":%s,\"written\":", v->pid, v->current ? "true" : "false");
    printJsonString(v->written);
    printOut8(",\"mode\":");
    printJsonString(v->mode);
    printOut8(",\"started\":");
    printJsonString(v->started);
    printOut8(",\"ports\":[");
    const char* p = v->ports;
    for (int n = 0; *p != 0; ++n) {
        unsigned long long port = numberAt(&p);
        printOut8(n > 0 ? ",%u" : "%u", (unsigned)port);
        while (*p == ' ') ++p;
    }
    printOut8("],\"launches\":%u,\"recycles\":{\"done\":%u,\"failed\":%u},\"backoffSeconds\":%u,\"exits\":{",
              (unsigned)v->launches, (unsigned)v->recyclesDone, (unsigned)v->recyclesFailed, v->backoff);
    // "3:10 2:1": code, then count.
    p = v->exits;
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
        printOut8(",\"state\":%d,\"beingReplaced\":%s,\"replacedBy\":%d,\"replacing\":%d}", x->state,
                  x->replacedBy >= 0 ? "true" : "false", x->replacedBy, x->replacing);
    }
    printOut8("]}\n");
}

static void printStatusTable(const StatusView* v, const char* home)
{
    if (!v->current)
        printOut8("Out of date: vek could not write its status file after %s; what follows may no longer hold\n",
                  v->written);
    printOut8("vek %u serves %s (%s), ports %s, since %s\n", v->pid, home, v->mode, v->ports, v->started);
    printOut8("launches %u, recycles done %u, failed %u, exits by code: %s\n", (unsigned)v->launches,
              (unsigned)v->recyclesDone, (unsigned)v->recyclesFailed, v->exits[0] != 0 ? v->exits : "none");
    if (v->hasLastExit)
        printOut8("last exit: instance %d with code %s at %s\n", v->lastExitId, v->lastExitCode, v->lastExitTime);
    if (v->lastFailure[0] != 0) printOut8("last failed recycle: %s\n", v->lastFailure);
    if (v->backoff > 0) printOut8("back-off: the next launch waits %u s\n", v->backoff);
    printOut8("%-4s %-8s %-20s %-6s %s\n", "ID", "PID", "LAUNCHED", "STATE", "RECYCLE");
    for (int i = 0; i < v->instanceCount; ++i) {
        const ListedInstance* x = &v->instances[i];
        char recycle[48] = "-";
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

// vek's exit code from its exit log ("... ExitStatus: N"), when the log is
// vek's own; how the log was found.
static int exitCodeFromLog(int* code)
{
    char text[1024];
    int read = readVekFile(EXIT_LOG_SUFFIX, text, sizeof text);
    if (read != VEK_FILE_READ) return read;
    const char* at = strstr(text, "ExitStatus: ");
    if (at == NULL) return VEK_FILE_MISSING;
    at += 12;
    *code = signedAt(&at);
    return VEK_FILE_READ;
}

// ---- Which process is the vek of this home ------------------------------------------

// What the listener table says of the process the pid file names.
enum ListenerVerdict {
    LISTENS,      // it holds a listening socket, and no other vek of this home does
    LISTENS_NOT,  // the table names holders, and it is none of them
    LISTENS_TOO,  // another vek of this home listens
    TABLE_SILENT, // the table names no listener's holder at all (Wine)
    TABLE_UNREAD, // the table cannot be read
};

static BOOL isVekOfHome(DWORD pid)
{
    VEK_CONTROL other;
    if (!OpenVekControl(pid, appDir, &other)) return FALSE;
    CloseVekControl(&other);
    return TRUE;
}

// *holds: the table names pid as a listener's holder. *other: another vek of
// this home that listens, or, with TABLE_UNREAD, the error.
static int listenerVerdict(DWORD pid, BOOL* holds, DWORD* other)
{
    *holds = FALSE;
    *other = 0;
    PMIB_TCPTABLE_OWNER_PID table = readListenerTable();
    if (table == NULL) {
        *other = GetLastError();
        return TABLE_UNREAD;
    }
    BOOL named = FALSE;
    DWORD looked[HOLDERS_REMEMBERED];
    int lookedCount = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        DWORD holder = table->table[i].dwOwningPid;
        if (table->table[i].dwState != MIB_TCP_STATE_LISTEN) continue;
        if (holder == 0) continue;
        named = TRUE;
        if (holder == pid) {
            *holds = TRUE;
            continue;
        }
        BOOL seen = *other != 0;
        for (int k = 0; k < lookedCount && !seen; ++k) seen = looked[k] == holder;
        if (seen) continue;
        if (lookedCount < HOLDERS_REMEMBERED) looked[lookedCount++] = holder;
        if (isVekOfHome(holder)) *other = holder;
    }
    HeapFree(GetProcessHeap(), 0, table);
    if (*other != 0) return LISTENS_TOO;
    if (*holds) return LISTENS;
    return named ? LISTENS_NOT : TABLE_SILENT;
}

// Takes the pid file's pid for the vek of this home only when it is that vek
// (see the top of this file); otherwise says why not. CONTROL_DONE, with
// servingVek open and its account read, or CONTROL_NO_VEK.
static int confirmServingVek(DWORD pid, const char* home)
{
    servingVek.pid = pid;
    if (!OpenVekControl(pid, appDir, &servingVek.control)) {
        if (GetLastError() == ERROR_ACCESS_DENIED)
            printErr8("vek: vek %u serves %s, but this account may not ask it (as a service: run this as an "
                      "administrator, or use sc)\n", (unsigned)pid, home);
        else printErr8("vek: no vek serves %s (its pid file names process %u, which is no vek of this home)\n",
                       home, (unsigned)pid);
        return CONTROL_NO_VEK;
    }
    BOOL holds = FALSE;
    DWORD other = 0;
    switch (listenerVerdict(pid, &holds, &other)) {
    case LISTENS:
        readVekAccount();
        return CONTROL_DONE;
    case TABLE_SILENT:
        // Nothing to tell it by but the first check: enough for a process of
        // this very account, which nobody else can start.
        readVekAccount();
        if (vekRunsAsThisAccount()) return CONTROL_DONE;
        printErr8("vek: whether process %u serves %s cannot be told: this system names no listener's holder, and "
                  "it runs as another account\n", (unsigned)pid, home);
        break;
    case LISTENS_TOO:
        if (holds)
            printErr8("vek: two veks serve %s: processes %u and %u both listen there; neither is asked\n", home,
                      (unsigned)pid, (unsigned)other);
        else
            printErr8("vek: the pid file of %s names process %u, which listens on no port, while vek %u of that "
                      "home does; neither is asked\n", home, (unsigned)pid, (unsigned)other);
        break;
    case LISTENS_NOT:
        printErr8("vek: no vek serves %s (its pid file names process %u, which listens on no port)\n", home,
                  (unsigned)pid);
        break;
    default:
        printErr8("vek: whether process %u serves %s cannot be told: the TCP table cannot be read. Error %d\n",
                  (unsigned)pid, home, (int)other);
        break;
    }
    CloseVekControl(&servingVek.control);
    return CONTROL_NO_VEK;
}

// ---- vek --recycle --wait -----------------------------------------------------------

// What became of an instance that was live at the request.
enum Replacement {
    NOT_REPLACED,      // still running, or (immediate mode) ended with nothing in its place yet
    REPLACED,          // ended while the replacement it asked for ran
    SUCCEEDED,         // ended, and a later launch took its place
    AWAITS_CONNECTION, // ended; on demand the next connection starts its successor
    ENDED_UNTOLD,      // ended; the file no longer keeps how
};

static BOOL stillListed(const StatusView* now, const ListedInstance* was)
{
    // Id and pid must both match: an id that shows up again with another pid is a different
    // instance, so the old one counts as gone.
    for (int i = 0; i < now->instanceCount; ++i)
        if (now->instances[i].id == was->id && now->instances[i].pid == was->pid) return TRUE;
    return FALSE;
}

static const EndedInstance* endOf(const StatusView* now, const ListedInstance* was)
{
    for (int i = now->endCount - 1; i >= 0; --i)
        if (now->ends[i].id == was->id && now->ends[i].pid == was->pid) return &now->ends[i];
    return NULL;
}

static int replacementOf(const StatusView* now, const ListedInstance* was)
{
    if (stillListed(now, was)) return NOT_REPLACED;
    const EndedInstance* end = endOf(now, was);
    if (end == NULL) return ENDED_UNTOLD;
    if (end->replacedBy >= 0) return REPLACED;
    if (end->successor >= 0) return SUCCEEDED;
    return strcmp(now->mode, "on-demand") == 0 ? AWAITS_CONNECTION : NOT_REPLACED;
}

// "instance 0 (pid 4712): ..." with what became of it.
static void printReplacement(const StatusView* now, const ListedInstance* was)
{
    const EndedInstance* end = endOf(now, was);
    printOut8("instance %d (pid %u): ", was->id, was->pid);
    switch (replacementOf(now, was)) {
    case REPLACED:
        printOut8("replaced by instance %d (pid %u), then ended with exit code %s\n", end->replacedBy,
                  end->replacedByPid, end->code);
        break;
    case SUCCEEDED:
        printOut8("ended with exit code %s; instance %d (pid %u) took its place\n", end->code, end->successor,
                  end->successorPid);
        break;
    case AWAITS_CONNECTION:
        printOut8("ended with exit code %s; the next connection starts its successor\n", end->code);
        break;
    case ENDED_UNTOLD: printOut8("ended; the status file no longer says how\n"); break;
    default:
        if (stillListed(now, was)) printOut8("still running\n");
        else printOut8("ended with exit code %s; nothing has taken its place yet\n", end->code);
        break;
    }
}

static void printLiveInstances(const StatusView* now)
{
    if (now->instanceCount == 0) printOut8(" none");
    for (int i = 0; i < now->instanceCount; ++i)
        printOut8("%s instance %d (pid %u)", i > 0 ? "," : "", now->instances[i].id, now->instances[i].pid);
    printOut8("\n");
}

static int recycleAndWait(DWORD waitMillis, BOOL wait, const char* home)
{
    // Each some 10 KB: kept off the stack.
    static StatusView before, now, latest;
    int known = readStatus(&before);
    if (!SendVekControl(&servingVek.control, CTRL_HANGUP_EVENT)) {
        printErr8("vek: cannot send the recycle request to vek %u. Error %d\n", (unsigned)servingVek.pid,
                  (int)GetLastError());
        return CONTROL_NO_VEK;
    }
    printOut8("Asked vek %u of %s to recycle its instances\n", (unsigned)servingVek.pid, home);
    if (!wait) return CONTROL_DONE;
    if (known != VEK_FILE_READ) {
        reportStatusUnread(known, home);
        return CONTROL_NO_STATUS;
    }
    if (before.instanceCount == 0) {
        printOut8("No instance is live: nothing to recycle\n");
        return CONTROL_DONE;
    }
    latest = before;
    ULONGLONG deadline = GetTickCount64() + waitMillis;
    for (;;) {
        if (WaitVekControl(&servingVek.control, STATUS_POLL_MILLIS) == WAIT_OBJECT_0) {
            printErr8("vek: vek %u ended during the recycle\n", (unsigned)servingVek.pid);
            return CONTROL_TIMED_OUT;
        }
        // A file that cannot be read or believed for a moment is looked at
        // again; the bound holds all the same.
        if (readStatus(&now) == VEK_FILE_READ) {
            if (now.recyclesFailed > before.recyclesFailed) {
                printOut8("The recycle failed: %s\n", now.lastFailure);
                return CONTROL_RECYCLE_FAILED;
            }
            int replaced = 0;
            for (int i = 0; i < before.instanceCount; ++i)
                if (replacementOf(&now, &before.instances[i]) != NOT_REPLACED) ++replaced;
            if (replaced == before.instanceCount) {
                for (int i = 0; i < before.instanceCount; ++i) printReplacement(&now, &before.instances[i]);
                printOut8("Recycled: %d instance%s replaced; live now:", replaced, replaced == 1 ? "" : "s");
                printLiveInstances(&now);
                return CONTROL_DONE;
            }
            latest = now;
        }
        if (GetTickCount64() >= deadline) {
            int left = 0;
            for (int i = 0; i < before.instanceCount; ++i) {
                printReplacement(&latest, &before.instances[i]);
                if (replacementOf(&latest, &before.instances[i]) == NOT_REPLACED) ++left;
            }
            printOut8("Recycle not over within %u s: %d of %d instances not replaced\n", (unsigned)(waitMillis / 1000),
                      left, before.instanceCount);
            return CONTROL_TIMED_OUT;
        }
    }
}

// ---- vek --stop --wait --------------------------------------------------------------

static int stopAndWait(DWORD waitMillis, BOOL wait)
{
    unsigned pid = (unsigned)servingVek.pid;
    if (!SendVekControl(&servingVek.control, CTRL_STOP_REQUEST_EVENT)) {
        printErr8("vek: cannot send the stop request to vek %u. Error %d\n", pid, (int)GetLastError());
        return CONTROL_NO_VEK;
    }
    printOut8("Asked vek %u to stop\n", pid);
    if (!wait) return CONTROL_DONE;
    if (WaitVekControl(&servingVek.control, waitMillis) != WAIT_OBJECT_0) {
        printOut8("vek %u has not ended within %u s\n", pid, (unsigned)(waitMillis / 1000));
        return CONTROL_TIMED_OUT;
    }
    // No code is better than a made-up one.
    int code = 0;
    switch (exitCodeFromLog(&code)) {
    case VEK_FILE_READ: printOut8("vek %u ended with exit code %d\n", pid, code); return code;
    case VEK_FILE_FOREIGN:
        printOut8("vek %u ended; its exit log logs/vekExit.log was not written by it\n", pid);
        return CONTROL_NO_STATUS;
    case VEK_FILE_UNCHECKED:
        printOut8("vek %u ended; whether logs/vekExit.log is its own cannot be told. Error %d\n", pid,
                  (int)servingVek.accountError);
        return CONTROL_NO_STATUS;
    default:
        printOut8("vek %u ended; its exit code cannot be read from logs/vekExit.log\n", pid);
        return CONTROL_NO_STATUS;
    }
}

int runControlCommand(int argc, WCHAR* argv[])
{
    const WCHAR* verb = argv[1];
    BOOL json = FALSE, wait = FALSE;
    DWORD waitSeconds = DEFAULT_WAIT_SECONDS;
    for (int i = 2; i + 1 < argc; ++i) {
        if (sameText(argv[i], TEXT("--json")) && sameText(verb, TEXT("--status"))) {
            json = TRUE;
        } else if (sameText(argv[i], TEXT("--wait")) && !sameText(verb, TEXT("--status"))) {
            wait = TRUE;
        } else if (startsWith(argv[i], TEXT("--wait=")) && !sameText(verb, TEXT("--status"))) {
            const WCHAR* p = argv[i] + 7;
            unsigned long long n = 0;
            while (*p >= '0' && *p <= '9' && n < 100000) n = n * 10 + (unsigned long long)(*p++ - '0');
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
    if (argc < 3 || argv[argc - 1][0] == '-') {
        usage();
        return CONTROL_USAGE;
    }
    const WCHAR* homeArg = argv[argc - 1];
    char home8[MAX_PATH * 3];
    if (!SetCurrentDirectoryW(homeArg) || GetCurrentDirectoryW(MAX_PATH, appDir) == 0) {
        printErr8("vek: no vek serves this home: it cannot be entered. Error %d\n", (int)GetLastError());
        return CONTROL_NO_VEK;
    }
    size_t length = 0;
    boundedLength(appDir, MAX_PATH, &length);
    appDirLen = (int)length;
    if (WideCharToMultiByte(CP_ACP, 0, appDir, -1, home8, (int)sizeof home8, NULL, NULL) == 0) home8[0] = 0;

    DWORD pid = pidFromFile();
    if (pid == 0) {
        printErr8("vek: no vek serves %s (no pid file)\n", home8);
        return CONTROL_NO_VEK;
    }
    if (confirmServingVek(pid, home8) != CONTROL_DONE) return CONTROL_NO_VEK;
    int code = CONTROL_DONE;
    if (sameText(verb, TEXT("--status"))) {
        static StatusView view;
        int read = readStatus(&view);
        if (read != VEK_FILE_READ) {
            reportStatusUnread(read, home8);
            code = CONTROL_NO_STATUS;
        } else if (json) {
            printStatusJson(&view);
        } else {
            printStatusTable(&view, home8);
        }
    } else if (sameText(verb, TEXT("--recycle"))) {
        code = recycleAndWait(waitSeconds * 1000, wait, home8);
    } else {
        code = stopAndWait(waitSeconds * 1000, wait);
    }
    CloseVekControl(&servingVek.control);
    flushAll();
    return code;
}
