#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace e2e {

namespace {

std::string envOr(const char* name, const std::string& dflt = "") {
    const char* v = getenv(name);
    return v ? std::string(v) : dflt;
}

Clock::time_point deadlineAfter(int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = defaultTimeoutMs();
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string findOnPath(const std::string& name) {
    std::string path = envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

bool startsWithPath(const std::string& path, const std::string& prefix) {
    return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::string procCwd(pid_t pid) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    return ec ? std::string() : p.string();
}

// Runs a helper command to its end (bounded); used for cp and wineserver.
int runQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             int timeoutMs) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extraEnv) replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced) envStore.push_back(kv);
    }
    for (const auto& x : extraEnv) envStore.push_back(x);
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& x : envStore) ev.push_back(const_cast<char*>(x.c_str()));
    ev.push_back(nullptr);
    std::string prog = argv[0].find('/') == std::string::npos ? findOnPath(argv[0]) : argv[0];
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execve(prog.c_str(), av.data(), ev.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        sleepMs(10);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

// ---- The build under test ---------------------------------------------------------

bool isWine() { return envOr("VEK_TARGET") == "wine"; }
std::string vekBinary() { return envOr("VEK_BIN"); }
std::string vekFpBinary() { return isWine() ? std::string() : envOr("VEK_FP_BIN"); }
std::string childBinary() { return envOr("VEK_CHILD"); }
std::string execBinary() { return envOr("VEK_EXEC"); }
std::string serversDir() { return envOr("VEK_SERVERS_DIR"); }

bool sanitized() {
    const char* v = getenv("VEK_SANITIZED");
    return v != nullptr && *v != 0;
}

int scaled(int ms) { return isWine() ? ms * 3 : ms; }
int defaultTimeoutMs() { return scaled(10000); }

int expectedStatus(int code) { return code & 0xff; }

// ---- Text helpers -------------------------------------------------------------------

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

int countLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(scaled(ms))); }

std::vector<std::string> linesBefore(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.compare(0, prefix.size(), prefix) == 0) break;
        out.push_back(l);
    }
    return out;
}

std::string maskTime(const std::string& text) {
    std::string out = text;
    auto digit = [&](size_t i) { return i < out.size() && out[i] >= '0' && out[i] <= '9'; };
    for (size_t i = 0; i < out.size(); ++i) {
        if (i != 0 && out[i - 1] != '\n') continue;
        if (!(digit(i) && digit(i + 1) && i + 2 < out.size() && out[i + 2] == ':' && digit(i + 3) &&
              digit(i + 4) && i + 5 < out.size() && out[i + 5] == ':' && digit(i + 6) && digit(i + 7)))
            continue;
        int h = (out[i] - '0') * 10 + (out[i + 1] - '0');
        int m = (out[i + 3] - '0') * 10 + (out[i + 4] - '0');
        int s = (out[i + 6] - '0') * 10 + (out[i + 7] - '0');
        if (h > 23 || m > 59 || s > 59) continue;
        out.replace(i, 8, "HH:MM:SS");
    }
    return out;
}

std::string exitLogLine(const std::string& message, int code) {
    return "HH:MM:SS " + message + ".  ExitStatus: " + std::to_string(code);
}

std::string hostPath(const std::string& path) {
    if (!isWine()) return path;
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    if (!path.empty() && path[0] == '/') p = "Z:" + p;
    return p;
}

// ---- Processes ----------------------------------------------------------------------

Process::~Process() {
    kill();
    stopReaders();
}

void Process::startReaders(int outFd, int errFd) {
    outFd_ = outFd;
    errFd_ = errFd;
    auto reader = [this](int fd, std::string* buf) {
        char chunk[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 50);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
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
        if (!buf.empty() && buf.back() != '\n' && !lines.empty()) lines.pop_back();
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    };
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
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
    if (pid_ > 1 && !reapNow()) ::kill(pid_, signo);
}

void Process::kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    waitExit(5000);
}

RunOptions withArgs(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    return o;
}

// ---- Network helpers ------------------------------------------------------------------

