#include "platform/layer.h"
#include "tests/layer/scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A start-up record that places the three handles on the child's 0, 1 and 2.
STARTUPINFOW withStdHandles(HANDLE input, HANDLE output, HANDLE error) {
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input;
    si.hStdOutput = output;
    si.hStdError = error;
    return si;
}

// Starts a child; the test fails (and nothing is left running) when it cannot.
PROCESS_INFORMATION spawn(std::u16string commandLine, BOOL inherit = TRUE, DWORD flags = 0,
                          STARTUPINFOW* startup = nullptr, LPCWSTR directory = nullptr) {
    STARTUPINFOW none;
    memset(&none, 0, sizeof none);
    none.cb = sizeof none;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    BOOL ok = CreateProcessW(NULL, &commandLine[0], NULL, NULL, inherit, flags, NULL, directory,
                             startup ? startup : &none, &pi);
    EXPECT_TRUE(ok) << "error " << GetLastError();
    return pi;
}

// Waits (bounded) for the child, reads its exit code and closes both handles.
// A child that overstays is killed by its pid.
DWORD finish(PROCESS_INFORMATION& pi, DWORD timeoutMs = 10000) {
    if (!pi.hProcess) return 0xDEAD;
    DWORD wait = WaitForSingleObject(pi.hProcess, timeoutMs);
    if (wait != WAIT_OBJECT_0) {
        kill((pid_t)pi.dwProcessId, SIGKILL);
        WaitForSingleObject(pi.hProcess, 5000);
        ADD_FAILURE() << "child " << pi.dwProcessId << " did not end: " << wait;
    }
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    pi.hProcess = pi.hThread = NULL;
    return code;
}

// Everything readable on fd until end of file, within a bound.
std::string readAll(int fd, int timeoutMs = 10000) {
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            ADD_FAILURE() << "no end of file on " << fd;
            return out;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, (size_t)n);
    }
}

struct Captured {
    DWORD exitCode;
    std::string output;
};

// Runs a child with its standard output on a pipe and its standard input on
// nothing, and collects both the output and the exit code.
Captured capture(const std::u16string& commandLine, BOOL inherit = TRUE, DWORD flags = 0) {
    HANDLE r, w;
    EXPECT_TRUE(CreatePipe(&r, &w, NULL, 0));
    STARTUPINFOW si = withStdHandles(INVALID_HANDLE_VALUE, w, GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION pi = spawn(commandLine, inherit, flags, &si);
    CloseHandle(w);
    Captured c;
    c.output = readAll(layer::fdOf(r));
    CloseHandle(r);
    c.exitCode = finish(pi);
    return c;
}

// A scratch directory removed with its files at the end of the test.
struct TempDir {
    layertest::ScratchDir scratch{"proc"};
    std::string path = scratch.path;
    std::string write(const std::string& name, const std::string& text, mode_t mode) {
        std::string file = path + "/" + name;
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)text.size(), ::write(fd, text.data(), text.size()));
        close(fd);
        chmod(file.c_str(), mode);
        return file;
    }
};

// Children of this process not yet reaped (running, or ended and waiting).
size_t unreapedChildren() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
            std::string pid;
            while (list >> pid) ++n;
        }
        closedir(d);
    }
    return n;
}

// The children of this process that still run (not yet ended), but for the
// pids given.
size_t runningChildrenBut(std::vector<pid_t> known) {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
            for (pid_t pid; list >> pid;) {
                if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                size_t paren = text.rfind(')');
                if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z') ++n;
            }
        }
        closedir(d);
    }
    return n;
}

bool exitedChildWaiting() {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

} // namespace

// ---- Starting a process ------------------------------------------------------------------

TEST(CreateProcess, ChildReceivesTheSplitArgumentsByteForByte) {
    TempDir dir;
    std::string script = dir.write("args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done\n", 0755);
    // \xDCE9 is the lone byte 0xE9 (not UTF-8) and must reach the child as that byte.
    std::u16string line = widen(script) + u" one \"two words\" a\\\"q \"\" \"back\\\\\" x\xDCE9";
    Captured c = capture(line);
    EXPECT_EQ(0u, c.exitCode);
    EXPECT_EQ(std::string("one|two words|a\"q||back\\|x\xE9|"), c.output);
}

