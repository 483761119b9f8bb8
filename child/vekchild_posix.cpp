// The child library on Linux: the hand-off pipe is an inherited descriptor,
// the record names the listening socket's own descriptor number, and a
// recycle request is the SIGHUP that vek passes on.
#include "vekchild_system.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vekchild {

namespace {

int socketOption(int fd, int option, int* value) {
    socklen_t len = sizeof *value;
    return getsockopt(fd, SOL_SOCKET, option, value, &len);
}

// The record names the descriptor that this process inherited at the same
// number; make sure it really is the listening TCP socket the record describes.
int checkListener(const char* envName, int fd, const VekHandoffInfo* info,
                  VekHandoffInfo* out) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        setMessage(out, "the record from %s names descriptor %d, which is not open", envName,
                   fd);
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        setMessage(out, "the record from %s names descriptor %d, which is not a socket",
                   envName, fd);
        return -1;
    }
    int domain = 0, type = 0, protocol = 0, accepting = 0;
    if (socketOption(fd, SO_DOMAIN, &domain) != 0 || socketOption(fd, SO_TYPE, &type) != 0 ||
        socketOption(fd, SO_PROTOCOL, &protocol) != 0 ||
        socketOption(fd, SO_ACCEPTCONN, &accepting) != 0) {
        setMessage(out, "descriptor %d from %s cannot be inspected: %s", fd, envName,
                   strerror(errno));
        return -1;
    }
    // Windows numbers in the record: AF_INET 2, AF_INET6 23, SOCK_STREAM 1, IPPROTO_TCP 6.
    int recordDomain = info->family == 2 ? AF_INET : info->family == 23 ? AF_INET6 : -1;
    if (info->type != 1 || info->protocol != 6 || recordDomain < 0) {
        setMessage(out, "the record from %s describes family %d type %d protocol %d, not TCP",
                   envName, info->family, info->type, info->protocol);
        return -1;
    }
    if (domain != recordDomain || type != SOCK_STREAM || protocol != IPPROTO_TCP) {
        setMessage(out, "descriptor %d from %s is not the TCP socket its record describes", fd,
                   envName);
        return -1;
    }
    if (!accepting) {
        setMessage(out, "descriptor %d from %s is not listening", fd, envName);
        return -1;
    }
    return 0;
}

// A descriptor this process keeps for itself: its own children inherit none of it.
bool keepFromChildren(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

volatile sig_atomic_t hangupsSeen = 0;
void countHangup(int) { hangupsSeen = hangupsSeen + 1; }

} // namespace

long readPipe(PipeEnd fd, unsigned char* buf, long count, long waitMillis, bool* eof,
              ReadError* error) {
    long got = 0;
    *eof = false;
    *error = 0;
    struct timespec now, deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += waitMillis / 1000;
    deadline.tv_nsec += (waitMillis % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (got < count) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (long)(deadline.tv_sec - now.tv_sec) * 1000 +
                    (deadline.tv_nsec - now.tv_nsec) / 1000000L;
        if (left < 0) left = 0;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, (int)left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            *error = errno;
            return got > 0 ? got : -1;
        }
        if (rc == 0) break;
        ssize_t n = read(fd, buf + got, (size_t)(count - got));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = errno;
            return got > 0 ? got : -1;
        }
        if (n == 0) {
            *eof = true;
            break;
        }
        got += (long)n;
    }
    return got;
}

bool openHandedPipe(const char* envName, unsigned long long handleValue, PipeEnd* pipe,
                    VekHandoffInfo* info) {
    int pipeFd = (int)handleValue;
    struct stat st;
    if (fstat(pipeFd, &st) != 0) {
        info->bytesRead = 0;
        setMessage(info, "%s names descriptor %d, which is not open", envName, pipeFd);
        return false;
    }
    // A stale value from vek's own environment may name anything; never read
    // (or close) a standard descriptor or something that is no pipe.
    if (pipeFd <= 2 || !S_ISFIFO(st.st_mode)) {
        info->bytesRead = 0;
        setMessage(info, "%s names descriptor %d, which is not an inherited pipe", envName,
                   pipeFd);
        return false;
    }
    keepFromChildren(pipeFd);
    *pipe = pipeFd;
    return true;
}

void closePipe(PipeEnd pipe) { close(pipe); }

void describeReadError(ReadError error, char* text, size_t size) {
    snprintf(text, size, "%s", strerror(error));
}

int socketFromRecord(const char* envName, const unsigned char* record, PipeEnd pipe,
                     vek_socket* listener, VekHandoffInfo* info) {
    (void)record;
    if (info->reserved > (unsigned long)INT_MAX) {
        setMessage(info, "the record from %s names descriptor %lu, which cannot exist", envName,
                   info->reserved);
        return -1;
    }
    int fd = (int)info->reserved;
    if (fd == pipe) {
        setMessage(info, "the record from %s names its own pipe as the socket", envName);
        return -1;
    }
    if (checkListener(envName, fd, info, info) != 0) return -1;
    if (!keepFromChildren(fd)) {
        setMessage(info, "descriptor %d from %s cannot be made close-on-exec: %s", fd, envName,
                   strerror(errno));
        return -1;
    }
    *listener = fd;
    return 0;
}

void keepOrigFromChildren(const char* origName) {
    const char* text = getenv(origName);
    unsigned long long value = 0;
    if (text == NULL || !parseHandleText(text, &value)) return;
    struct stat st;
    // Only a socket: a stale value may name a descriptor this process uses otherwise.
    if (fstat((int)value, &st) == 0 && S_ISSOCK(st.st_mode)) keepFromChildren((int)value);
}

} // namespace vekchild

extern "C" int vekWaitRecycleRequest(long timeoutMillis) {
    using vekchild::hangupsSeen;
    // vek passes the SIGHUP it gets on to every instance.
    static bool watching = false;
    static sig_atomic_t taken = 0;
    if (!watching) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = vekchild::countHangup;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGHUP, &action, NULL) != 0) return -1;
        // vek starts its instances with SIGHUP blocked, so that one that came
        // before this handler waits as pending: it is counted now.
        sigset_t hangup;
        sigemptyset(&hangup);
        sigaddset(&hangup, SIGHUP);
        pthread_sigmask(SIG_UNBLOCK, &hangup, NULL);
        watching = true;
    }
    for (long waited = 0; hangupsSeen == taken; waited += 10) {
        if (timeoutMillis >= 0 && waited >= timeoutMillis) return 0;
        struct timespec slice = {0, 10 * 1000000L};
        nanosleep(&slice, NULL);
    }
    taken = taken + 1;
    return 1;
}
