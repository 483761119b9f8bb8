// The child library on Windows: the hand-off pipe is an inherited anonymous
// pipe, the record a WSAPROTOCOL_INFOW for WSASocketW, and a recycle request
// the named event vek passes in VEK_RECYCLE_EVENT.
#include "vekchild_system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

namespace vekchild {

namespace {

bool isStandardHandle(HANDLE h) {
    return h == GetStdHandle(STD_INPUT_HANDLE) || h == GetStdHandle(STD_OUTPUT_HANDLE) ||
           h == GetStdHandle(STD_ERROR_HANDLE);
}

bool startWinsock(VekHandoffInfo* info) {
    static bool started = false;
    if (started) return true;
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        setMessage(info, "WSAStartup failed with error %d", rc);
        return false;
    }
    started = true;
    return true;
}

// A handle this process keeps for itself: its own children inherit none of it.
void keepFromChildren(unsigned long long handleValue) {
    SetHandleInformation((HANDLE)(ULONG_PTR)handleValue, HANDLE_FLAG_INHERIT, 0);
}

} // namespace

// Anonymous pipes have no overlapped reads, so this polls with PeekNamedPipe,
// which fails with ERROR_BROKEN_PIPE once every writer has closed.
long readPipe(PipeEnd pipe, unsigned char* buf, long count, long waitMillis, bool* eof,
              ReadError* error) {
    long got = 0;
    ULONGLONG deadline = GetTickCount64() + (ULONGLONG)waitMillis;
    *eof = false;
    *error = 0;
    while (got < count) {
        DWORD avail = 0;
        if (!PeekNamedPipe(pipe, NULL, 0, NULL, &avail, NULL)) {
            DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE) {
                *eof = true;
                break;
            }
            *error = e;
            return got > 0 ? got : -1;
        }
        if (avail == 0) {
            if (GetTickCount64() >= deadline) break;
            Sleep(5);
            continue;
        }
        DWORD want = (DWORD)(count - got);
        if (avail < want) want = avail;
        DWORD n = 0;
        if (!ReadFile(pipe, buf + got, want, &n, NULL)) {
            DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE) {
                *eof = true;
                break;
            }
            *error = e;
            return got > 0 ? got : -1;
        }
        got += (long)n;
    }
    return got;
}

bool openHandedPipe(const char* envName, unsigned long long handleValue, PipeEnd* pipe,
                    VekHandoffInfo* info) {
    if (!startWinsock(info)) return false;
    HANDLE h = (HANDLE)(ULONG_PTR)handleValue;
    // A stale value from vek's own environment may name anything; never read
    // (or close) a standard handle or something that is no pipe.
    if (isStandardHandle(h) || GetFileType(h) != FILE_TYPE_PIPE) {
        info->bytesRead = 0;
        setMessage(info, "%s names handle %llu, which is not an inherited pipe", envName,
                   handleValue);
        return false;
    }
    keepFromChildren(handleValue);
    *pipe = h;
    return true;
}

void closePipe(PipeEnd pipe) { CloseHandle(pipe); }

void describeReadError(ReadError error, char* text, size_t size) {
    snprintf(text, size, "error %lu", (unsigned long)error);
}

int socketFromRecord(const char* envName, const unsigned char* record, PipeEnd pipe,
                     vek_socket* listener, VekHandoffInfo* info) {
    (void)pipe;
    WSAPROTOCOL_INFOW protocolInfo;
    static_assert(sizeof protocolInfo == VEK_RECORD_SIZE, "record layout");
    memcpy(&protocolInfo, record, sizeof protocolInfo);
    SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                          &protocolInfo, 0, 0);
    if (s == INVALID_SOCKET) {
        setMessage(info, "WSASocketW on the record from %s failed with error %d", envName,
                   WSAGetLastError());
        return -1;
    }
    int accepting = 0;
    int len = (int)sizeof accepting;
    // Some Winsock providers do not answer SO_ACCEPTCONN; only a clear "no" counts.
    if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, (char*)&accepting, &len) == 0 && !accepting) {
        closesocket(s);
        setMessage(info, "the socket handed over through %s is not listening", envName);
        return -1;
    }
    SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    *listener = s;
    return 0;
}

void keepOrigFromChildren(const char* origName) {
    const char* text = getenv(origName);
    unsigned long long value = 0;
    if (text == NULL || !parseHandleText(text, &value)) return;
    SOCKET s = (SOCKET)value;
    int type = 0;
    int len = (int)sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, (char*)&type, &len) == 0) keepFromChildren(value);
}

} // namespace vekchild

extern "C" int vekWaitRecycleRequest(long timeoutMillis) {
    static HANDLE request = NULL;
    if (request == NULL) {
        const char* name = getenv("VEK_RECYCLE_EVENT");
        if (name == NULL || name[0] == 0) return -1;
        request = OpenEventA(SYNCHRONIZE, FALSE, name);
        if (request == NULL) return -1;
    }
    DWORD r = WaitForSingleObject(request, timeoutMillis < 0 ? INFINITE : (DWORD)timeoutMillis);
    if (r == WAIT_OBJECT_0) return 1;
    return r == WAIT_TIMEOUT ? 0 : -1;
}
