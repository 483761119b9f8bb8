// vek-exec's runner on Linux: it stays the server's parent (so that it can
// tell vek what the server's end means), takes signals through a signalfd and
// readiness through a notify socket, and drives the recycle machine.
#include "child/exec_machine.h"
#include "child/exec_notify.h"
#include "child/exec_options.h"
#include "child/exec_runner.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/homefiles.h"

namespace {

struct SignalName {
    const char* name;
    int number;
};
const SignalName signalNames[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM}, {"WINCH", SIGWINCH},
};

// "SIGHUP", "HUP" or "1".
bool parseSignal(const std::string& text, int* out) {
    std::string t = text.compare(0, 3, "SIG") == 0 ? text.substr(3) : text;
    for (const SignalName& s : signalNames) {
        if (t == s.name) {
            *out = s.number;
            return true;
        }
    }
    long n = 0;
    if (parseLong(text, 1, 64, &n)) {
        *out = (int)n;
        return true;
    }
    return false;
}

const char* signalName(int s) {
    for (const SignalName& n : signalNames)
        if (n.number == s) return n.name;
    return "?";
}

// vek-exec's signals and its notify socket.
struct SignalWatch {
    sigset_t handled;             // taken through signalFd
    sigset_t serverMask;          // what the server starts with
    int signalFd = -1;
    int notifyFd = -1;
    std::string notifyName;       // NOTIFY_SOCKET value
};
SignalWatch watch;

// The state file opened by vek's link rule (a link there that the tree's
// owner planted is refused, not followed with our rights).
int openStateFile(int flags) {
    std::string path = sup.home + "/.tarv/private/state";
    return homefiles::open(path.c_str(), flags, 0644);
}

bool placeDescriptors(char* why, size_t whySize) {
    int count = 0;
    int moved[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        Listener& l = listeners[i];
        if (l.result != 0) continue;
        // Out of the way of 0..4 first, so that no dup2 below lands on a socket
        // that is still to be moved.
        moved[i] = fcntl(l.socket, F_DUPFD_CLOEXEC, 10);
        if (moved[i] < 0) {
            snprintf(why, whySize, "cannot duplicate the %s socket: %s", l.fdName, strerror(errno));
            return false;
        }
    }
    for (int i = 0; i < 2; ++i) {
        Listener& l = listeners[i];
        if (l.result != 0) continue;
        ++count;
        if (dup2(moved[i], (int)l.number) < 0) {
            snprintf(why, whySize, "cannot place the %s socket: %s", l.fdName, strerror(errno));
            return false;
        }
    }
    if (options.onStdin && dup2(moved[0], 0) < 0) {
        snprintf(why, whySize, "cannot place the HTTP socket on standard input: %s", strerror(errno));
        return false;
    }
    for (int fd : moved)
        if (fd >= 0) close(fd);
    if (options.listenFds) {
        // The server counts on LISTEN_FDS descriptors from 3 and nothing beyond them.
        // CLOSE_RANGE_CLOEXEC (4): closed at exec, so a failed exec can still report.
        if (syscall(SYS_close_range, 3 + count, ~0U, 4) != 0) {
            for (int fd = 3 + count; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
        setenv("LISTEN_PID", std::to_string((long)getpid()).c_str(), 1);
        std::string names;
        for (const Listener& l : listeners) {
            if (l.result != 0) continue;
            if (!names.empty()) names += ":";
            names += l.fdName;
        }
        setenv("LISTEN_FDNAMES", names.c_str(), 1);
    } else {
        // Values inherited from vek's own environment would name nothing of ours.
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDNAMES");
    }
    // The pipes are read and closed; a library that reads them again would
    // take a reused descriptor for a pipe.
    unsetenv("HTTP_HANDLE");
    unsetenv("SSL_HANDLE");
    for (const EnvSetting& e : options.env) setenv(e.name.c_str(), substitute(e.format).c_str(), 1);
    return true;
}

std::vector<std::string> serverArguments() {
    std::vector<std::string> args;
    for (const std::string& a : options.program) args.push_back(substitute(a));
    return args;
}

int notFoundCode(int e) { return e == ENOENT || e == ENOTDIR ? EXIT_NOT_FOUND : EXIT_NOT_RUNNABLE; }

[[noreturn]] void execFailed(const std::string& program, int e) {
    if (notFoundCode(e) == EXIT_NOT_FOUND) fail(EXIT_NOT_FOUND, "%s: not found", program.c_str());
    fail(EXIT_NOT_RUNNABLE, "%s cannot be run: %s", program.c_str(), strerror(e));
}

void startServer(const sigset_t& serverMask) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) fail(EXIT_SYSTEM, "cannot create a pipe: %s", strerror(errno));
    std::vector<std::string> args = serverArguments();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) fail(EXIT_SYSTEM, "cannot start %s: %s", args[0].c_str(), strerror(errno));
    if (pid == 0) {
        close(report[0]);
        // Its own process group, so that a stop that times out can end the
        // server's workers too without ending vek-exec.
        setpgid(0, 0);
        // If vek ends vek-exec by force, the server must not go on alone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(EXIT_SYSTEM);
        for (int s = 1; s < 32; ++s) signal(s, SIG_DFL);
        sigprocmask(SIG_SETMASK, &serverMask, nullptr);
        char why[256] = "";
        int e = 0;
        if (!placeDescriptors(why, sizeof why)) {
            e = -1;
        } else {
            setenv("NOTIFY_SOCKET", watch.notifyName.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            e = errno;
        }
        char msg[300];
        int len = snprintf(msg, sizeof msg, "%d %s", e, why);
        if (write(report[1], msg, (size_t)len) < 0) {
        }
        _exit(EXIT_NOT_RUNNABLE);
    }
    close(report[1]);
    char msg[300];
    ssize_t n;
    do {
        n = read(report[0], msg, sizeof msg - 1);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n > 0) {
        msg[n] = 0;
        waitpid(pid, nullptr, 0);
        int e = atoi(msg);
        if (e < 0) fail(EXIT_SYSTEM, "%s", strchr(msg, ' ') + 1);
        execFailed(args[0], e);
    }
    sup.server = pid;
    sup.startedAt = nowMillis();
    // The parent needs the sockets no more; vek and the server hold them.
    for (Listener& l : listeners)
        if (l.result == 0) close(l.socket);
}


