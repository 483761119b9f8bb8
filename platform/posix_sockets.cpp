// POSIX side of the socket shim: only POSIX headers here, never winapi.h.
#include "platform/posix_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace px {

int socket(int domain, int type, int protocol, bool closeOnExec) {
    // SOCK_CLOEXEC travels in the type argument, so the descriptor is never open without the flag;
    // setting it with a later fcntl would leave a gap in which a child started by another thread
    // could inherit it.
    return ::socket(domain, type | (closeOnExec ? SOCK_CLOEXEC : 0), protocol);
}

int bind(int fd, const void* address, unsigned length) {
    return ::bind(fd, static_cast<const struct sockaddr*>(address), length);
}

int listen(int fd, int backlog) {
    // A negative backlog becomes 0 and one above SOMAXCONN becomes SOMAXCONN; values between pass
    // unchanged.
    if (backlog < 0) backlog = 0;
    if (backlog > SOMAXCONN) backlog = SOMAXCONN;
    return ::listen(fd, backlog);
}

int setReuseAddress(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int socketKind(int fd, int* domain, int* type, int* protocol) {
    socklen_t len = sizeof *domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, domain, &len) != 0) return -1;
    // getsockopt overwrites len with the size it wrote, so it is set again before each query. The
    // first failure returns at once and leaves the later outputs untouched.
    len = sizeof *type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, type, &len) != 0) return -1;
    len = sizeof *protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, protocol, &len);
}

int localAddress(int fd, uint32_t* address, uint16_t* port) {
    struct sockaddr_in in = {};
    socklen_t len = sizeof in;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&in), &len) != 0) return -1;
    *address = ntohl(in.sin_addr.s_addr);
    *port = ntohs(in.sin_port);
    return 0;
}

int isListening(int fd, int* listening) {
    socklen_t len = sizeof *listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, listening, &len);
}

int sendUnixDatagram(const char* name, unsigned nameLength, const void* data, unsigned size,
                     int timeoutMillis) {
    struct sockaddr_un to = {};
    // A name may fill sun_path to its last byte, because the length passed to sendto marks its
    // end, not a terminator.
    if (nameLength == 0 || nameLength > sizeof to.sun_path) {
        errno = nameLength == 0 ? EINVAL : ENAMETOOLONG;
        return -1;
    }
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path, name, nameLength);
    // An abstract name is exactly its bytes; a path may end at its terminator.
    socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + nameLength);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
    struct timeval bound = {timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ssize_t sent;
    // With a time-out set, a signal's handler ends the wait instead of restarting it.
    do {
        sent = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&to), length);
    } while (sent < 0 && errno == EINTR);
    // close may change errno, so the caller gets the value sendto left.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return sent < 0 ? -1 : 0;
}

} // namespace px