TEST(CreateProcess, FindsProgramsOnPathOnlyAndReportsWhyOthersFail) {
    TempDir dir;
    dir.write("inhere", "#!/bin/sh\nexit 0\n", 0755);
    dir.write("noexec", "#!/bin/sh\nexit 0\n", 0644);
    dir.write("ok.sh", "#!/bin/sh\nexit 4\n", 0755);
    std::u16string d = widen(dir.path);
    struct Row {
        const char* name;
        std::u16string line;
        DWORD error; // 0: starts
    } rows[] = {
        {"bare name on PATH", u"sh -c \"exit 0\"", 0},
        {"bare name only in the current directory", u"inhere", ERROR_FILE_NOT_FOUND},
        {"bare name nowhere", u"vek-no-such-program-xyz", ERROR_FILE_NOT_FOUND},
        {"relative path", u"./inhere", 0},
        {"relative path with backslash", u".\\inhere", 0},
        {"absolute path", d + u"/ok.sh", 0},
        {"missing file in an existing directory", d + u"/missing", ERROR_FILE_NOT_FOUND},
        {"missing directory", d + u"/nodir/missing", ERROR_PATH_NOT_FOUND},
        {"not executable", d + u"/noexec", ERROR_ACCESS_DENIED},
        {"a directory", d, ERROR_ACCESS_DENIED},
    };
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof saved));
    ASSERT_EQ(0, chdir(dir.path.c_str()));
    for (Row& row : rows) {
        STARTUPINFOW si;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        memset(&pi, 0, sizeof pi);
        SetLastError(0);
        BOOL ok = CreateProcessW(NULL, &row.line[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
        if (row.error == 0) {
            EXPECT_TRUE(ok) << row.name << ": error " << GetLastError();
            if (ok) finish(pi);
        } else {
            EXPECT_FALSE(ok) << row.name;
            EXPECT_EQ(row.error, GetLastError()) << row.name;
            if (ok) finish(pi);
        }
    }
    ASSERT_EQ(0, chdir(saved));
}

TEST(CreateProcess, StartsInTheGivenDirectoryAndRefusesOneThatIsMissing) {
    TempDir dir;
    std::u16string d = widen(dir.path);
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    STARTUPINFOW si = withStdHandles(INVALID_HANDLE_VALUE, w, GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION pi = spawn(u"/bin/pwd", TRUE, 0, &si, d.c_str());
    CloseHandle(w);
    EXPECT_EQ(dir.path + "\n", readAll(layer::fdOf(r)));
    CloseHandle(r);
    EXPECT_EQ(0u, finish(pi));

    std::u16string line = u"/bin/true";
    std::u16string missing = d + u"/gone";
    memset(&pi, 0, sizeof pi);
    si.dwFlags = 0;
    EXPECT_FALSE(CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, missing.c_str(), &si, &pi));
    EXPECT_EQ((DWORD)ERROR_DIRECTORY, GetLastError());
}

// A relative program is the parent's, not the one in the child's directory,
// whether it is named by the command line or as the application; when the
// parent's directory cannot be told (removed under it), the start fails
// rather than run what the child's directory holds under that name.
TEST(CreateProcess, ARelativeProgramIsTheParentsAndAnUnknownDirectoryFailsTheStart) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir.path + "/here").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir.path + "/there").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir.path + "/gone").c_str(), 0755));
    dir.write("here/run", "#!/bin/sh\nexit 3\n", 0755);
    dir.write("there/run", "#!/bin/sh\nexit 5\n", 0755);
    std::u16string there = widen(dir.path + "/there");
    struct Row {
        const char* name;
        const char16_t* application; // NULL: the command line names the program
        const char16_t* line;
    } rows[] = {
        {"on the command line", nullptr, u"./run"},
        {"as the application", u"run", u"run"},
    };
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof saved));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool removed : {false, true}) {
            ASSERT_EQ(0, chdir((dir.path + (removed ? "/gone" : "/here")).c_str()));
            if (removed) {
                ASSERT_EQ(0, rmdir((dir.path + "/gone").c_str()));
            }
            STARTUPINFOW si;
            memset(&si, 0, sizeof si);
            si.cb = sizeof si;
            PROCESS_INFORMATION pi;
            memset(&pi, 0, sizeof pi);
            std::u16string line = row.line;
            SetLastError(0);
            BOOL ok = CreateProcessW(row.application, &line[0], NULL, NULL, FALSE, 0, NULL,
                                     there.c_str(), &si, &pi);
            DWORD error = GetLastError();
            if (removed) {
                EXPECT_FALSE(ok);
                EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, error);
            } else {
                EXPECT_TRUE(ok) << error;
            }
            // 3: the parent's program; 5: the one in the child's directory.
            if (ok) {
                EXPECT_EQ(3u, finish(pi));
            }
            ASSERT_EQ(0, chdir(saved));
            if (removed) {
                ASSERT_EQ(0, mkdir((dir.path + "/gone").c_str(), 0755));
            }
        }
    }
}

