// The child's side of the socket hand-off: what both systems share. Not part
// of the supervisor: the per-system files use the platform's own API directly
// (POSIX in vekchild_posix.cpp, Winsock in vekchild_windows.cpp).
#include "vekchild_system.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vekchild {

void setMessage(VekHandoffInfo* info, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(info->message, sizeof info->message, fmt, ap);
    va_end(ap);
}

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

} // namespace vekchild

namespace {

using namespace vekchild;

// More than this after the record is a broken sender; stop reading.
const long maxPipeBytes = 65536;
// vek writes the record right after creating the process; a variable that names
// some other pipe must not hold the instance at start-up for ever.
const long recordWaitMillis = 30000;
// vek closes its write end right after the record.
const long eofWaitMillis = 5000;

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

} // namespace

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