namespace {
// True when nothing is bound to the loopback port now.
bool canBind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = bind(fd, (sockaddr*)&a, sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The lowest port the kernel gives outgoing connections.
int firstEphemeralPort() {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return f >> low ? low : 32768;
}
} // namespace

int freePort() {
    // Below the ports the kernel hands to outgoing connections: the clients
    // of other tests would otherwise take one between this choice and vek's
    // bind. Each choice is held by a lock on a file of its own until this
    // test program ends, so that tests running side by side, in any build
    // tree, never choose the same port.
    static std::mutex guard;
    std::lock_guard<std::mutex> hold(guard);
    const int first = 10000, last = firstEphemeralPort() - 1;
    std::string dir = envOr("TMPDIR", "/tmp") + "/vek-test-ports";
    mkdir(dir.c_str(), 01777);
    chmod(dir.c_str(), 01777);
    if (last - first >= 1000) {
        int span = last - first + 1;
        int at = (int)((getpid() * 7919L + Clock::now().time_since_epoch().count()) % span);
        if (at < 0) at += span;
        for (int tries = 0; tries < span; ++tries, at = (at + 1) % span) {
            int port = first + at;
            std::string file = dir + "/" + std::to_string(port);
            int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !canBind(port)) {
                ::close(fd);
                continue;
            }
            return port; // fd stays open: the lock lasts as long as the program
        }
    }
    // No such range on this machine: any port the kernel finds free.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

namespace {
// Local addresses in LISTEN state on `port`, from one /proc/net table.
void listenersFrom(const char* table, int port, bool v6, std::vector<std::string>* out) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line); // header
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st;
        if (!(ls >> sl >> local >> remote >> st)) continue;
        if (st != "0A") continue;
        size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        if ((int)strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        std::string hex = local.substr(0, colon);
        if (!v6) {
            uint32_t v = (uint32_t)strtoul(hex.c_str(), nullptr, 16);
            in_addr a;
            a.s_addr = v; // the table shows the address as the kernel stores it
            out->push_back(inet_ntoa(a));
        } else {
            out->push_back("[" + hex + "]");
        }
    }
}
} // namespace

std::vector<std::string> listeningAddresses(int port) {
    std::vector<std::string> out;
    listenersFrom("/proc/net/tcp", port, false, &out);
    listenersFrom("/proc/net/tcp6", port, true, &out);
    return out;
}

bool isListening(int port) { return !listeningAddresses(port).empty(); }

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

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
        socklen_t len = sizeof err;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
        close();
        return err == ECONNREFUSED ? ConnectResult::Refused : ConnectResult::Error;
    }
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

HttpResult httpGet(int port, const std::string& path, int timeoutMs) {
    HttpResult res;
    auto deadline = deadlineAfter(timeoutMs);
    Client c;
    if (c.connect(port, timeoutMs) != ConnectResult::Connected) return res;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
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
        if (n <= 0) break;
        res.raw.append(chunk, (size_t)n);
    }
    int status = 0;
    if (sscanf(res.raw.c_str(), "HTTP/%*d.%*d %d", &status) == 1) res.status = status;
    size_t hdrEnd = res.raw.find("\r\n\r\n");
    if (hdrEnd != std::string::npos) res.body = res.raw.substr(hdrEnd + 4);
    return res;
}

// ---- Native processes -----------------------------------------------------------------

int fdCount(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

std::string procText(long pid, const char* name) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, (size_t)n);
    }
    close(fd);
    return text;
}

std::optional<ProcInfo> procInfo(pid_t pid) {
    std::string stat = procText(pid, "stat");
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    ProcInfo info{pid, 0, 0, 0, 0};
    long ppid, pgrp, session;
    if (!(rest >> info.state >> ppid >> pgrp >> session)) return std::nullopt;
    info.ppid = (pid_t)ppid;
    info.pgrp = (pid_t)pgrp;
    info.session = (pid_t)session;
    return info;
}

std::vector<ProcInfo> scanProcesses() {
    std::vector<ProcInfo> all;
    DIR* d = opendir("/proc");
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        if (auto info = procInfo((pid_t)pid)) all.push_back(*info);
    }
    closedir(d);
    return all;
}

std::vector<pid_t> processesWithArgument(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& info : scanProcesses()) {
        if (info.state == 'Z' || info.state == 'X') continue;
        if (procText(info.pid, "cmdline").find(text) != std::string::npos) found.push_back(info.pid);
    }
    return found;
}

