// vek-exec's notify socket on Linux: where the server sends READY=1.
#pragma once
#include <string>

// A datagram socket with an abstract name; *value is NOTIFY_SOCKET for the
// server. A failure ends vek-exec.
int openNotifySocket(std::string* value);
// Takes the datagrams that arrived; true when one of them said READY=1 and
// came from the server or one of its processes.
bool readNotifications(int fd, long server);
