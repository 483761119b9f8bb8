/*
 * vekchild: what an instance program needs to take over the listening sockets
 * that vek hands it. Plain C interface; include it from C or C++.
 *
 * vek names an inherited pipe in HTTP_HANDLE (and SSL_HANDLE when HTTPS is
 * configured). Each pipe carries one 628-byte WSAPROTOCOL_INFOW record and
 * then reaches end of file. vekAdoptListener reads that record, turns it into
 * a listening socket of this process and closes the pipe. The README's
 * section "Writing an instance: the socket hand-off" describes the bytes for
 * programs that do not use this library.
 */
#ifndef VEKCHILD_H
#define VEKCHILD_H

#ifdef _WIN32
#include <winsock2.h>
typedef SOCKET vek_socket;
#define VEK_INVALID_SOCKET INVALID_SOCKET
#else
typedef int vek_socket;
#define VEK_INVALID_SOCKET (-1)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the hand-off record and the offsets of the fields read from it
   (32-bit little-endian values in the Windows layout of WSAPROTOCOL_INFOW). */
#define VEK_RECORD_SIZE 628
#define VEK_OFFSET_FAMILY 76
#define VEK_OFFSET_TYPE 88
#define VEK_OFFSET_PROTOCOL 92
#define VEK_OFFSET_RESERVED 112
#define VEK_OFFSET_PROTOCOL_NAME 116

/* What one hand-off looked like; filled by vekAdoptListener. */
typedef struct VekHandoffInfo {
    /* Bytes read from the pipe until end of file, -1 when there was no pipe.
       The record is awaited for at most 30 seconds; after it, reading stops
       at end of file, after 65536 more bytes, or when nothing more arrives
       within 5 seconds. */
    long bytesRead;
    /* 1 when end of file came right after exactly one record, else 0. */
    int eofSeen;
    /* Fields of the record, 0 when fewer than 628 bytes arrived. */
    int family;
    int type;
    int protocol;
    unsigned long reserved;
    /* Why the call returned -1, as one line without line end; empty otherwise. */
    char message[256];
} VekHandoffInfo;

/*
 * Adopts the listening socket handed over through the pipe that the
 * environment variable envName ("HTTP_HANDLE" or "SSL_HANDLE") names.
 *   0: *listener is a listening TCP socket, ready for accept, not inherited
 *      by programs this process starts.
 *   Either way, nothing vek handed over for this listener is inherited by
 *   programs this process starts: not the pipe, not the socket, and not vek's
 *   own socket that ORIG_HTTP_HANDLE / ORIG_SSL_HANDLE names.
 *   1: the variable is not set (that listener is not configured).
 *  -1: the hand-off failed; info->message says why. A variable that names a
 *      standard handle or anything but a pipe is refused without reading it
 *      (it can be a stale value vek's own parent left in the environment).
 * info may be NULL. On Windows the first call starts Winsock (WSAStartup), which
 * stays started. A record followed by extra bytes (or by no end of file) still
 * gives the socket, with eofSeen 0: the record itself was whole.
 * Not thread-safe: adopt the listeners one after the other at start-up.
 */
int vekAdoptListener(const char* envName, vek_socket* listener, VekHandoffInfo* info);

/*
 * Waits up to timeoutMillis (-1: for ever) for a request from vek to recycle
 * this instance (vek --recycle, or a SIGHUP to vek): on Windows the event vek
 * names in VEK_RECYCLE_EVENT, on Linux a SIGHUP, which vek passes on to every
 * instance (the first call installs a SIGHUP handler that counts them).
 *   1: a request came; each is reported once
 *   0: none came within the time
 *  -1: this process has no way to get one (Windows: VEK_RECYCLE_EVENT is not
 *      set or names no event)
 * An instance answers a request by writing 32 into its byte of the state file
 * and ending once its replacement serves. Call it from one thread only.
 */
int vekWaitRecycleRequest(long timeoutMillis);

#ifdef __cplusplus
}
#endif

#endif