TEST(CreateProcess, ExitCodesReadAsWindowsShowsThem) {
    struct Row {
        const char16_t* line;
        DWORD code;
    } rows[] = {
        {u"sh -c \"exit 0\"", 0},
        {u"sh -c \"exit 7\"", 7},
        {u"sh -c \"exit 255\"", 255},
        {u"sh -c \"exit 258\"", 2}, // Linux keeps 8 bits
        {u"sh -c \"kill -KILL $$\"", 128 + SIGKILL},
        {u"sh -c \"kill -TERM $$\"", 128 + SIGTERM},
        {u"sh -c \"kill -PIPE $$\"", 128 + SIGPIPE}, // SIGPIPE is back at its default
    };
    for (const Row& row : rows) {
        PROCESS_INFORMATION pi = spawn(row.line);
        EXPECT_EQ(row.code, finish(pi)) << std::string(row.line, row.line + 20);
    }
}

// However the supervisor was started (a shell's background job ignores SIGINT
// and SIGQUIT, nohup SIGHUP, a parent may block signals), its children start
// with every signal at its default and none blocked; with CREATE_HANGUP_HELD
// SIGHUP alone is blocked.
TEST(CreateProcess, ChildrenStartWithEverySignalAtItsDefault) {
    for (DWORD flags : {(DWORD)0, (DWORD)CREATE_HANGUP_HELD}) {
        SCOPED_TRACE(flags);
        struct sigaction ignore, before[3];
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        const int inherited[3] = {SIGQUIT, SIGUSR1, SIGHUP};
        for (int i = 0; i < 3; ++i) sigaction(inherited[i], &ignore, &before[i]);
        sigset_t usr2, mask;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, &mask);
        Captured c = capture(u"grep -E \"^Sig(Ign|Blk):\" /proc/self/status", TRUE, flags);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        for (int i = 0; i < 3; ++i) sigaction(inherited[i], &before[i], nullptr);
        EXPECT_EQ(0u, c.exitCode);
        unsigned long long blocked = ~0ull, ignored = ~0ull;
        ASSERT_EQ(2, sscanf(c.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored)) << c.output;
        EXPECT_EQ(flags != 0 ? 1ull << (SIGHUP - 1) : 0ull, blocked) << c.output;
        // Bits 31 and 32 are signals 32 and 33, glibc's own, which its spawn
        // leaves ignored in every child (and glibc's programs set up again).
        EXPECT_EQ(0ull, ignored & ~((1ull << 31) | (1ull << 32))) << c.output;
    }
}

TEST(CreateProcess, BothHandlesReportStillActiveThenTheSameExitCode) {
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    // the child ends when the pipe is closed
    STARTUPINFOW si = withStdHandles(r, GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION pi = spawn(u"sh -c \"read x; exit 42\"", TRUE, 0, &si);
    CloseHandle(r);
    EXPECT_NE(pi.hProcess, pi.hThread);
    EXPECT_EQ(pi.dwProcessId, pi.dwThreadId);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ((DWORD)STILL_ACTIVE, code);
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(pi.hThread, 50));
    CloseHandle(w);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
    EXPECT_TRUE(GetExitCodeProcess(pi.hThread, &code));
    EXPECT_EQ(42u, code);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(42u, code);
    EXPECT_EQ(42u, finish(pi));
}

