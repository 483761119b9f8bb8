// The fixture: a fresh home per test, the programs it starts, and their end.
#include "harness.h"
#include "internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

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
        ASSERT_FALSE(envOr("VEK_WINE_CLONE").empty()) << "VEK_WINE_CLONE is not set";
    }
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
        dup2(opts.oneStream ? outPipe[1] : errPipe[1], 2);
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
