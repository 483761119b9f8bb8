// Console control events over POSIX signals, and APCs over a wake-up pipe.
//
// SIGINT, SIGTERM and SIGHUP reach the SetConsoleCtrlHandler handlers as
// CTRL_C_EVENT, CTRL_TERM_EVENT and CTRL_HANGUP_EVENT. Windows calls the
// handlers on a thread of their own; here they run inside the signal handler,
// so everything they may call (QueueUserAPC, the Interlocked functions) is
// async-signal-safe: fixed tables of atomics, and one write() to a pipe.
#include "platform/layer.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int maxHandlers = 8;
constexpr int maxThreadHandles = 8;
constexpr int maxApcs = 32;

// Registered handlers, called last-registered first, as on Windows.
std::atomic<PHANDLER_ROUTINE> handlers[maxHandlers];
std::atomic<bool> ignoreCtrlC{false};
std::mutex registerLock;
bool signalsInstalled = false;

// The wake-up pipe: made once, by the first OpenThread, never closed.
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};
std::atomic<int> threadHandles[maxThreadHandles];
// CancelSynchronousIo: an eventfd that the waiting read polls beside its
// descriptor, and how many such reads wait now (a cancel with none is refused,
// as on Windows, and so never hits a later read).
std::atomic<int> cancelFd{-1};
std::atomic<int> cancellableWaits{0};

struct ApcSlot {
    std::atomic<int> state{0}; // 0 free, 1 being filled, 2 queued
    PAPCFUNC function = nullptr;
    ULONG_PTR data = 0;
};
ApcSlot apcs[maxApcs];

DWORD eventOfSignal(int signo) {
    switch (signo) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGTERM: return CTRL_TERM_EVENT;
    default: return CTRL_HANGUP_EVENT;
    }
}

void onSignal(int signo) {
    int savedErrno = errno;
    DWORD event = eventOfSignal(signo);
    bool handled = event == CTRL_C_EVENT && ignoreCtrlC.load();
    for (int i = maxHandlers - 1; i >= 0 && !handled; --i) {
        PHANDLER_ROUTINE routine = handlers[i].load();
        if (routine != nullptr && routine(event)) handled = true;
    }
    if (!handled) {
        // No handler took it: the signal's own default, which ends the process,
        // as the default handler of Windows does.
        signal(signo, SIG_DFL);
        raise(signo);
    }
    errno = savedErrno;
}

void installSignalsLocked() {
    if (signalsInstalled) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    // Other calls go on where they were; the waits notice the event through
    // the pipe that a handler's QueueUserAPC writes to.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    signalsInstalled = true;
}

// Slots hold 0 when free: every handle the layer gives out is 3 or above.
bool isThreadHandle(int fd) {
    for (auto& slot : threadHandles)
        if (fd > 2 && slot.load() == fd) return true;
    return false;
}

// The object of a thread handle's row: closing the handle frees its slot.
struct ThreadSlot {
    int fd;
    ~ThreadSlot() {
        for (auto& slot : threadHandles) {
            int expected = fd;
            slot.compare_exchange_strong(expected, 0);
        }
    }
};

} // namespace

namespace layer {

int apcWakeFd() { return wakeRead.load(); }

bool waitReadable(int fd) {
    int cancel = cancelFd.load();
    struct Counted {
        Counted() { ++cancellableWaits; }
        ~Counted() { --cancellableWaits; }
    } counted;
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
        int r = poll(p, cancel >= 0 ? 2 : 1, -1);
        if (r < 0 && errno != EINTR) return true; // the read itself tells
        if (r > 0 && (p[1].revents & POLLIN)) {
            uint64_t count;
            if (read(cancel, &count, sizeof count) < 0) {
            }
            SetLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
        if (r > 0 && p[0].revents != 0) return true;
    }
}

bool runQueuedApcs() {
    int fd = wakeRead.load();
    if (fd < 0) return false;
    char drain[64];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    bool ran = false;
    for (auto& slot : apcs) {
        if (slot.state.load() != 2) continue;
        PAPCFUNC function = slot.function;
        ULONG_PTR data = slot.data;
        slot.state.store(0);
        function(data);
        ran = true;
    }
    return ran;
}

} // namespace layer

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    std::lock_guard<std::mutex> guard(registerLock);
    if (HandlerRoutine == nullptr) {
        ignoreCtrlC.store(Add != FALSE);
        installSignalsLocked();
        return TRUE;
    }
    if (!Add) {
        for (int i = maxHandlers - 1; i >= 0; --i) {
            if (handlers[i].load() != HandlerRoutine) continue;
            handlers[i].store(nullptr);
            return TRUE;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (auto& slot : handlers) {
        if (slot.load() != nullptr) continue;
        slot.store(HandlerRoutine);
        installSignalsLocked();
        return TRUE;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}

DWORD GetCurrentThreadId(void) { return (DWORD)syscall(SYS_gettid); }

HANDLE OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId) {
    (void)dwDesiredAccess;
    std::lock_guard<std::mutex> guard(registerLock);
    // Threads of this process only: the APC queue is the process's own.
    if (dwThreadId == 0 || syscall(SYS_tgkill, getpid(), (pid_t)dwThreadId, 0) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (wakeWrite.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            layer::setLastErrorFromErrno(errno);
            return NULL;
        }
        fds[0] = layer::liftAboveStdio(fds[0], false);
        fds[1] = layer::liftAboveStdio(fds[1], false);
        if (fds[0] < 0 || fds[1] < 0) {
            int e = errno;
            if (fds[0] >= 0) close(fds[0]);
            if (fds[1] >= 0) close(fds[1]);
            layer::setLastErrorFromErrno(e);
            return NULL;
        }
        wakeRead.store(fds[0]);
        wakeWrite.store(fds[1]);
        int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (cancel >= 0) cancel = layer::liftAboveStdio(cancel, false);
        cancelFd.store(cancel);
    }
    // The handle is a descriptor of its own, so that closing it closes nothing else.
    int handle = layer::dupAbove(wakeWrite.load(), bInheritHandle);
    if (handle < 0) {
        layer::setLastErrorFromErrno(errno);
        return NULL;
    }
    for (auto& slot : threadHandles) {
        int expected = 0;
        if (!slot.compare_exchange_strong(expected, handle)) continue;
        layer::addDescriptor(handle, layer::rowOf(layer::Kind::Thread,
                                                  std::shared_ptr<ThreadSlot>(new ThreadSlot{handle})));
        return layer::handleOf(handle);
    }
    close(handle);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return NULL;
}

BOOL CancelSynchronousIo(HANDLE hThread) {
    if (!isThreadHandle(layer::fdOf(hThread))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int fd = cancelFd.load();
    if (fd < 0 || cancellableWaits.load() == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
    }
    return TRUE;
}

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    if (pfnAPC == nullptr || !isThreadHandle(layer::fdOf(hThread))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    for (auto& slot : apcs) {
        int expected = 0;
        if (!slot.state.compare_exchange_strong(expected, 1)) continue;
        slot.function = pfnAPC;
        slot.data = dwData;
        slot.state.store(2);
        char byte = 1;
        // A full pipe already wakes the waits.
        ssize_t ignored = write(wakeWrite.load(), &byte, 1);
        (void)ignored;
        return 1;
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}