// Linux has no thread object: the thread handle is a second handle on the
// process's one descriptor, and whichever of the two is closed first, the
// other still waits, ends and reads the process, a second close of the first
// fails without taking the descriptor from the other, and the descriptor goes
// with the last.
TEST(CreateProcess, TheThreadHandleSharesTheProcessDescriptorUntilTheLastOfTheTwoIsClosed) {
    auto openDescriptors = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    // The one descriptor SIGCHLD signals is made once, before any count.
    layer::becomeChildSubreaper();
    for (bool processFirst : {true, false}) {
        SCOPED_TRACE(processFirst ? "process handle first" : "thread handle first");
        int before = openDescriptors();
        PROCESS_INFORMATION pi = spawn(u"sleep 30", FALSE);
        EXPECT_EQ(before + 1, openDescriptors());
        HANDLE first = processFirst ? pi.hProcess : pi.hThread;
        HANDLE other = processFirst ? pi.hThread : pi.hProcess;
        ASSERT_TRUE(CloseHandle(first));
        EXPECT_FALSE(CloseHandle(first));
        EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeProcess(first, &code));
        EXPECT_EQ(before + 1, openDescriptors());
        EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(other, 50));
        EXPECT_TRUE(TerminateProcess(other, 9));
        EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(other, 10000));
        EXPECT_TRUE(GetExitCodeProcess(other, &code));
        EXPECT_EQ(9u, code);
        ASSERT_TRUE(CloseHandle(other));
        EXPECT_EQ(before, openDescriptors());
        EXPECT_FALSE(GetExitCodeProcess(other, &code));
        EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    }
}

// ---- What the child inherits ---------------------------------------------------------------

TEST(CreateProcess, PassesInheritableDescriptorsOnlyWhenAsked) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE ir, iw, pr, pw;
    ASSERT_TRUE(CreatePipe(&ir, &iw, &inheritable, 0));
    ASSERT_TRUE(CreatePipe(&pr, &pw, NULL, 0));
    auto visible = [](HANDLE h, BOOL inherit) {
        std::u16string line =
            u"sh -c \"test -e /proc/$$/fd/" + widen(std::to_string(layer::fdOf(h))) + u"\"";
        PROCESS_INFORMATION pi = spawn(line, inherit);
        return finish(pi) == 0;
    };
    EXPECT_TRUE(visible(ir, TRUE));
    EXPECT_FALSE(visible(pr, TRUE));
    EXPECT_FALSE(visible(ir, FALSE));
    // Without inheritance the standard descriptors still pass.
    EXPECT_EQ(0u, capture(u"sh -c \"echo through\"", FALSE).exitCode);
    EXPECT_EQ("through\n", capture(u"sh -c \"echo through\"", FALSE).output);
    for (HANDLE h : {ir, iw, pr, pw}) CloseHandle(h);
}

TEST(CreateProcess, StandardHandlesGoInPlaceEvenWhenTheySitOnStandardDescriptors) {
    // The child's standard error is our descriptor 1, while its standard
    // output is a pipe that lands on descriptor 1 too: a one-pass dup2 would
    // send both streams into the pipe.
    HANDLE outR, outW, errR, errW;
    ASSERT_TRUE(CreatePipe(&outR, &outW, NULL, 0));
    ASSERT_TRUE(CreatePipe(&errR, &errW, NULL, 0));
    fflush(stdout);
    int savedStdout = dup(1);
    ASSERT_EQ(1, dup2(layer::fdOf(errW), 1));
    // the child reads /dev/null
    STARTUPINFOW si = withStdHandles(INVALID_HANDLE_VALUE, outW, layer::handleOf(1));
    PROCESS_INFORMATION pi = spawn(u"sh -c \"cat; echo out; echo err >&2\"", TRUE, 0, &si);
    dup2(savedStdout, 1);
    close(savedStdout);
    CloseHandle(outW);
    CloseHandle(errW);
    EXPECT_EQ("out\n", readAll(layer::fdOf(outR)));
    EXPECT_EQ("err\n", readAll(layer::fdOf(errR)));
    EXPECT_EQ(0u, finish(pi));
    CloseHandle(outR);
    CloseHandle(errR);
}

