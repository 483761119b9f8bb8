// The child's side of the socket hand-off. Not part of the supervisor: it uses
// the platform's own API directly (POSIX here, Winsock on Windows).
#include "child/vekchild.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

// More than this after the record is a broken sender; stop reading.
const long maxPipeBytes = 65536;
// vek writes the record right after creating the process; a variable that names
// some other pipe must not hold the instance at start-up for ever.
const long recordWaitMillis = 30000;
// vek closes its write end right after the record.
const long eofWaitMillis = 5000;

void setMessage(VekHandoffInfo* info, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(info->message, sizeof info->message, fmt, ap);
    va_end(ap);
}

unsigned long readLe32(const unsigned char* p) {
    return (unsigned long)p[0] | ((unsigned long)p[1] << 8) | ((unsigned long)p[2] << 16) |
           ((unsigned long)p[3] << 24);
}

void decodeRecord(const unsigned char* record, VekHandoffInfo* info) {
    info->family = (int)readLe32(record + VEK_OFFSET_FAMILY);
    info->type = (int)readLe32(record + VEK_OFFSET_TYPE);
    info->protocol = (int)readLe32(record + VEK_OFFSET_PROTOCOL);
    info->reserved = readLe32(record + VEK_OFFSET_RESERVED);
}

// The variable must hold plain decimal digits, nothing before or after.
bool parseHandleText(const char* text, unsigned long long* value) {
    if (*text == 0) return false;
    unsigned long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (unsigned)(*p - '0');
        if (v > (unsigned long long)INT_MAX) return false;
    }
    *value = v;
    return true;
}

#ifdef _WIN32

// Reads up to count bytes, waiting at most waitMillis in all. Anonymous pipes
// have no overlapped reads, so it polls with PeekNamedPipe, which fails with
// ERROR_BROKEN_PIPE once every writer has closed. Returns the bytes read, or -1
// (with *error) when the handle cannot be read at all.
long readPipe(HANDLE pipe, unsigned char* buf, long count, long waitMillis, bool* eof,
              DWORD* error) {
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

typedef HANDLE PipeEnd;
typedef DWORD ReadError;

// A handle this process keeps for itself: its own children inherit none of it.
void keepFromChildren(unsigned long long handleValue) {
    SetHandleInformation((HANDLE)(ULONG_PTR)handleValue, HANDLE_FLAG_INHERIT, 0);
}

// The pipe that envName names, made ours alone; false (with the message) when
// the handle is no inherited pipe.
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

// The listening socket of this process that the record describes.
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

// vek's own listening socket, inherited at the number ORIG_* names: nothing
// here uses it, and no child of this process is to hold it.
void keepOrigFromChildren(const char* origName) {
    const char* text = getenv(origName);
    unsigned long long value = 0;
    if (text == NULL || !parseHandleText(text, &value)) return;
    SOCKET s = (SOCKET)value;
    int type = 0;
    int len = (int)sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, (char*)&type, &len) == 0) keepFromChildren(value);
}

#else

// Reads up to count bytes, waiting at most waitMillis in all. Returns the bytes
// read, or -1 (with *error) when the descriptor cannot be read at all.
long readPipe(int fd, unsigned char* buf, long count, long waitMillis, bool* eof, int* error) {
    long got = 0;
    *eof = false;
    *error = 0;
    struct timespec now, deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += waitMillis / 1000;
    deadline.tv_nsec += (waitMillis % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (got < count) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (long)(deadline.tv_sec - now.tv_sec) * 1000 +
                    (deadline.tv_nsec - now.tv_nsec) / 1000000L;
        if (left < 0) left = 0;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, (int)left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            *error = errno;
            return got > 0 ? got : -1;
        }
        if (rc == 0) break;
        ssize_t n = read(fd, buf + got, (size_t)(count - got));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = errno;
            return got > 0 ? got : -1;
        }
        if (n == 0) {
            *eof = true;
            break;
        }
        got += (long)n;
    }
    return got;
}

int socketOption(int fd, int option, int* value) {
    socklen_t len = sizeof *value;
    return getsockopt(fd, SOL_SOCKET, option, value, &len);
}