bool pidAlive(pid_t pid) {
    auto info = procInfo(pid);
    return info && info->state != 'Z' && info->state != 'X';
}

// ---- The fixture ------------------------------------------------------------------------

void VekTest::SetUp() {
    std::string tmp = envOr("TMPDIR", "/tmp");
    std::string templ = tmp + "/vek-e2e.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
    // The supervisor and the child see the directory as the kernel resolves it.
    root_ = fs::canonical(buf.data()).string();
    home_ = root_ + "/home";
    ASSERT_TRUE(fs::create_directory(home_));
    ASSERT_FALSE(vekBinary().empty()) << "VEK_BIN is not set";
    if (isWine()) {
        ASSERT_FALSE(envOr("VEK_WINE_TEMPLATE").empty()) << "VEK_WINE_TEMPLATE is not set";
    }
}

namespace {

// Files of a prefix that Wine rewrites in place (the registry, which the
// wineserver saves into the same inode). Everything else it only reads, or
// replaces by a new entry in a directory of the copy's own.
bool writtenInPlace(const fs::path& rel) {
    return rel.parent_path().empty() && rel.extension() == ".reg";
}

// Makes `to` a private prefix from the template: its own directories and
// registry files, and hard links to the read-only bulk (a copy where the two
// lie on different file systems). A test that writes into a linked file would
// change the template; the run checks the template after the last test.
std::string clonePrefix(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directory(to, ec);
    if (ec) return to.string() + ": " + ec.message();
    bool link = true;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::path rel = it->path().lexically_relative(from);
        fs::path dst = to / rel;
        if (it->is_symlink(ec)) {
            fs::copy_symlink(it->path(), dst, ec);
        } else if (it->is_directory(ec)) {
            fs::create_directory(dst, ec);
        } else if (writtenInPlace(rel) || !link) {
            fs::copy_file(it->path(), dst, ec);
        } else {
            fs::create_hard_link(it->path(), dst, ec);
            if (ec == std::errc::cross_device_link) {
                link = false;
                ec.clear();
                fs::copy_file(it->path(), dst, ec);
            }
        }
        if (ec) return dst.string() + ": " + ec.message();
    }
    return ec ? from.string() + ": " + ec.message() : std::string();
}

} // namespace

bool VekTest::ensureWinePrefix() {
    if (winePrefix_.empty()) {
        std::string prefix = root_ + "/wine";
        std::string failure = clonePrefix(envOr("VEK_WINE_TEMPLATE"), prefix);
        if (!failure.empty()) {
            ADD_FAILURE() << "could not copy the Wine prefix: " << failure;
            return false;
        }
        winePrefix_ = prefix;
    }
    // A server that stays up until killAll: otherwise it ends with the last
    // program, and the next start in the prefix boots Wine afresh.
    if (!wineServerUp_) {
        if (runQuiet({"wineserver", "-p"}, {"WINEPREFIX=" + winePrefix_}, 30000) != 0)
            ADD_FAILURE() << "could not start the wineserver of " << winePrefix_;
        wineServerUp_ = true;
    }
    return true;
}

