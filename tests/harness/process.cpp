// One started program: its output read by two threads, its end awaited.
#include "harness.h"
#include "internal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace e2e {

// The kill comes first because it waits for the exit and drains the pipes, which needs the readers
// still running.
Process::~Process() {
    kill();
    stopReaders();
}

// Takes over both descriptors, which stopReaders closes. Each thread fills its own buffer until
// end of file, a read error or stop_.
void Process::startReaders(int outFd, int errFd) {
    outFd_ = outFd;
    errFd_ = errFd;
    auto reader = [this](int fd, std::string* buf) {
        char chunk[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms bound lets a thread notice stop_ while the program is silent; without it
            // the join in stopReaders could hang.
            int r = poll(&p, 1, 50);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            // Held from the read until the bytes are in the buffer, so drainPipes cannot find a
            // pipe empty while a chunk is still on its way. The order is readMu_, then mu_.
            std::lock_guard<std::mutex> busy(readMu_);
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            {
                std::lock_guard<std::mutex> g(mu_);
                buf->append(chunk, (size_t)n);
            }
            cv_.notify_all();
        }
    };
    outReader_ = std::thread(reader, outFd, &out_);
    errReader_ = std::thread(reader, errFd, &err_);
}

void Process::stopReaders() {
    stop_ = true;
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    // Closed only after the joins: a reader still polling could otherwise meet a reused descriptor
    // number.
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    outFd_ = errFd_ = -1;
}

bool Process::reapNow() {
    if (reaped_) return true;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // An exit code is kept as it is; death by SIGKILL (9) gives kSignalled - 9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : kSignalled - WTERMSIG(st);
    } else if (r < 0) {
        reaped_ = true;
    }
    return reaped_;
}

void Process::drainPipes() {
    // Whatever was written before now sits in the pipes or in the buffers
    // already; wait until the readers have taken it. (Instances may hold the
    // pipes open and write on, so end of file cannot be awaited.)
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        int pendingOut = 0, pendingErr = 0;
        {
            std::lock_guard<std::mutex> busy(readMu_);
            if (outFd_ >= 0) ioctl(outFd_, FIONREAD, &pendingOut);
            if (errFd_ >= 0) ioctl(errFd_, FIONREAD, &pendingErr);
        }
        if (pendingOut == 0 && pendingErr == 0) return;
        sleepMs(2);
    }
}

// The exit is checked before the deadline, so a bound of 0 still looks once, which running()
// relies on. Draining before the return puts output written before the exit into the buffers,
// within drainPipes' own bound.
int Process::waitExit(int timeoutMs) {
    auto deadline = deadlineAfter(timeoutMs);
    while (!reapNow()) {
        if (Clock::now() > deadline) return kStillRunning;
        sleepMs(5);
    }
    drainPipes();
    return status_;
}

bool Process::running() { return waitExit(0) == kStillRunning; }

bool Process::waitCond(Stream s, int timeoutMs, const std::string& text, bool wholeLine) {
    auto deadline = deadlineAfter(timeoutMs);
    auto holds = [&](const std::string& buf) {
        if (!wholeLine) return buf.find(text) != std::string::npos;
        // A whole line: the last piece counts only once its line end has arrived.
        std::vector<std::string> lines = splitLines(buf);
        // From "ready\nlist" only "ready" counts, since "list" may still grow into "listening".
        if (!buf.empty() && buf.back() != '\n' && !lines.empty()) lines.pop_back();
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    };
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        // Checked before the first wait, as the text may be there already. mu_ is held from the
        // check into the wait, so an append in between cannot be missed.
        if ((s != Stream::Err && holds(out_)) || (s != Stream::Out && holds(err_))) return true;
        if (cv_.wait_until(g, deadline) == std::cv_status::timeout) {
            return (s != Stream::Err && holds(out_)) || (s != Stream::Out && holds(err_));
        }
    }
}

bool Process::waitFor(const std::string& text, Stream s, int timeoutMs) {
    return waitCond(s, timeoutMs, text, false);
}
bool Process::waitOutLine(const std::string& line, int timeoutMs) {
    return waitCond(Stream::Out, timeoutMs, line, true);
}
bool Process::waitErrLine(const std::string& line, int timeoutMs) {
    return waitCond(Stream::Err, timeoutMs, line, true);
}

// When s is neither Out nor Err, the matches of both streams are added together. Counting comes
// before the deadline check, so even a bound of 0 counts once.
bool Process::waitLines(Stream s, const std::string& prefix, int n, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeoutMs < 0 ? defaultTimeoutMs() : timeoutMs);
    for (;;) {
        int have = 0;
        if (s != Stream::Err) have += countLinesStartingWith(outLines(), prefix);
        if (s != Stream::Out) have += countLinesStartingWith(errLines(), prefix);
        if (have >= n) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Process::out() {
    drainPipes();
    std::lock_guard<std::mutex> g(mu_);
    return out_;
}
std::string Process::err() {
    drainPipes();
    std::lock_guard<std::mutex> g(mu_);
    return err_;
}

void Process::signal(int signo) {
    // An ended child keeps its pid until it is reaped; afterwards the number may belong to another
    // process, so nothing is sent.
    if (pid_ > 1 && !reapNow()) ::kill(pid_, signo);
}

void Process::kill() {
    // A pid of 0 or -1 would send SIGKILL to our own process group or to every process we may
    // signal.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    waitExit(5000);
}

RunOptions withArgs(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    return o;
}
} // namespace e2e