// The record names the descriptor that this process inherited at the same
// number; make sure it really is the listening TCP socket the record describes.
int checkListener(const char* envName, int fd, const VekHandoffInfo* info,
                  VekHandoffInfo* out) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        setMessage(out, "the record from %s names descriptor %d, which is not open", envName,
                   fd);
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        setMessage(out, "the record from %s names descriptor %d, which is not a socket",
                   envName, fd);
        return -1;
    }
    int domain = 0, type = 0, protocol = 0, accepting = 0;
    if (socketOption(fd, SO_DOMAIN, &domain) != 0 || socketOption(fd, SO_TYPE, &type) != 0 ||
        socketOption(fd, SO_PROTOCOL, &protocol) != 0 ||
        socketOption(fd, SO_ACCEPTCONN, &accepting) != 0) {
        setMessage(out, "descriptor %d from %s cannot be inspected: %s", fd, envName,
                   strerror(errno));
        return -1;
    }
    // Windows numbers in the record: AF_INET 2, AF_INET6 23, SOCK_STREAM 1, IPPROTO_TCP 6.
    int recordDomain = info->family == 2 ? AF_INET : info->family == 23 ? AF_INET6 : -1;
    if (info->type != 1 || info->protocol != 6 || recordDomain < 0) {
        setMessage(out, "the record from %s describes family %d type %d protocol %d, not TCP",
                   envName, info->family, info->type, info->protocol);
        return -1;
    }
    if (domain != recordDomain || type != SOCK_STREAM || protocol != IPPROTO_TCP) {
        setMessage(out, "descriptor %d from %s is not the TCP socket its record describes", fd,
                   envName);
        return -1;
    }
    if (!accepting) {
        setMessage(out, "descriptor %d from %s is not listening", fd, envName);
        return -1;
    }
    return 0;
}

typedef int PipeEnd;
typedef int ReadError;

// A descriptor this process keeps for itself: its own children inherit none of it.
bool keepFromChildren(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool openHandedPipe(const char* envName, unsigned long long handleValue, PipeEnd* pipe,
                    VekHandoffInfo* info) {
    int pipeFd = (int)handleValue;
    struct stat st;
    if (fstat(pipeFd, &st) != 0) {
        info->bytesRead = 0;
        setMessage(info, "%s names descriptor %d, which is not open", envName, pipeFd);
        return false;
    }
    // A stale value from vek's own environment may name anything; never read
    // (or close) a standard descriptor or something that is no pipe.
    if (pipeFd <= 2 || !S_ISFIFO(st.st_mode)) {
        info->bytesRead = 0;
        setMessage(info, "%s names descriptor %d, which is not an inherited pipe", envName,
                   pipeFd);
        return false;
    }
    keepFromChildren(pipeFd);
    *pipe = pipeFd;
    return true;
}

void closePipe(PipeEnd pipe) { close(pipe); }

void describeReadError(ReadError error, char* text, size_t size) {
    snprintf(text, size, "%s", strerror(error));
}

int socketFromRecord(const char* envName, const unsigned char* record, PipeEnd pipe,
                     vek_socket* listener, VekHandoffInfo* info) {
    (void)record;
    if (info->reserved > (unsigned long)INT_MAX) {
        setMessage(info, "the record from %s names descriptor %lu, which cannot exist", envName,
                   info->reserved);
        return -1;
    }
    int fd = (int)info->reserved;
    if (fd == pipe) {
        setMessage(info, "the record from %s names its own pipe as the socket", envName);
        return -1;
    }
    if (checkListener(envName, fd, info, info) != 0) return -1;
    if (!keepFromChildren(fd)) {
        setMessage(info, "descriptor %d from %s cannot be made close-on-exec: %s", fd, envName,
                   strerror(errno));
        return -1;
    }
    *listener = fd;
    return 0;
}

void keepOrigFromChildren(const char* origName) {
    const char* text = getenv(origName);
    unsigned long long value = 0;
    if (text == NULL || !parseHandleText(text, &value)) return;
    struct stat st;
    // Only a socket: a stale value may name a descriptor this process uses otherwise.
    if (fstat((int)value, &st) == 0 && S_ISSOCK(st.st_mode)) keepFromChildren((int)value);
}

#endif

// Reads the record and whatever follows it up to end of file (bounded), and
// notes in info what came. Returns the bytes of the record that arrived, or -1
// (with *error) when the pipe cannot be read at all.
long readRecord(PipeEnd pipe, unsigned char* record, VekHandoffInfo* info, ReadError* error) {
    unsigned char scratch[4096];
    bool eof = false;
    long got = readPipe(pipe, record, VEK_RECORD_SIZE, recordWaitMillis, &eof, error);
    if (got < 0) {
        info->bytesRead = 0;
        return -1;
    }
    long extra = 0;
    while (got == VEK_RECORD_SIZE && !eof && extra < maxPipeBytes) {
        long n = readPipe(pipe, scratch, (long)sizeof scratch, eofWaitMillis, &eof, error);
        if (n <= 0) break;
        extra += n;
    }
    info->bytesRead = got + extra;
    info->eofSeen = got == VEK_RECORD_SIZE && eof && extra == 0;
    return got;
}

int adoptFromPipe(const char* envName, const char* origName, unsigned long long handleValue,
                  vek_socket* listener, VekHandoffInfo* info) {
    PipeEnd pipe;
    if (!openHandedPipe(envName, handleValue, &pipe, info)) return -1;
    unsigned char record[VEK_RECORD_SIZE];
    ReadError error = 0;
    long got = readRecord(pipe, record, info, &error);
    closePipe(pipe);
    if (got < 0) {
        char reason[128];
        describeReadError(error, reason, sizeof reason);
        setMessage(info, "%s names %llu, which cannot be read: %s", envName, handleValue, reason);
        return -1;
    }
    if (got < VEK_RECORD_SIZE) {
        setMessage(info, "only %ld of %d bytes arrived on the pipe named by %s", got,
                   VEK_RECORD_SIZE, envName);
        return -1;
    }
    decodeRecord(record, info);
    if (socketFromRecord(envName, record, pipe, listener, info) != 0) return -1;
    keepOrigFromChildren(origName);
    return 0;
}

}  // namespace