void VekTest::TearDown() {
    killAll();
    procs_.clear();
    bool keep = HasFailure() && getenv("VEK_KEEP_HOME");
    if (keep) {
        fprintf(stderr, "[ harness ] kept %s\n", root_.c_str());
        return;
    }
    std::error_code ec;
    if (!root_.empty()) {
        // A test may leave read-only directories behind.
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
}

pid_t VekTest::wineServerPid() const {
    // A wineserver works in a directory named after its prefix's device and
    // inode: ".../server-<dev>-<inode>" in hexadecimal.
    struct stat st;
    if (winePrefix_.empty() || stat(winePrefix_.c_str(), &st) != 0) return -1;
    char name[64];
    snprintf(name, sizeof name, "server-%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    for (const auto& p : scanProcesses()) {
        if (procText(p.pid, "comm").rfind("wineserver", 0) != 0) continue;
        if (fs::path(procCwd(p.pid)).filename() == name) return p.pid;
    }
    return -1;
}

void VekTest::killNativeTree() {
    pid_t self = getpid();
    // Instances may start while we kill (a supervisor replaces an exited one),
    // so our own children go first, and the scan repeats until a pass that
    // follows their end finds nothing more.
    for (int pass = 0; pass < 20; ++pass) {
        bool any = false;
        // Only processes not yet reaped: the pid of a reaped one may already
        // belong to a process of another test running beside this one. What a
        // reaped vek left behind is found by its working directory below.
        std::set<pid_t> roots;
        for (const auto& p : procs_)
            if (p->pid_ > 0 && !p->reaped_) roots.insert(p->pid_);
        std::vector<ProcInfo> all = scanProcesses();
        std::map<pid_t, pid_t> parent;
        for (const auto& pi : all) parent[pi.pid] = pi.ppid;
        std::vector<pid_t> victims;
        for (const auto& pi : all) {
            if (pi.pid == self || roots.count(pi.pid)) continue;
            bool hit = roots.count(pi.session) || roots.count(pi.pgrp);
            for (pid_t a = pi.pid, hops = 0; !hit && a > 1 && hops < 64; ++hops) {
                if (roots.count(a)) hit = true;
                auto it = parent.find(a);
                if (it == parent.end()) break;
                a = it->second;
            }
            // Instances in a session of their own are reparented to init once
            // vek ends; their working directory (the home) still gives them away.
            if (!hit) hit = startsWithPath(procCwd(pi.pid), root_);
            if (hit && pidAlive(pi.pid)) victims.push_back(pi.pid);
        }
        // Our own children are killed and reaped here, so that no instance
        // they start after this scan goes unseen: a stopped one forces one
        // more pass.
        for (const auto& p : procs_)
            if (p->pid_ > 0 && !p->reaped_) {
                ::kill(p->pid_, SIGKILL);
                p->reapNow();
                any = true;
            }
        for (pid_t v : victims) {
            ::kill(v, SIGKILL);
            any = true;
        }
        if (!any) break;
        sleepMs(20);
    }
}

void VekTest::killAll() {
    if (isWine() && !winePrefix_.empty()) {
        // SIGKILL, not the orderly shutdown: nothing of the prefix needs to be
        // saved, and the server dies at once instead of taking half a second.
        // Programs that outlive their server are found below by their working
        // directory, which lies in the prefix or the home.
        runQuiet({"wineserver", "-k9"}, {"WINEPREFIX=" + winePrefix_}, 30000);
        wineServerUp_ = false;
    }
    killNativeTree();
    for (auto& p : procs_) p->kill();
    for (auto& p : procs_) p->stopReaders();
}

void VekTest::writeFile(const std::string& rel, const std::string& bytes) {
    fs::path p = fs::path(home_) / rel;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    ASSERT_TRUE(f.good()) << "could not write " << p;
}

void VekTest::writeSettings(const std::string& bytes) {
    writeFile(".tarv/private/vek/vek.properties", bytes);
}

void VekTest::writeProgArgs(const std::string& bytes) {
    writeFile(".tarv/private/vek/progArgs.config", bytes);
}

std::optional<std::string> VekTest::readFile(const std::string& rel) const {
    std::ifstream f(fs::path(home_) / rel, std::ios::binary);
    if (!f) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool VekTest::exists(const std::string& rel) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(fs::path(home_) / rel, ec));
}

bool VekTest::isDirectory(const std::string& rel) const {
    std::error_code ec;
    return fs::is_directory(fs::path(home_) / rel, ec);
}

bool VekTest::waitForFile(const std::string& rel, int timeoutMs) const {
    auto deadline = deadlineAfter(timeoutMs);
    for (;;) {
        if (exists(rel)) return true;
        if (Clock::now() > deadline) return false;
        sleepMs(10);
    }
}

namespace {
// A program path as progArgs.config names it: quoted if it contains blanks.
std::string quotedProgram(std::string path) {
    if (path.find(' ') != std::string::npos) path = "\"" + path + "\"";
    return path;
}

// A whole progArgs.config: the program and each argument on a line of its own.
std::string commandLines(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program + "\n";
    for (const auto& a : args) text += a + "\n";
    return text;
}
} // namespace

std::string VekTest::childProgram() const { return quotedProgram(hostPath(childBinary())); }

std::string VekTest::childCommand(const std::vector<std::string>& args) const {
    return commandLines(childProgram(), args);
}