void passSignal(int s) {
    if (s == options.recycleSignal && recycling()) {
        requestRecycle(s == SIGHUP ? "SIGHUP" : "recycle signal");
        return;
    }
    // vek's stop (SIGTERM), or Ctrl-C on a terminal vek-exec shares: the
    // server gets its own stop signal, which need not be SIGTERM (SIGQUIT is
    // the graceful stop of nginx and unicorn, SIGTERM their immediate one).
    if (s == SIGTERM || s == SIGINT) {
        requestStop();
        return;
    }
    if (!sup.serverGone) kill((pid_t)sup.server, s);
}

void reapServer() {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    pid_t server = (pid_t)sup.server;
    if (waitid(P_PID, (id_t)server, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != server) return;
    // Workers that outlived their master would go on serving the old code. The
    // unreaped server still holds its pid, so the group cannot be someone else's.
    kill(-server, SIGKILL);
    int status = 0;
    if (waitpid(server, &status, 0) != server) return;
    // A READY=1 it sent before it ended counts, even if this turn sees both.
    if (readNotifications(watch.notifyFd, sup.server)) serverReady();
    serverEnded(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

[[noreturn]] void superviseServer() {
    watch.signalFd = signalfd(-1, &watch.handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (watch.signalFd < 0) fail(EXIT_SYSTEM, "cannot watch signals: %s", strerror(errno));
    watch.notifyFd = openNotifySocket(&watch.notifyName);
    // What arrived since the launch (vek starts its instances with SIGHUP
    // blocked, and vek-exec blocked the rest first thing): a stop means there
    // is nothing to start. A recycle request asks for a server that starts
    // after it, and the one about to start does: vek passed it to every
    // instance, and one that was serving when it came holds it.
    struct signalfd_siginfo early;
    while (read(watch.signalFd, &early, sizeof early) == (ssize_t)sizeof early) {
        int s = (int)early.ssi_signo;
        if (s == SIGTERM || s == SIGINT) finish(128 + s);
        if (s == options.recycleSignal && recycling())
            say("a recycle request came before the server started; the server starting now meets it");
    }
    startAsGeneration();
    startServer(watch.serverMask);
    for (;;) {
        struct pollfd fds[5] = {{watch.signalFd, POLLIN, 0}, {watch.notifyFd, POLLIN, 0}, {(int)sup.listenFd, POLLIN, 0},
                                {(int)sup.successorFd, POLLIN, 0}, {(int)sup.predecessorFd, POLLIN, 0}};
        poll(fds, 5, machineWaitMillis());
        if ((fds[1].revents & POLLIN) && readNotifications(watch.notifyFd, sup.server)) serverReady();
        struct signalfd_siginfo si;
        while (read(watch.signalFd, &si, sizeof si) == (ssize_t)sizeof si)
            if (si.ssi_signo != SIGCHLD) passSignal((int)si.ssi_signo);
        if (!sup.serverGone) reapServer();
        turnMachine();
    }
}

} // namespace

// ---- The runner's hooks ----------------------------------------------------------------

long nowMillis() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int readStateBytes(unsigned char* bytes, int size) {
    int fd = openStateFile(O_RDONLY);
    if (fd < 0) return -1;
    ssize_t n = pread(fd, bytes, (size_t)size, 0);
    close(fd);
    return (int)n;
}

bool writeStateByteAt(long offset, int value) {
    int fd = openStateFile(O_WRONLY | O_CREAT);
    if (fd < 0) return false;
    unsigned char b = (unsigned char)value;
    bool ok = pwrite(fd, &b, 1, (off_t)offset) == 1;
    close(fd);
    return ok;
}

std::string lastErrorText() { return strerror(errno); }

void askServerToStop() { kill((pid_t)sup.server, options.stopSignal); }

const char* stopRequestName() {
    static char name[16];
    snprintf(name, sizeof name, "SIG%s", signalName(options.stopSignal));
    return name;
}

void killServerTree() {
    kill(-(pid_t)sup.server, SIGKILL);
    kill((pid_t)sup.server, SIGKILL);
}

const char* serverTreeName() { return "its process group"; }

bool parseSystemOption(const std::vector<std::string>& args, size_t* i) {
    std::string v;
    if (takeValue(args, i, "--recycle-on", &v)) {
        if (!parseSignal(v, &options.recycleSignal))
            fail(EXIT_USAGE, "--recycle-on takes a signal such as SIGHUP, not \"%s\"", v.c_str());
        if (options.recycleSignal == SIGKILL || options.recycleSignal == SIGSTOP)
            fail(EXIT_USAGE, "--recycle-on cannot be %s: it cannot be caught", v.c_str());
        options.recycleSignalSet = true;
        return true;
    }
    if (takeValue(args, i, "--stop-signal", &v)) {
        if (!parseSignal(v, &options.stopSignal))
            fail(EXIT_USAGE, "--stop-signal takes a signal such as SIGTERM, not \"%s\"", v.c_str());
        return true;
    }
    return false;
}

void checkSystemOptions() {
    if (options.recycleSignalSet && options.id < 0)
        fail(EXIT_USAGE, "--recycle-on needs --id $INSTANCE_ID (the state byte to write)");
    if (options.recycleSignal == 0) options.recycleSignal = SIGHUP;
    if (options.stopSignal == 0) options.stopSignal = SIGTERM;
}

void initProcess() {
    sup.vek = (long)getppid();
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) sup.home = cwd;
    if (!sup.home.empty()) homefiles::setHome(sup.home.c_str());
}

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// Before the hand-off is read: vek passes SIGHUP to every live instance, this
// one too, and a stop may come. vek started this process with SIGHUP blocked
// already (from its first instruction, which no step of ours could be in
// time for); the others wait from here on. The server starts with SIGHUP
// free again, whatever vek held for us.
void prepareToRun() {
    sigemptyset(&watch.handled);
    for (int s : {SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, options.recycleSignal})
        sigaddset(&watch.handled, s);
    sigprocmask(SIG_BLOCK, &watch.handled, &watch.serverMask);
    sigdelset(&watch.serverMask, SIGHUP);
}

[[noreturn]] void runServer() { superviseServer(); }
