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

// The kill comes first because its wait drains the pipes through readers that must still be
// running; only then are they joined and their descriptors closed.
Process::~Process() {
    kill();
    stopReaders();
}

// Callers hold mu_. lineStart marks the first byte after the last complete line, so a line split
// over several chunks, even between its '\r' and '\n', is put together here: "ab\r\ncd" adds the
// line "ab" and leaves "cd" waiting from offset 4. The running total in read is what drainPipes
// waits on.
void Process::Captured::append(const char* bytes, size_t n) {
    text.append(bytes, n);
    read += n;
    for (size_t nl; (nl = text.find('\n', lineStart)) != std::string::npos; lineStart = nl + 1) {
        size_t end = nl;
        if (end > lineStart && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(lineStart, end - lineStart));
    }
}

std::vector<std::string> Process::Captured::allLines() const {
    std::vector<std::string> all = lines;
    if (lineStart < text.size()) all.push_back(text.substr(lineStart));
    return all;
}

// Each prefix keeps how many lines were looked at and how many matched, so a repeated call looks
// only at lines added since.
int Process::Captured::count(const std::string& prefix) {
    auto& seen = counted[prefix];
    for (; seen.first < lines.size(); ++seen.first)
        if (lines[seen.first].compare(0, prefix.size(), prefix) == 0) ++seen.second;
    // The unfinished piece goes into this copy and not into the kept count, or it would be counted
    // again once its line end arrives.
    int n = seen.second;
    // The piece whose line end has not come yet counts as a line, as in splitLines.
    if (lineStart < text.size() && text.compare(lineStart, prefix.size(), prefix) == 0) ++n;
    return n;
}