std::string VekTest::plainChildCommand(const std::vector<std::string>& args) const {
    std::string plain = envOr("VEK_PLAIN_CHILD");
    if (plain.empty()) return childCommand(args);
    return commandLines(quotedProgram(plain), args);
}

std::optional<std::string> VekTest::exitLog() const { return readFile("logs/vekExit.log"); }

std::optional<std::string> VekTest::maskedExitLog() const {
    auto log = exitLog();
    if (!log) return std::nullopt;
    return maskTime(*log);
}

std::optional<std::string> VekTest::pidFile() const { return readFile(".tarv/private/vek/vek.pid"); }

std::string VekTest::takeReport(int id) {
    std::string rel = "reports/" + std::to_string(id) + ".txt";
    auto r = readReport(rel);
    if (!r) return "";
    std::filesystem::remove(home() + "/" + rel);
    return (*r)["pid"];
}

void VekTest::writeStateByte(long offset, int value) {
    std::string path = home() + "/.tarv/private/state";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << path;
    unsigned char b = (unsigned char)value;
    EXPECT_EQ(pwrite(fd, &b, 1, offset), 1);
    close(fd);
}

std::optional<Report> VekTest::readReport(const std::string& rel, int timeoutMs) {
    if (!waitForFile(rel, timeoutMs)) return std::nullopt;
    auto text = readFile(rel);
    if (!text) return std::nullopt;
    Report r;
    for (const auto& line : splitLines(*text)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

Process& VekTest::start(const RunOptions& opts) {
    std::string program = opts.program;
    if (program.empty()) program = opts.failpoints.empty() ? vekBinary() : vekFpBinary();

    std::vector<std::string> argv;
    std::string exe;
    // Without its own prefix Wine would fall back to the user's.
    bool runnable = !isWine() || ensureWinePrefix();
    if (isWine()) {
        exe = findOnPath("wine");
        argv = {"wine", program};
    } else {
        exe = program;
        argv = {program};
    }
    for (const auto& a : opts.args) argv.push_back(a);

    // The environment: ours, less what would leak into the supervisor or its
    // instances from the test run, plus what the test asks for.
    std::vector<std::string> drop = {"HTTP_HANDLE", "SSL_HANDLE", "ORIG_HTTP_HANDLE", "ORIG_SSL_HANDLE",
                                     "VEK_FAILPOINTS", "NOTIFY_SOCKET"};
    for (const auto& u : opts.unsetEnv) drop.push_back(u);
    std::vector<std::pair<std::string, std::string>> add;
    if (isWine()) {
        add = {{"WINEPREFIX", winePrefix_}, {"WINEDEBUG", "-all"}, {"LC_ALL", "C.UTF-8"},
               {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    }
    if (!opts.failpoints.empty()) add.push_back({"VEK_FAILPOINTS", opts.failpoints});
    for (const auto& e : opts.env) add.push_back(e);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        bool skip = std::find(drop.begin(), drop.end(), name) != drop.end();
        for (const auto& a : add) skip = skip || a.first == name;
        if (!skip) envStore.push_back(kv);
    }
    for (const auto& a : add) {
        if (std::find(opts.unsetEnv.begin(), opts.unsetEnv.end(), a.first) != opts.unsetEnv.end()) continue;
        envStore.push_back(a.first + "=" + a.second);
    }

    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : envStore) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    std::string cwd = opts.cwd.empty() ? root_ : opts.cwd;

    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        abort();
    }
    pid_t pid = runnable ? fork() : -1;
    if (pid == 0) {
        // A session of its own: no terminal, and one id that marks everything
        // it starts in the same session.
        setsid();
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (null > 2) ::close(null);
        execve(exe.c_str(), av.data(), ev.data());
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    if (pid < 0) {
        p->reaped_ = true;
        if (runnable) ADD_FAILURE() << "fork: " << strerror(errno);
    }
    p->startReaders(outPipe[0], errPipe[0]);
    procs_.push_back(std::move(p));
    return *procs_.back();
}

Process& VekTest::startVek(const std::string& failpoints) {
    RunOptions o;
    o.args = {homeArg()};
    o.failpoints = failpoints;
    return start(o);
}

Process& VekTest::runVek(const RunOptions& opts, int timeoutMs) {
    Process& p = start(opts);
    p.waitExit(timeoutMs);
    return p;
}

} // namespace e2e
