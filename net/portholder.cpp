// Who holds a port that a bind was refused on. The refused bind keeps its one
// line, stream and code; this adds, before that line, one line naming the
// process that listens on the port when the system can tell, so that an
// instance left serving by an earlier vek of this home (one that was killed)
// shows at a glance. Nothing here may end vek or change how it ends: whatever
// cannot be learnt is left out of the line.
//
// The read of the listener table is the one the control command makes too.
#include "net/net.h"

#include "core/fatal.h"
#include "strings/strings.h"

// An image name is received, not formed here, and may be longer than MAX_PATH.
#define HOLDER_IMAGE_CHARS 1024
// The table can grow between the call that sizes it and the one that reads it
// (listeners come and go on a busy host): each read has room for some more.
#define TABLE_ATTEMPTS 4
#define TABLE_SPARE_ROWS 32

// Whether a listener on listenAddress stands in the way of a bind to address
// (both in network order; 0 is every local address).
static BOOL addressesCollide(DWORD listenAddress, DWORD address)
{
    return listenAddress == 0 || address == 0 || listenAddress == address;
}

PMIB_TCPTABLE_OWNER_PID readListenerTable(void)
{
    PMIB_TCPTABLE_OWNER_PID table = NULL;
    DWORD size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < TABLE_ATTEMPTS && result == ERROR_INSUFFICIENT_BUFFER;
         ++attempt) {
        if (table != NULL) HeapFree(GetProcessHeap(), 0, table);
        table = NULL;
        if (size > 0) {
            size += size / 4 + TABLE_SPARE_ROWS * (DWORD)sizeof(MIB_TCPROW_OWNER_PID);
            table = (PMIB_TCPTABLE_OWNER_PID)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
            if (table == NULL) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return NULL;
            }
        }
        result = GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result == NO_ERROR) return table;
    if (table != NULL) HeapFree(GetProcessHeap(), 0, table);
    SetLastError(result);
    return NULL;
}

// The listening endpoint that a bind to address:port collides with. TRUE when
// there is one, with *owner its process (0 when the system cannot tell);
// FALSE when none is found or the table cannot be read.
static BOOL findPortListener(int port, DWORD address, DWORD* owner)
{
    PMIB_TCPTABLE_OWNER_PID table = readListenerTable();
    if (table == NULL) return FALSE;
    BOOL found = FALSE;
    const MIB_TCPROW_OWNER_PID* rows = table->table;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        if (rows[i].dwState != MIB_TCP_STATE_LISTEN) continue;
        if (ntohs((u_short)rows[i].dwLocalPort) != (u_short)port) continue;
        if (!addressesCollide(rows[i].dwLocalAddr, address)) continue;
        // A row whose owner is known wins over one whose owner is not.
        if (!found || (*owner == 0 && rows[i].dwOwningPid != 0)) *owner = rows[i].dwOwningPid;
        found = TRUE;
    }
    HeapFree(GetProcessHeap(), 0, table);
    return found;
}

// Whether the process works in this very home directory, as vek's instances
// do. Only the Linux layer can tell; Windows documents no way to ask.
static BOOL worksInHome(HANDLE process)
{
    WCHAR directory[MAX_PATH];
    DWORD length = GetProcessCurrentDirectoryW(process, MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH || length != (DWORD)appDirLen) return FALSE;
    return memcmp(directory, appDir, length * sizeof(WCHAR)) == 0;
}

void reportPortHolder(int port, DWORD address)
{
    DWORD owner = 0;
    if (!findPortListener(port, address, &owner)) return;
    if (owner == 0) {
        printOut(TEXT("Port %d is held by a process that vek cannot identify\n"), port);
        return;
    }
    if (owner == GetCurrentProcessId()) {
        printOut(TEXT("Port %d is held by this vek itself: the HTTP and HTTPS ports are the same\n"),
                 port);
        return;
    }
    WCHAR image[HOLDER_IMAGE_CHARS];
    DWORD imageChars = HOLDER_IMAGE_CHARS;
    BOOL named = FALSE, inHome = FALSE;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
    if (process != NULL) {
        named = QueryFullProcessImageNameW(process, 0, image, &imageChars);
        inHome = worksInHome(process);
        CloseHandle(process);
    }
    printOut(TEXT("Port %d is held by process %u"), port, (unsigned)owner);
    if (named) printOut(TEXT(" (%s)"), image);
    if (inHome) printOut(TEXT(", which works in this home directory: most likely an instance left by an earlier vek"));
    printOut(TEXT("\n"));
}
