// Plain POSIX clients for the socket tests, kept apart from winapi.h (whose
// socket calls take the Windows types). -1 with errno set on failure.
#pragma once
#include <stdint.h>

namespace loopback {

int connectTo(uint16_t port);
int acceptOn(int fd);

} // namespace loopback
