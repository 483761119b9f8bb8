#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace loopback {

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -1;
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&in), sizeof in) != 0) {
        // close may overwrite errno, so connect's error is kept across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int acceptOn(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

int bindDatagram(const char* name) {
    struct sockaddr_un at = {};
    at.sun_family = AF_UNIX;
    size_t length = strlen(name);
    if (length >= sizeof at.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(at.sun_path, name, length);
    if (name[0] == '@') at.sun_path[0] = 0;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // An abstract name is exactly the bytes counted here, so it gets no terminator: "@ab" counts
    // 3, a zero byte, 'a' and 'b', while the path "/ab" counts 4 with its terminator.
    socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&at), size) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int receiveDatagram(int fd, char* buffer, unsigned size, int timeoutMillis) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMillis) != 1) return -1;
    // A datagram longer than size is cut to size, and the rest is lost.
    return (int)::recv(fd, buffer, size, MSG_DONTWAIT);
}

} // namespace loopback