extern "C" int vekAdoptListener(const char* envName, vek_socket* listener,
                                VekHandoffInfo* info) {
    VekHandoffInfo scratch;
    if (info == NULL) info = &scratch;
    memset(info, 0, sizeof *info);
    info->bytesRead = -1;
    if (listener != NULL) *listener = VEK_INVALID_SOCKET;
    if (envName == NULL || listener == NULL) {
        setMessage(info, "vekAdoptListener needs a variable name and a socket to fill");
        return -1;
    }
    const char* text = getenv(envName);
    // The variable vek names its own socket of the same listener in.
    const char* origName = strcmp(envName, "HTTP_HANDLE") == 0  ? "ORIG_HTTP_HANDLE"
                           : strcmp(envName, "SSL_HANDLE") == 0 ? "ORIG_SSL_HANDLE"
                                                                : NULL;
    if (text == NULL) {
        if (origName != NULL) keepOrigFromChildren(origName);
        return 1;
    }
    unsigned long long handleValue = 0;
    if (!parseHandleText(text, &handleValue)) {
        setMessage(info, "%s holds \"%.64s\", not a handle number", envName, text);
        return -1;
    }
    return adoptFromPipe(envName, origName != NULL ? origName : "", handleValue, listener, info);
}

// ---- Recycle requests ---------------------------------------------------------------

#ifdef _WIN32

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

#else

namespace {
volatile sig_atomic_t hangupsSeen = 0;
void countHangup(int) { hangupsSeen = hangupsSeen + 1; }
} // namespace

extern "C" int vekWaitRecycleRequest(long timeoutMillis) {
    // vek passes the SIGHUP it gets on to every instance.
    static bool watching = false;
    static sig_atomic_t taken = 0;
    if (!watching) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = countHangup;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGHUP, &action, NULL) != 0) return -1;
        watching = true;
    }
    for (long waited = 0; hangupsSeen == taken; waited += 10) {
        if (timeoutMillis >= 0 && waited >= timeoutMillis) return 0;
        struct timespec slice = {0, 10 * 1000000L};
        nanosleep(&slice, NULL);
    }
    taken = taken + 1;
    return 1;
}

#endif
