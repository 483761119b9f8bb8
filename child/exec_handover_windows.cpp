// The hand-over channel between generations on Windows: a message-mode named
// pipe, one instance, local clients only; each side checks the other's pid
// (GetNamedPipeClientProcessId / GetNamedPipeServerProcessId) against the
// process list: its parent must be this vek, and it must have started after
// vek did (Windows reuses pids and keeps a dead parent's pid in the list).
#include "child/exec_handover.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

namespace handover {
namespace {

// The listener's pending connect (one listener per process at a time).
struct PendingConnect {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped;
    bool connected = false;
};
PendingConnect pending;

void nameOf(long vek, long id, wchar_t* name, size_t size) {
    _snwprintf(name, size, L"\\\\.\\pipe\\vek-exec-%ld-%ld-handover", vek, id);
    name[size - 1] = 0;
}

DWORD parentIn(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

// When the process started, as a 64-bit file time; 0 when it cannot be read.
unsigned long long startOf(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == NULL) return 0;
    FILETIME created, exited, kernel, user;
    unsigned long long t = 0;
    if (GetProcessTimes(h, &created, &exited, &kernel, &user))
        t = ((unsigned long long)created.dwHighDateTime << 32) | created.dwLowDateTime;
    CloseHandle(h);
    return t;
}

bool fromThisVek(DWORD pid, long vek) {
    if (pid == 0 || pid == GetCurrentProcessId() || parentIn(pid) != (DWORD)vek) return false;
    unsigned long long peer = startOf(pid), parent = startOf((DWORD)vek);
    return peer != 0 && parent != 0 && peer >= parent;
}

// Starts waiting for the next client on the listener.
void awaitClient() {
    ResetEvent(pending.overlapped.hEvent);
    pending.connected = false;
    if (ConnectNamedPipe(pending.pipe, &pending.overlapped)) {
        pending.connected = true;
    } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
        pending.connected = true;
    }
}

bool clientWaiting() {
    if (pending.connected) return true;
    DWORD n = 0;
    return GetOverlappedResult(pending.pipe, &pending.overlapped, &n, FALSE) != 0;
}

// One overlapped transfer that is awaited at once (the caller knows it will
// not block: the bytes are there, or the message fits the pipe's buffer).
bool transfer(HANDLE h, void* buffer, DWORD size, DWORD* done, bool write) {
    OVERLAPPED o;
    ZeroMemory(&o, sizeof o);
    o.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (o.hEvent == NULL) return false;
    BOOL ok = write ? WriteFile(h, buffer, size, NULL, &o) : ReadFile(h, buffer, size, NULL, &o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = TRUE;
    ok = ok && GetOverlappedResult(h, &o, done, TRUE);
    CloseHandle(o.hEvent);
    return ok != 0;
}

} // namespace

long parentOf(long pid) { return (long)parentIn((DWORD)pid); }

Channel listenFor(long vek, long id, std::string* why) {
    wchar_t name[96];
    nameOf(vek, id, name, 96);
    HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   1, 512, 512, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) {
        char text[64];
        snprintf(text, sizeof text, "error %lu", (unsigned long)GetLastError());
        *why = text;
        return none;
    }
    if (pending.overlapped.hEvent == NULL) pending.overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    pending.pipe = pipe;
    awaitClient();
    return (Channel)pipe;
}

Channel acceptFrom(Channel listener, long vek, long* pid, std::string* refused) {
    refused->clear();
    if ((HANDLE)listener != pending.pipe || !clientWaiting()) return none;
    ULONG client = 0;
    GetNamedPipeClientProcessId(pending.pipe, &client);
    *pid = (long)client;
    HANDLE conn = INVALID_HANDLE_VALUE;
    if (fromThisVek(client, vek) &&
        DuplicateHandle(GetCurrentProcess(), pending.pipe, GetCurrentProcess(), &conn, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
        // The connection outlives the listener's handle, which the caller closes.
        pending.pipe = INVALID_HANDLE_VALUE;
        return (Channel)conn;
    }
    char line[96];
    snprintf(line, sizeof line, "pid %lu, which is no instance of this vek", (unsigned long)client);
    *refused = line;
    DisconnectNamedPipe(pending.pipe);
    awaitClient();
    return none;
}

Channel claim(long vek, long id, long* oldPid) {
    wchar_t name[96];
    nameOf(vek, id, name, 96);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Identification only: the old generation cannot act with our rights.
    for (int tries = 0; tries < 2 && pipe == INVALID_HANDLE_VALUE; ++tries) {
        pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) return none;
        if (pipe == INVALID_HANDLE_VALUE && !WaitNamedPipeW(name, claimWaitMillis)) return none;
    }
    if (pipe == INVALID_HANDLE_VALUE) return none;
    DWORD mode = PIPE_READMODE_MESSAGE;
    ULONG server = 0;
    SetNamedPipeHandleState(pipe, &mode, NULL, NULL);
    if (!GetNamedPipeServerProcessId(pipe, &server) || !fromThisVek(server, vek)) {
        CloseHandle(pipe);
        return none;
    }
    *oldPid = (long)server;
    Channel c = (Channel)pipe;
    std::string message;
    int got = 0;
    for (int waited = 0; waited < claimWaitMillis && (got = receive(c, &message)) == 0; waited += 10) Sleep(10);
    if (got != 1 || message != "claimed") {
        close(&c);
        return none;
    }
    return c;
}

bool send(Channel c, const std::string& message) {
    DWORD done = 0;
    return transfer((HANDLE)c, (void*)message.data(), (DWORD)message.size(), &done, true) &&
           done == (DWORD)message.size();
}

int receive(Channel c, std::string* message) {
    DWORD avail = 0;
    if (!PeekNamedPipe((HANDLE)c, NULL, 0, NULL, &avail, NULL)) return -1;
    if (avail == 0) return 0;
    char buf[256];
    DWORD n = 0;
    if (!transfer((HANDLE)c, buf, sizeof buf, &n, false) && GetLastError() != ERROR_MORE_DATA) return -1;
    message->assign(buf, n);
    return 1;
}

void close(Channel* c) {
    if (*c == none) return;
    if ((HANDLE)*c == pending.pipe) pending.pipe = INVALID_HANDLE_VALUE;
    CloseHandle((HANDLE)*c);
    *c = none;
}

} // namespace handover
