// Plain POSIX peers for the socket tests, kept apart from winapi.h (whose
// socket calls take the Windows types). -1 with errno set on failure.
#pragma once
#include <stdint.h>

namespace loopback {

int connectTo(uint16_t port);
int acceptOn(int fd);
// An AF_UNIX datagram socket bound to a path, or to an abstract name when the
// name starts with '@'.
int bindDatagram(const char* name);
// One datagram, waiting at most timeoutMillis; its length, or -1.
int receiveDatagram(int fd, char* buffer, unsigned size, int timeoutMillis);

} // namespace loopback
