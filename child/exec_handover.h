// vek-exec's hand-over between two generations of one instance's server
// (Linux). The old generation, asked to recycle, listens on an abstract
// socket named after vek's pid and its own instance id; the replacement that
// vek starts for it connects, is claimed, and says on that connection when its
// server is ready or why it ended before. Only a process of vek's user whose
// parent is this very vek is heard, on either side, so no other user, no
// process of the home tree's owner and no process this vek did not start can
// cut a recycle short. The end of the connection tells the old generation at
// once that its replacement has gone.
#pragma once
#include <sys/types.h>

#include <string>

namespace handover {

// Messages (one SOCK_SEQPACKET record each).
// Replacement to old: "ready", "ended CODE", "notready SECONDS".
// Old to replacement: "claimed", "abandon".

// The old generation's listener, close-on-exec and non-blocking; -1 with *why set.
int listenFor(pid_t vek, long id, std::string* why);
// Takes one pending connection. Returns its descriptor, with *pid the peer's
// pid, when it comes from an instance of this vek; -1 when none was pending
// (*refused empty) or when one was refused and closed (*refused says who).
int acceptFrom(int listener, pid_t vek, pid_t* pid, std::string* refused);
// The replacement's side: connects to the old generation of `id`, checks that
// it is an instance of this vek, and waits (bounded) to be claimed. The
// descriptor of the connection, or -1 when that generation is not waiting
// for this process.
int claim(pid_t vek, long id, pid_t* oldPid);

// One message; false when the connection is gone.
bool send(int fd, const std::string& message);
// One message into *message; 1 read, 0 nothing waiting, -1 the peer has gone.
int receive(int fd, std::string* message);

} // namespace handover