void Process::startReaders(int outFd, int errFd) {
    outFd_ = outFd;
    errFd_ = errFd;
    auto reader = [this](int fd, Captured* buf) {
        char chunk[65536];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // The short bound lets the thread notice stop_ while the pipe stays silent.
            int r = poll(&p, 1, 50);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            // Held from before the read until the bytes are appended, so that drainPipes cannot
            // look while bytes have left the pipe but are not yet in the buffer.
            std::lock_guard<std::mutex> busy(readMu_);
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of file or a lasting error ends this reader; the other one goes on.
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

// Joining before closing keeps a reader from using a descriptor number that has been closed and
// perhaps given out again. A second call does nothing, since the threads are no longer joinable
// and the descriptors are -1.
void Process::stopReaders() {
    stop_ = true;
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    outFd_ = errFd_ = -1;
}

// Collects the exit status at most once: after that the system may give the pid to another
// process, so reaped_ guards later uses of it.
bool Process::reapNow() {
    if (reaped_) return true;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // An exit with code 3 gives 3, an end by signal 9 gives kSignalled - 9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : kSignalled - WTERMSIG(st);
    } else if (r < 0) {
        // A failed waitpid also counts as ended, and status_ keeps the value it had.
        reaped_ = true;
    }
    return reaped_;
}

void Process::drainPipes() {
    // Whatever was written before now sits in the pipes or in the buffers
    // already: wait until the readers have taken the bytes that sit in the
    // pipes now. (Instances may hold the pipes open and write on, so end of
    // file cannot be awaited, and a pipe that a crash loop keeps filling is
    // never empty.)
    unsigned long long wantOut, wantErr;
    {
        // Locked in the same order as in the readers, readMu_ before mu_; the reverse order could
        // deadlock.
        std::lock_guard<std::mutex> busy(readMu_);
        int pendingOut = 0, pendingErr = 0;
        if (outFd_ >= 0) ioctl(outFd_, FIONREAD, &pendingOut);
        if (errFd_ >= 0) ioctl(errFd_, FIONREAD, &pendingErr);
        std::lock_guard<std::mutex> g(mu_);
        // With 100 bytes taken and 20 in the pipe, the wait is for a total of 120, whatever is
        // written later.
        wantOut = out_.read + (unsigned long long)pendingOut;
        wantErr = err_.read + (unsigned long long)pendingErr;
    }
    std::unique_lock<std::mutex> g(mu_);
    // The wait gives up after two seconds, so a caller may then see less than the full output.
    cv_.wait_for(g, std::chrono::seconds(2), [&] {
        return (out_.read >= wantOut || outFd_ < 0) && (err_.read >= wantErr || errFd_ < 0);
    });
}

// The process is checked before the deadline, so even a timeout of 0 gets one look. Once it has
// ended, the pipes are drained before its status is returned.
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
    // Only what arrived since the last look is searched again.
    size_t outLine = 0, errLine = 0, outAt = 0, errAt = 0;
    auto holds = [&](Captured& buf, size_t& line, size_t& at) {
        if (!wholeLine) {
            // A match may straddle the end of what was searched before.
            size_t from = at >= text.size() ? at - text.size() + 1 : 0;
            at = buf.text.size();
            return buf.text.find(text, from) != std::string::npos;
        }
        // A whole line: the last piece counts only once its line end has arrived.
        for (; line < buf.lines.size(); ++line)
            if (buf.lines[line] == text) return true;
        return false;
    };
    auto met = [&] {
        return (s != Stream::Err && holds(out_, outLine, outAt)) || (s != Stream::Out && holds(err_, errLine, errAt));
    };
    std::unique_lock<std::mutex> g(mu_);
    // mu_ stays held between the look and the wait, so no append can slip in between and have its
    // wake-up missed.
    for (;;) {
        if (met()) return true;
        if (cv_.wait_until(g, deadline) == std::cv_status::timeout) return met();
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

int Process::countLocked(Stream s, const std::string& prefix) {
    int n = 0;
    if (s != Stream::Err) n += out_.count(prefix);
    if (s != Stream::Out) n += err_.count(prefix);
    return n;
}

int Process::countLines(Stream s, const std::string& prefix) {
    drainPipes();
    std::lock_guard<std::mutex> g(mu_);
    return countLocked(s, prefix);
}

// Nothing is drained first: each append wakes this loop to count again, and an unfinished line
// counts too.
bool Process::waitLines(Stream s, const std::string& prefix, int n, int timeoutMs) {
    auto deadline = deadlineAfter(timeoutMs);
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        if (countLocked(s, prefix) >= n) return true;
        if (cv_.wait_until(g, deadline) == std::cv_status::timeout) return countLocked(s, prefix) >= n;
    }
}

int Process::waitCycles(Stream s, const std::string& prefix, int most) {
    auto deadline = Clock::now() + std::chrono::milliseconds(cycleBoundMs());
    for (;;) {
        // Looked at in slices: the process's end wakes no one.
        bool ended = !running();
        // Locked only after running(), which may take mu_ itself through drainPipes. When that
        // call found the process ended, its output has been drained before this count.
        std::unique_lock<std::mutex> g(mu_);
        int n = countLocked(s, prefix);
        if (n >= most || ended || Clock::now() >= deadline) return n;
        cv_.wait_for(g, std::chrono::milliseconds(100));
    }
}

std::string Process::out() {
    drainPipes();
    std::lock_guard<std::mutex> g(mu_);
    return out_.text;
}
std::string Process::err() {
    drainPipes();
    std::lock_guard<std::mutex> g(mu_);
    return err_.text;
}
std::vector<std::string> Process::outLines() {
    drainPipes();
    std::lock_guard<std::mutex> g(mu_);
    return out_.allLines();
}
std::vector<std::string> Process::errLines() {
    drainPipes();
    std::lock_guard<std::mutex> g(mu_);
    return err_.allLines();
}

void Process::signal(int signo) {
    // A pid of 0 or -1 would address a whole group or nearly every process, and a reaped one may
    // belong to a stranger by now.
    if (pid_ > 1 && !reapNow()) ::kill(pid_, signo);
}

void Process::kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    // SIGKILL takes effect only after the call returns, so this waits to reap the process and
    // collect its last output.
    waitExit(5000);
}

bool wineRefusedAProcess(Process& vek) {
    return isWine() && !vek.running() && vek.out().find("createprocess failed 1359") != std::string::npos;
}

RunOptions withArgs(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    return o;
}
} // namespace e2e