// As on Windows, where the child's standard handles are the handles
// themselves: an inheritable handle given as one reaches the child on its
// standard descriptor only, not a second time at its own number.
TEST(CreateProcess, StandardHandlesArriveOnlyAsStandardHandles) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE outR, outW;
    ASSERT_TRUE(CreatePipe(&outR, &outW, &inheritable, 0));
    STARTUPINFOW si = withStdHandles(INVALID_HANDLE_VALUE, outW, outW);
    std::u16string fd = widen(std::to_string(layer::fdOf(outW)));
    PROCESS_INFORMATION pi =
        spawn(u"sh -c \"test -e /proc/$$/fd/" + fd + u" && echo twice || echo once\"", TRUE, 0, &si);
    CloseHandle(outW);
    EXPECT_EQ("once\n", readAll(layer::fdOf(outR)));
    EXPECT_EQ(0u, finish(pi));
    CloseHandle(outR);
}

TEST(CreateProcess, WindowlessChildGetsASessionOfItsOwn) {
    // Field 6 of /proc/<pid>/stat is the session, field 5 the process group.
    const std::u16string line = u"sh -c \"cut -d' ' -f5,6 /proc/$$/stat\"";
    std::string own = std::to_string(getpgrp()) + " " + std::to_string(getsid(0)) + "\n";
    EXPECT_EQ(own, capture(line).output);
    Captured windowless = capture(line, TRUE, CREATE_NO_WINDOW);
    EXPECT_EQ(0u, windowless.exitCode);
    EXPECT_NE(own, windowless.output);
    EXPECT_NE(std::string::npos, windowless.output.find(' '));
}

TEST(CreateProcess, ChildSeesTheEnvironmentAtCreation) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"VEK_LAYER_TEST_VAR", u"123"));
    EXPECT_EQ("123", capture(u"sh -c \"printf %s \\\"$VEK_LAYER_TEST_VAR\\\"\"").output);
    ASSERT_TRUE(SetEnvironmentVariableW(u"VEK_LAYER_TEST_VAR", NULL));
    EXPECT_EQ("unset", capture(u"sh -c \"printf %s \\\"${VEK_LAYER_TEST_VAR-unset}\\\"\"").output);
    EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
}

// ---- Waiting and reaping --------------------------------------------------------------------

TEST(WaitForMultipleObjects, LowestSignalledIndexWinsAndTimeOutsAreBounded) {
    PROCESS_INFORMATION running = spawn(u"sleep 30");
    PROCESS_INFORMATION first = spawn(u"/bin/true");
    PROCESS_INFORMATION second = spawn(u"/bin/true");
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(first.hProcess, 10000));
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(second.hProcess, 10000));
    HANDLE handles[] = {running.hProcess, second.hProcess, first.hProcess};
    EXPECT_EQ((DWORD)WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, handles, FALSE, 1000));
    EXPECT_EQ((DWORD)WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, handles, FALSE, INFINITE));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForMultipleObjects(1, handles, FALSE, 0));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForMultipleObjects(1, handles, FALSE, 100));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForMultipleObjects(3, handles, TRUE, 100));
    kill((pid_t)running.dwProcessId, SIGKILL);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForMultipleObjects(3, handles, TRUE, 10000));
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForMultipleObjects(3, handles, FALSE, 10000));
    EXPECT_EQ(128u + SIGKILL, finish(running));
    finish(first);
    finish(second);
}

TEST(WaitForMultipleObjects, RefusesBadCountsAndHandlesThatAreNoLiveProcess) {
    PROCESS_INFORMATION live = spawn(u"sleep 30");
    PROCESS_INFORMATION closed = spawn(u"/bin/true");
    finish(closed); // its handle values are now stale
    HANDLE pr, pw;
    ASSERT_TRUE(CreatePipe(&pr, &pw, NULL, 0));
    std::vector<HANDLE> many(65, live.hProcess);
    struct Row {
        const char* name;
        std::vector<HANDLE> handles;
        DWORD count;
        DWORD error;
    } rows[] = {
        {"no handles", {live.hProcess}, 0, ERROR_INVALID_PARAMETER},
        {"65 handles", many, 65, ERROR_INVALID_PARAMETER},
        {"a pipe", {live.hProcess, pr}, 2, ERROR_INVALID_HANDLE},
        {"the invalid value", {INVALID_HANDLE_VALUE}, 1, ERROR_INVALID_HANDLE},
        {"a closed process handle", {live.hProcess, closed.hProcess}, 2, ERROR_INVALID_HANDLE},
    };
    for (Row& row : rows) {
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(row.count, row.handles.data(), FALSE, 0))
            << row.name;
        EXPECT_EQ(row.error, GetLastError()) << row.name;
    }
    // 64 is still allowed.
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForMultipleObjects(64, many.data(), FALSE, 0));
    kill((pid_t)live.dwProcessId, SIGKILL);
    finish(live);
    CloseHandle(pr);
    CloseHandle(pw);
}

