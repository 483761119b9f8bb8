// Console control events over signals, APCs that end alertable waits, job
// objects over process groups, and the events delivered to a child.
#include "platform/layer.h"
#include "tests/harness/ports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// With a job, the start-up record names it, as vek's launch does.
PROCESS_INFORMATION spawnWithOutput(std::u16string commandLine, DWORD flags, HANDLE output,
                                    HANDLE job = NULL) {
    STARTUPINFOEXW extended;
    memset(&extended, 0, sizeof extended);
    STARTUPINFOW& si = extended.StartupInfo;
    si.cb = sizeof si;
    alignas(void*) char listBuffer[256];
    SIZE_T size = sizeof listBuffer;
    LPPROC_THREAD_ATTRIBUTE_LIST list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer);
    if (job != NULL) {
        EXPECT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
        EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job,
                                              NULL, NULL));
        extended.lpAttributeList = list;
        si.cb = sizeof extended;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = output;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    EXPECT_TRUE(CreateProcessW(NULL, &commandLine[0], NULL, NULL, TRUE, flags, NULL, NULL, &si, &pi))
        << GetLastError();
    return pi;
}

PROCESS_INFORMATION spawn(std::u16string commandLine, DWORD flags = 0) {
    return spawnWithOutput(commandLine, flags, INVALID_HANDLE_VALUE);
}

int openDescriptorCount() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// Waits (bounded) for the child and returns its exit code; closes its handles.
DWORD finish(PROCESS_INFORMATION& pi) {
    if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
        kill((pid_t)pi.dwProcessId, SIGKILL);
        WaitForSingleObject(pi.hProcess, 5000);
        ADD_FAILURE() << "child " << pi.dwProcessId << " did not end";
    }
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// A shell that starts `sleep 300` in the background, says its pid, and waits.
// Its output pipe is read here; the sleep's pid is returned.
pid_t startWithBackgroundSleep(PROCESS_INFORMATION* pi, DWORD flags, HANDLE job = NULL) {
    HANDLE r, w;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    EXPECT_TRUE(CreatePipe(&r, &w, &inherit, 0));
    *pi = spawnWithOutput(u"sh -c \"sleep 300 >/dev/null & echo $!; wait\"", flags, w, job);
    CloseHandle(w);
    char text[32] = {0};
    struct pollfd p = {layer::fdOf(r), POLLIN, 0};
    if (poll(&p, 1, 10000) > 0) {
        ssize_t n = read(layer::fdOf(r), text, sizeof text - 1);
        (void)n;
    }
    CloseHandle(r);
    return (pid_t)atoi(text);
}

// True once the process is gone or a zombie, within the bound.
bool ends(pid_t pid, int withinMs) {
    for (int i = 0; i < withinMs / 10; ++i) {
        std::string path = "/proc/" + std::to_string(pid) + "/stat";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) return true;
        char buf[512] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        const char* close = strrchr(buf, ')');
        if (n == 0 || (close && (close[2] == 'Z' || close[2] == 'X'))) return true;
        usleep(10000);
    }
    return false;
}

std::atomic<DWORD> lastEvent{0xFFFF};
std::atomic<int> apcRuns{0};
HANDLE mainThread = NULL;

void WINAPI countApc(ULONG_PTR data) { apcRuns += (int)data; }

BOOL WINAPI recordEvent(DWORD ctrlType) {
    lastEvent = ctrlType;
    QueueUserAPC(countApc, mainThread, 1);
    return TRUE;
}

} // namespace

