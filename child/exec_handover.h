// vek-exec's hand-over between two generations of one instance's server. The
// old generation, asked to recycle, listens on a channel named after vek's
// pid and its own instance id (Linux: an abstract socket; Windows: a named
// pipe); the replacement that vek starts for it connects, is claimed, and
// says on that connection when its server is ready or why it ended before.
// Only a process whose parent is this very vek (and, on Linux, of vek's user)
// is heard, on either side, so no other user, no process of the home tree's
// owner and no process this vek did not start can cut a recycle short. The
// end of the connection tells the old generation at once that its
// replacement has gone.
#pragma once
#include <stdint.h>

#include <string>

namespace handover {

// A descriptor on Linux, a pipe handle on Windows.
typedef intptr_t Channel;
const Channel none = -1;

// Messages (one record each).
// Replacement to old: "ready", "ended CODE", "notready SECONDS".
// Old to replacement: "claimed", "abandon".

// The old generation's listener, not inherited and not blocking; none with *why set.
Channel listenFor(long vek, long id, std::string* why);
// Takes one pending connection. Returns it, with *pid the peer's pid, when it
// comes from an instance of this vek; none when none was pending (*refused
// empty) or when one was refused and closed (*refused says who).
Channel acceptFrom(Channel listener, long vek, long* pid, std::string* refused);
// The replacement's side: connects to the old generation of `id`, checks that
// it is an instance of this vek, and waits (bounded) to be claimed. The
// connection, or none when that generation is not waiting for this process.
Channel claim(long vek, long id, long* oldPid);

// One message; false when the connection is gone.
bool send(Channel c, const std::string& message);
// One message into *message; 1 read, 0 nothing waiting, -1 the peer has gone.
int receive(Channel c, std::string* message);
// Closes the channel and sets it to none.
void close(Channel* c);

// The parent of a process; 0 when it cannot be told.
long parentOf(long pid);

// How long a replacement waits for the old generation to take it.
const int claimWaitMillis = 2000;

} // namespace handover