TEST(GetExitCodeProcess, ThousandLaunchesLeaveNoZombieNoRecordAndNoDescriptor) {
    auto openDescriptors = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d)) ++n;
            closedir(d);
        }
        return n;
    };
    // The one descriptor SIGCHLD signals is made once, before any count.
    layer::becomeChildSubreaper();
    size_t childrenBefore = unreapedChildren();
    int fdsBefore = openDescriptors();
    for (int i = 0; i < 1000; ++i) {
        PROCESS_INFORMATION pi = spawn(u"/bin/true", FALSE);
        ASSERT_EQ(0u, finish(pi)) << "launch " << i;
    }
    EXPECT_EQ(childrenBefore, unreapedChildren());
    EXPECT_EQ(fdsBefore, openDescriptors());
    EXPECT_FALSE(exitedChildWaiting());
}

// What a child leaves behind comes to the subreaper and is reaped as it ends,
// while a child the layer started keeps its exit code for the caller: one
// that ended unread holds the reaping back until it is read.
TEST(GetExitCodeProcess, OrphansAreReapedAndAStartedChildKeepsItsCode) {
    layer::becomeChildSubreaper();
    size_t before = unreapedChildren();
    // Twenty grandchildren, orphaned at once (the leaver's subshells have
    // ended when it ends, so they are this process's children then), that
    // end 0.3 s later.
    auto leaveOrphans = [] {
        PROCESS_INFORMATION leaver = spawn(
            u"sh -c \"for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do (sleep 0.3 &); done\"",
            FALSE);
        EXPECT_EQ(0u, finish(leaver));
    };
    // Waits, without asking the layer anything, until the orphans have all
    // ended: then whatever is left of them is the layer's to reap.
    auto orphansEnded = [](std::vector<pid_t> known) {
        for (int i = 0; i < 3000 && runningChildrenBut(known) > 0; ++i) usleep(10000);
        return runningChildrenBut(known) == 0;
    };
    PROCESS_INFORMATION sleeper = spawn(u"sleep 30", FALSE);
    pid_t sleeperPid = (pid_t)sleeper.dwProcessId;
    leaveOrphans();
    ASSERT_TRUE(orphansEnded({sleeperPid}));
    // Only waits: the layer reaps what ended before and while it waits.
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(sleeper.hProcess, 300));
    EXPECT_EQ(before + 1, unreapedChildren()) << "the sleeper, and no orphan";

    PROCESS_INFORMATION instance = spawn(u"sh -c \"exit 7\"", FALSE);
    leaveOrphans();
    ASSERT_TRUE(orphansEnded({sleeperPid, (pid_t)instance.dwProcessId}));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(sleeper.hProcess, 300));
    EXPECT_EQ(7u, finish(instance)) << "not reaped by the sweep";
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(sleeper.hProcess, 100));
    EXPECT_EQ(before + 1, unreapedChildren()) << "the orphans went once the instance was read";
    TerminateProcess(sleeper.hProcess, 1);
    finish(sleeper);
    EXPECT_EQ(before, unreapedChildren());
}

TEST(GetExitCodeProcess, ChildWhoseHandlesWereClosedEarlyIsStillReaped) {
    size_t before = unreapedChildren();
    PROCESS_INFORMATION pi = spawn(u"sleep 0.2");
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(before + 1, unreapedChildren());
    // The layer's next look at its children (here: reading another one's exit
    // code) reaps the orphan once it has ended.
    PROCESS_INFORMATION other = spawn(u"/bin/true", FALSE);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(other.hProcess, 10000));
    for (int i = 0; i < 200 && unreapedChildren() > before; ++i) {
        Sleep(25);
        DWORD code;
        GetExitCodeProcess(other.hProcess, &code);
    }
    finish(other);
    EXPECT_EQ(before, unreapedChildren());
    EXPECT_FALSE(exitedChildWaiting());
    if (unreapedChildren() > before) kill((pid_t)pi.dwProcessId, SIGKILL);
}