TEST(ConsoleControl, EachSignalReachesTheHandlerAndItsApcEndsEveryAlertableWait) {
    mainThread = OpenThread(THREAD_SET_CONTEXT, FALSE, GetCurrentThreadId());
    ASSERT_NE(mainThread, (HANDLE)NULL) << GetLastError();
    ASSERT_TRUE(SetConsoleCtrlHandler(recordEvent, TRUE));
    PROCESS_INFORMATION sleeper = spawn(u"sleep 300");
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000001);
    address.sin_port = htons((uint16_t)e2e::portToBind());
    ASSERT_EQ(0, bind(listener, (struct sockaddr*)&address, sizeof address));
    ASSERT_EQ(0, listen(listener, 4));

    struct Signal {
        int signo;
        DWORD event;
    } signals[] = {{SIGINT, CTRL_C_EVENT}, {SIGTERM, CTRL_TERM_EVENT}, {SIGHUP, CTRL_HANGUP_EVENT}};
    const char* waits[] = {"WaitForMultipleObjectsEx", "SleepEx", "select"};
    for (const Signal& s : signals) {
        for (const char* wait : waits) {
            SCOPED_TRACE(std::to_string(s.signo) + " " + wait);
            lastEvent = 0xFFFF;
            int runsBefore = apcRuns;
            raise(s.signo);
            EXPECT_EQ(lastEvent.load(), s.event);
            // The APC is queued already; the wait runs it and ends at once,
            // however long it was told to wait.
            if (std::string(wait) == "select") {
                fd_set set;
                FD_ZERO(&set);
                FD_SET(listener, &set);
                EXPECT_EQ(0, select(0, &set, NULL, NULL, NULL));
                EXPECT_EQ(0u, set.fd_count);
            } else if (std::string(wait) == "SleepEx") {
                EXPECT_EQ((DWORD)WAIT_IO_COMPLETION, SleepEx(INFINITE, TRUE));
            } else {
                EXPECT_EQ((DWORD)WAIT_IO_COMPLETION,
                          WaitForMultipleObjectsEx(1, &sleeper.hProcess, FALSE, INFINITE, TRUE));
            }
            EXPECT_EQ(runsBefore + 1, apcRuns.load());
        }
    }
    // A wait that is not alertable leaves the APC queued.
    raise(SIGTERM);
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForMultipleObjects(1, &sleeper.hProcess, FALSE, 100));
    EXPECT_EQ(0u, SleepEx(0, FALSE));
    int runsBefore = apcRuns;
    EXPECT_EQ((DWORD)WAIT_IO_COMPLETION, SleepEx(1000, TRUE));
    EXPECT_EQ(runsBefore + 1, apcRuns.load());
    // A process that has ended wins over a queued APC.
    TerminateProcess(sleeper.hProcess, 5);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(sleeper.hProcess, 10000));
    raise(SIGHUP);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForMultipleObjectsEx(1, &sleeper.hProcess, FALSE, INFINITE, TRUE));
    EXPECT_EQ((DWORD)WAIT_IO_COMPLETION, SleepEx(0, TRUE));
    EXPECT_EQ(5u, finish(sleeper));

    EXPECT_TRUE(SetConsoleCtrlHandler(recordEvent, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(recordEvent, FALSE));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, QueueUserAPC(countApc, (HANDLE)(intptr_t)0, 1));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    closesocket(listener);
    WSACleanup();
}

TEST(Jobs, TerminateJobObjectEndsTheGroupOfALeaderAndTerminateProcessOnlyTheProcess) {
    struct Row {
        const char* name;
        bool job;
        DWORD flags;
        bool backgroundEnds;
    } rows[] = {
        {"job, own group", true, CREATE_NO_WINDOW, true},
        {"job, shared group", true, 0, false},
        {"process alone", false, CREATE_NO_WINDOW, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PROCESS_INFORMATION pi;
        pid_t background = startWithBackgroundSleep(&pi, row.flags);
        ASSERT_GT(background, 1);
        HANDLE job = CreateJobObjectW(NULL, NULL);
        ASSERT_NE(job, (HANDLE)NULL);
        ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess)) << GetLastError();
        // The job keeps the process known after its own handles are gone.
        DWORD id = pi.dwProcessId;
        PROCESS_INFORMATION copy = pi;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &copy.hProcess, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        CloseHandle(pi.hProcess);
        if (row.job) {
            EXPECT_TRUE(TerminateJobObject(job, 7));
        } else {
            EXPECT_TRUE(TerminateProcess(copy.hProcess, 7));
        }
        // Windows gives a terminated process the code it was ended with.
        EXPECT_EQ(7u, finish(copy)) << id;
        EXPECT_EQ(row.backgroundEnds, ends(background, row.backgroundEnds ? 5000 : 300));
        if (!row.backgroundEnds) kill(background, SIGKILL);
        CloseHandle(job);
    }

    // Neither call takes a process that has ended and been reaped.
    PROCESS_INFORMATION ended = spawn(u"/bin/true");
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(ended.hProcess, 10000));
    DWORD code;
    ASSERT_TRUE(GetExitCodeProcess(ended.hProcess, &code));
    HANDLE job = CreateJobObjectW(NULL, NULL);
    EXPECT_FALSE(AssignProcessToJobObject(job, ended.hProcess));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_FALSE(TerminateProcess(ended.hProcess, 1));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_FALSE(TerminateJobObject(ended.hProcess, 1));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(0u, finish(ended));
    CloseHandle(job);
}

