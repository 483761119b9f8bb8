// The hand-over channel between generations on Linux: an abstract
// SOCK_SEQPACKET socket, peers checked by SO_PEERCRED (see exec_handover.h).
#include "child/exec_handover.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace handover {
namespace {

socklen_t nameOf(long vek, long id, struct sockaddr_un* a) {
    char name[64];
    snprintf(name, sizeof name, "vek-exec/%ld/%ld/handover", (long)vek, id);
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // Abstract: nothing in the home tree that its owner could replace.
    memcpy(a->sun_path + 1, name, strlen(name));
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
}

// The parent pid of `pid`, from /proc; -1 when it cannot be read.
pid_t parentIn(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const char* end = strrchr(buf, ')');
    char state = 0;
    long ppid = -1;
    if (end == nullptr || sscanf(end + 1, " %c %ld", &state, &ppid) != 2) return -1;
    return (pid_t)ppid;
}

// True when the process at the other end runs as our user and is a child of
// vek; *pid and *uid say who it is either way.
bool fromThisVek(int fd, long vek, long* pid, uid_t* uid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    *pid = 0;
    *uid = (uid_t)-1;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *pid = cred.pid;
    *uid = cred.uid;
    return cred.uid == geteuid() && cred.pid > 1 && cred.pid != getpid() && parentIn(cred.pid) == (pid_t)vek;
}

} // namespace

long parentOf(long pid) { return (long)parentIn((pid_t)pid); }

Channel listenFor(long vek, long id, std::string* why) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    struct sockaddr_un a;
    socklen_t len = nameOf(vek, id, &a);
    if (bind(fd, (struct sockaddr*)&a, len) != 0 || listen(fd, 16) != 0) {
        *why = strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

Channel acceptFrom(Channel listener, long vek, long* pid, std::string* refused) {
    refused->clear();
    int fd = accept4((int)listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return -1;
    uid_t uid = 0;
    if (fromThisVek(fd, vek, pid, &uid)) return fd;
    char line[160];
    snprintf(line, sizeof line, "pid %ld (uid %ld), which is no instance of this vek", (long)*pid, (long)uid);
    *refused = line;
    ::close(fd);
    return -1;
}

Channel claim(long vek, long id, long* oldPid) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A connect to a listener whose queue is full waits: not for ever.
    struct timeval bound = {claimWaitMillis / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    struct sockaddr_un a;
    socklen_t len = nameOf(vek, id, &a);
    uid_t uid = 0;
    if (connect(fd, (struct sockaddr*)&a, len) != 0 || !fromThisVek(fd, vek, oldPid, &uid)) {
        ::close(fd);
        return -1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    std::string message;
    if (poll(&p, 1, claimWaitMillis) != 1 || receive(fd, &message) != 1 || message != "claimed") {
        ::close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
}

bool send(Channel c, const std::string& message) {
    return ::send((int)c, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)message.size();
}

int receive(Channel c, std::string* message) {
    char buf[256];
    ssize_t n;
    do {
        n = recv((int)c, buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        message->assign(buf, (size_t)n);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
}

void close(Channel* c) {
    if (*c != none) ::close((int)*c);
    *c = none;
}

} // namespace handover