// ---- Pipes and handle flags -----------------------------------------------------------------

TEST(Handles, PipesAndDuplicatesCarryTheAskedInheritance) {
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    DWORD flags = 99;
    ASSERT_TRUE(GetHandleInformation(r, &flags));
    EXPECT_EQ(0u, flags);
    // A whole hand-off record fits before anyone reads.
    char record[628] = {1};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(w, record, sizeof record, &written, NULL));
    EXPECT_EQ(sizeof record, written);

    HANDLE inherited, plain;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), r, GetCurrentProcess(), &inherited, 0, TRUE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(GetHandleInformation(inherited, &flags));
    EXPECT_EQ((DWORD)HANDLE_FLAG_INHERIT, flags);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), r, GetCurrentProcess(), &plain, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_EQ(-1, fcntl(layer::fdOf(r), F_GETFD)) << "source still open";
    ASSERT_TRUE(GetHandleInformation(plain, &flags));
    EXPECT_EQ(0u, flags);
    char back[628];
    EXPECT_EQ((ssize_t)sizeof back, read(layer::fdOf(plain), back, sizeof back));
    EXPECT_EQ(1, back[0]);

    ASSERT_TRUE(SetHandleInformation(plain, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(GetHandleInformation(plain, &flags));
    EXPECT_EQ((DWORD)HANDLE_FLAG_INHERIT, flags);
    ASSERT_TRUE(SetHandleInformation(plain, HANDLE_FLAG_INHERIT, 0));
    ASSERT_TRUE(GetHandleInformation(plain, &flags));
    EXPECT_EQ(0u, flags);

    HANDLE other;
    PROCESS_INFORMATION child = spawn(u"/bin/true");
    EXPECT_FALSE(DuplicateHandle(child.hProcess, w, GetCurrentProcess(), &other, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    finish(child);
    EXPECT_FALSE(SetHandleInformation(INVALID_HANDLE_VALUE, HANDLE_FLAG_INHERIT, 0));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    for (HANDLE h : {w, inherited, plain}) CloseHandle(h);
}

TEST(Handles, NoHandleLandsOnAStandardDescriptorWhenStandardStreamsAreClosed) {
    // With descriptor 0 closed, a plain pipe2 would return 0: a handle the
    // system takes for NULL and that a child's standard input would overwrite.
    int savedStdin = dup(0);
    close(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, GetStdHandle(STD_INPUT_HANDLE));
    HANDLE r = NULL, w = NULL, copy = NULL;
    BOOL piped = CreatePipe(&r, &w, NULL, 0);
    BOOL duplicated = piped && DuplicateHandle(GetCurrentProcess(), w, GetCurrentProcess(), &copy,
                                               0, TRUE, DUPLICATE_SAME_ACCESS);
    dup2(savedStdin, 0);
    close(savedStdin);
    ASSERT_TRUE(piped);
    ASSERT_TRUE(duplicated);
    EXPECT_GT(layer::fdOf(r), 2);
    EXPECT_GT(layer::fdOf(w), 2);
    EXPECT_GT(layer::fdOf(copy), 2);
    EXPECT_EQ(layer::handleOf(0), GetStdHandle(STD_INPUT_HANDLE));
    EXPECT_EQ(layer::handleOf(2), GetStdHandle(STD_ERROR_HANDLE));
    for (HANDLE h : {r, w, copy}) CloseHandle(h);
}

TEST(Handles, FilesOpenedWhileStandardInputIsClosedStayOffTheStandardDescriptors) {
    // A log file that landed on descriptor 0 would be taken for our standard
    // input, and a child's output slot would refuse it as the NULL handle: the
    // child's output would be lost.
    TempDir dir;
    dir.write("state", "x", 0644);
    std::u16string log = widen(dir.path + "/out.log");
    std::u16string state = widen(dir.path + "/state");
    std::u16string pattern = widen(dir.path + "\\*");
    int savedStdin = dup(0);
    close(0);
    HANDLE file = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    int crt = -1;
    errno_t opened = _wsopen_s(&crt, state.c_str(), _O_RDONLY, _SH_DENYNO, _S_IREAD);
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    if (file != INVALID_HANDLE_VALUE) {
        STARTUPINFOW si = withStdHandles(input, file, file);
        pi = spawn(u"sh -c \"echo logged\"", TRUE, 0, &si);
    }
    dup2(savedStdin, 0);
    close(savedStdin);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(INVALID_HANDLE_VALUE, input);
    EXPECT_EQ(0u, finish(pi));
    CloseHandle(file);
    std::ifstream in(dir.path + "/out.log");
    EXPECT_EQ("logged", std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 6));
    ASSERT_EQ(0, opened);
    EXPECT_GT(crt, 2);
    _close(crt);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    EXPECT_GT(layer::fdOf(search), 2);
    FindClose(search);
}

TEST(CreateProcess, AFailureAfterTheChildStartedLeavesNoChildRunning) {
    // With no descriptor left for the process handle the call must fail, and a
    // child left running would keep serving on whatever it inherited.
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    // all three above 2: placing them needs no new descriptor
    STARTUPINFOW si = withStdHandles(r, w, w);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    struct rlimit tight = saved;
    tight.rlim_cur = (rlim_t)lowestFree;
    std::u16string line = u"sh -c \"echo $$; exec sleep 30\"";
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    BOOL ok = CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    DWORD error = GetLastError();
    setrlimit(RLIMIT_NOFILE, &saved);
    CloseHandle(w);
    if (ok) finish(pi);
    EXPECT_FALSE(ok);
    EXPECT_EQ((DWORD)ERROR_TOO_MANY_OPEN_FILES, error);
    // A child that got as far as its shell told its pid; it must be gone.
    std::string said;
    char c;
    struct pollfd p = {layer::fdOf(r), POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(layer::fdOf(r), &c, 1) == 1 && c != '\n') said += c;
    CloseHandle(r);
    if (!said.empty()) {
        pid_t pid = (pid_t)atoi(said.c_str());
        bool alive = kill(pid, 0) == 0;
        EXPECT_FALSE(alive) << "child " << pid << " still runs";
        if (alive) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    EXPECT_FALSE(exitedChildWaiting());
}

TEST(GetExitCodeProcess, ANewChildOnTheReusedPidOfAnEndedOneIsNotTakenForIt) {
    // Once reaped, a pid can go to the next child while the old handles are
    // still open. Steering the kernel's next pid needs CAP_SYS_ADMIN.
    PROCESS_INFORMATION old = spawn(u"sh -c \"exit 3\"");
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(old.hProcess, 10000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(old.hProcess, &code)); // reaps it
    ASSERT_EQ(3u, code);
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    // the new child runs until the pipe is closed
    STARTUPINFOW si = withStdHandles(r, GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
    PROCESS_INFORMATION reused;
    memset(&reused, 0, sizeof reused);
    // Other processes may take the pid first; try a few times.
    for (int attempt = 0; attempt < 20 && reused.dwProcessId != old.dwProcessId; ++attempt) {
        if (reused.hProcess) {
            CloseHandle(w);
            finish(reused);
            CloseHandle(r);
            ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
            si.hStdInput = r;
        }
        FILE* next = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!next || fprintf(next, "%u", (unsigned)old.dwProcessId - 1) < 0 || fclose(next) != 0) {
            if (reused.hProcess) finish(reused);
            CloseHandle(r);
            CloseHandle(w);
            finish(old);
            GTEST_SKIP() << "cannot choose the next pid here";
        }
        reused = spawn(u"sh -c \"read x; exit 9\"", TRUE, 0, &si);
    }
    if (reused.dwProcessId != old.dwProcessId) {
        CloseHandle(w);
        finish(reused);
        CloseHandle(r);
        finish(old);
        GTEST_SKIP() << "the pid went elsewhere every time";
    }
    EXPECT_TRUE(GetExitCodeProcess(reused.hProcess, &code));
    EXPECT_EQ((DWORD)STILL_ACTIVE, code);
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(reused.hProcess, 0));
    EXPECT_TRUE(GetExitCodeProcess(old.hThread, &code));
    EXPECT_EQ(3u, code);
    CloseHandle(w);
    EXPECT_EQ(9u, finish(reused));
    CloseHandle(r);
    EXPECT_EQ(3u, finish(old));
}