// A job holds no descriptor of its own: the one named at the start ends the
// windowless instance's whole group, through a copy of its handle after the
// first handle is closed, and closing it leaves no descriptor behind.
TEST(Jobs, AJobNamedAtTheStartHoldsNoDescriptorAndItsCopyEndsTheWholeGroup) {
    // The one descriptor SIGCHLD signals is made once, before any count.
    layer::becomeChildSubreaper();
    int before = openDescriptorCount();
    HANDLE job = CreateJobObjectW(NULL, NULL);
    ASSERT_NE(job, (HANDLE)NULL);
    EXPECT_EQ(before, openDescriptorCount());
    PROCESS_INFORMATION pi;
    pid_t background = startWithBackgroundSleep(&pi, CREATE_NO_WINDOW, job);
    ASSERT_GT(background, 1);
    HANDLE copy = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), job, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(job)) << "the source went with the copy";
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_TRUE(TerminateJobObject(copy, 9));
    EXPECT_EQ(9u, finish(pi));
    EXPECT_TRUE(ends(background, 5000)) << "the background sleep of the group";
    if (!ends(background, 0)) kill(background, SIGKILL);
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_FALSE(CloseHandle(copy));
    EXPECT_EQ(before, openDescriptorCount());
}

TEST(PostProcessCtrlEvent, DeliversTheEventAsItsSignal) {
    struct Row {
        DWORD event;
        const char* trap;
        DWORD code;
    } rows[] = {
        {CTRL_TERM_EVENT, "TERM", 42},
        {CTRL_HANGUP_EVENT, "HUP", 43},
        {CTRL_C_EVENT, "INT", 44},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.trap);
        std::string script = std::string("trap 'exit ") + std::to_string(row.code) + "' " + row.trap +
                             "; echo ready; while :; do sleep 0.02; done";
        std::u16string line = u"sh -c \"" + std::u16string(script.begin(), script.end()) + u"\"";
        HANDLE r, w;
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
        ASSERT_TRUE(CreatePipe(&r, &w, &inherit, 0));
        PROCESS_INFORMATION pi = spawnWithOutput(line, CREATE_NO_WINDOW, w);
        CloseHandle(w);
        // Only once the trap is set.
        char ready[8];
        struct pollfd p = {layer::fdOf(r), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 10000), 0);
        ASSERT_GT(read(layer::fdOf(r), ready, sizeof ready), 0);
        CloseHandle(r);
        EXPECT_TRUE(PostProcessCtrlEvent(pi.hProcess, row.event));
        EXPECT_EQ(row.code, finish(pi));
    }
    // An ended process has nothing left to ask: done. A handle that is no
    // process is refused, and so is an event without a signal.
    PROCESS_INFORMATION ended = spawn(u"/bin/true");
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(ended.hProcess, 10000));
    EXPECT_TRUE(PostProcessCtrlEvent(ended.hProcess, CTRL_TERM_EVENT));
    EXPECT_FALSE(PostProcessCtrlEvent(ended.hProcess, CTRL_CLOSE_EVENT));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, finish(ended));
    EXPECT_FALSE(PostProcessCtrlEvent(GetStdHandle(STD_ERROR_HANDLE), CTRL_TERM_EVENT));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
}
