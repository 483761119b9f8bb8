// The few POSIX socket calls the layer needs, under names that do not collide
// with the Windows ones of winapi.h (whose socket, bind, select, ... take
// SOCKET and the Windows fd_set). Plain int types only: the implementation
// includes the POSIX headers and never winapi.h. Every call returns -1 and
// leaves errno set on failure, as the underlying call does.
#pragma once
#include <stdint.h>

namespace px {

// Close-on-exec from the start when asked.
int socket(int domain, int type, int protocol, bool closeOnExec);
// The Windows and Linux IPv4 socket addresses share their 16-byte layout.
int bind(int fd, const void* address, unsigned length);
// Clamps the backlog to what the kernel takes.
int listen(int fd, int backlog);
int setReuseAddress(int fd);
// SO_DOMAIN, SO_TYPE and SO_PROTOCOL of fd. Fails with ENOTSOCK for a
// descriptor that is no socket.
int socketKind(int fd, int* domain, int* type, int* protocol);
// The IPv4 address and port (host order) the socket is bound to.
int localAddress(int fd, uint32_t* address, uint16_t* port);
// Whether the socket is in the listening state.
int isListening(int fd, int* listening);
// Sends one datagram from a socket of its own to the AF_UNIX datagram socket
// named by the first nameLength bytes of name (a first byte 0 names an
// abstract socket), waiting at most timeoutMillis for room in the receiver's
// queue.
int sendUnixDatagram(const char* name, unsigned nameLength, const void* data, unsigned size,
                     int timeoutMillis);

} // namespace px
