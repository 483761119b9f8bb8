// vek-exec's notify socket on Linux (see exec_notify.h).
#include "child/exec_notify.h"

#include "child/exec_options.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int openNotifySocket(std::string* value) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(EXIT_SYSTEM, "cannot create the notify socket: %s", strerror(errno));
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    char name[96];
    snprintf(name, sizeof name, "vek-exec/%ld/%ld", (long)getpid(), t.tv_nsec);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // Abstract name: no path in the home tree, whatever its length.
    memcpy(a.sun_path + 1, name, strlen(name));
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
    if (bind(fd, (struct sockaddr*)&a, len) != 0)
        fail(EXIT_SYSTEM, "cannot bind the notify socket: %s", strerror(errno));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    *value = std::string("@") + name;
    return fd;
}

// Takes the datagrams that arrived; true when one of them said READY=1 and
// came from the server or one of its processes.
bool readNotifications(int fd, long server) {
    bool ready = false;
    for (;;) {
        char buf[4096];
        char control[CMSG_SPACE(sizeof(struct ucred))];
        struct iovec iov = {buf, sizeof buf - 1};
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) break;
        buf[n] = 0;
        pid_t sender = 0;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                struct ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                sender = cred.pid;
            }
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int count = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
                for (int i = 0; i < count; ++i) {
                    int passed;
                    memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                    close(passed);
                }
            }
        }
        // Anyone on this host can reach an abstract socket; only the server's
        // own process group counts.
        if (sender <= 0 || (sender != server && getpgid(sender) != server)) continue;
        std::string text = std::string("\n") + buf;
        if (text.find("\nREADY=1") != std::string::npos) ready = true;
    }
    return ready;
}

