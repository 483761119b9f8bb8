// Clients of 127.0.0.1; the ports themselves are chosen in ports.cpp.
#include "harness.h"
#include "internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace e2e {

Client::~Client() { close(); }

// Setting fd_ to -1 lets a second call, such as the destructor's after an explicit close, do
// nothing.
void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Drops a connection held before, then connects without blocking so that poll can bound the wait;
// the kernel's own limit may be far longer.
ConnectResult Client::connect(int port, int timeoutMs) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return ConnectResult::Error;
    int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    int r = ::connect(fd_, (sockaddr*)&a, sizeof a);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        auto deadline = deadlineAfter(timeoutMs);
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, left < 0 ? 0 : left) <= 0) {
            close();
            return ConnectResult::TimedOut;
        }
        // POLLOUT also comes when the attempt failed, so SO_ERROR tells the outcome: 0 when
        // connected, ECONNREFUSED when the port refused.
        socklen_t len = sizeof err;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
        close();
        return err == ECONNREFUSED ? ConnectResult::Refused : ConnectResult::Error;
    }
    // With its first flags back, the socket blocks again in later sends and receives.
    fcntl(fd_, F_SETFL, flags);
    return ConnectResult::Connected;
}

PortHolder::PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (fd_ < 0 || bind(fd_, (sockaddr*)&a, sizeof a) != 0 || listen(fd_, 16) != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
}

PortHolder::~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
}

// The deadline is set before connecting, so time spent there shortens the wait for the answer.
// Once it passes, the bytes read so far are dropped and an empty result comes back.
HttpResult httpGet(int port, const std::string& path, int timeoutMs) {
    HttpResult res;
    auto deadline = deadlineAfter(timeoutMs);
    Client c;
    if (c.connect(port, timeoutMs) != ConnectResult::Connected) return res;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // With MSG_NOSIGNAL a peer that has gone makes send fail; SIGPIPE would end the test program.
    if (send(c.fd(), req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) return res;
    char chunk[4096];
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return HttpResult{};
        pollfd p{c.fd(), POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return HttpResult{};
        ssize_t n = recv(c.fd(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // The request is HTTP/1.0 without keep-alive, so the server's close marks the end of the
        // answer.
        if (n <= 0) break;
        res.raw.append(chunk, (size_t)n);
    }
    int status = 0;
    // "HTTP/1.1 404 Not Found" gives 404; starred fields are not counted, hence the 1.
    if (sscanf(res.raw.c_str(), "HTTP/%*d.%*d %d", &status) == 1) res.status = status;
    size_t hdrEnd = res.raw.find("\r\n\r\n");
    if (hdrEnd != std::string::npos) res.body = res.raw.substr(hdrEnd + 4);
    return res;
}
} // namespace e2e
