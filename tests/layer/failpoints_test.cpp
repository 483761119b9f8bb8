// Built twice: into layer_tests over the shipped layer, and into
// layer_fp_tests (with VEK_FAILPOINTS defined) over the test-only layer.
#include "platform/layer.h"
#include "tests/layer/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(FailpointText, ParsesRulesAndRefusesMalformedText) {
    std::vector<layer::FailpointRule> rules;
    struct Row {
        const char* text;
        layer::FailpointRule rule;
    } wellFormed[] = {
        {"HeapAlloc:3:8", {"HeapAlloc", 3, false, 8, false}},
        {"WriteFile:1+:109", {"WriteFile", 1, true, 109, false}},
        {"DeleteFileW:100:stop", {"DeleteFileW", 100, false, 0, true}},
        {"FindNextFileW:2+:stop", {"FindNextFileW", 2, true, 0, true}},
    };
    for (const Row& row : wellFormed) {
        ASSERT_TRUE(layer::parseFailpoints(row.text, rules)) << row.text;
        ASSERT_EQ(1u, rules.size()) << row.text;
        EXPECT_EQ(row.rule.operation, rules[0].operation) << row.text;
        EXPECT_EQ(row.rule.call, rules[0].call) << row.text;
        EXPECT_EQ(row.rule.andLater, rules[0].andLater) << row.text;
        EXPECT_EQ(row.rule.error, rules[0].error) << row.text;
        EXPECT_EQ(row.rule.stop, rules[0].stop) << row.text;
    }
    ASSERT_TRUE(layer::parseFailpoints("HeapAlloc:3:8,DeleteFileW:100:stop,WriteFile:1+:109", rules));
    ASSERT_EQ(3u, rules.size());
    EXPECT_EQ("HeapAlloc", rules[0].operation);
    EXPECT_TRUE(rules[1].stop);
    EXPECT_EQ("WriteFile", rules[2].operation);
    EXPECT_FALSE(rules[2].stop);

    EXPECT_TRUE(layer::parseFailpoints("", rules));
    EXPECT_TRUE(rules.empty());

    const char* malformed[] = {
        "HeapAlloc",        "HeapAlloc:1",     ":1:8",           "HeapAlloc:0:8",
        "HeapAlloc:x:8",    "HeapAlloc:1:",    "HeapAlloc:1:8,", "HeapAlloc:1:8:9",
        "HeapAlloc:+:8",    "HeapAlloc:1++:8", "HeapAlloc: 1:8", "HeapAlloc:1:-8",
        "HeapAlloc:1:99999999999",
        // The stop is the one word, in lower case, in place of the error.
        "DeleteFileW:stop", "DeleteFileW:0:stop", "DeleteFileW:1:Stop", "DeleteFileW:1:sto",
        "DeleteFileW:1:stop8", "DeleteFileW:1: stop", "DeleteFileW:1:stop:8", "DeleteFileW:stop:8",
    };
    for (const char* text : malformed) {
        rules.assign(1, layer::FailpointRule{"x", 1, false, 1, false});
        EXPECT_FALSE(layer::parseFailpoints(text, rules)) << text;
        EXPECT_TRUE(rules.empty()) << text;
    }
}

TEST(FailpointText, ChoosesTheNumberedCallOrEveryLaterOne) {
    std::vector<layer::FailpointRule> rules;
    ASSERT_TRUE(layer::parseFailpoints("ReadFile:2:30,ReadFile:4+:109,CloseHandle:1:6,ReadFile:3:stop,"
                                       "CloseHandle:1:stop,WriteFile:2+:stop,WriteFile:3:5",
                                       rules));
    // A stop freezes the call; whether it then fails is up to the other rules.
    struct Row {
        const char* operation;
        unsigned long call;
        bool stops, fails;
        DWORD error;
    } rows[] = {
        {"ReadFile", 1, false, false, 0},    {"ReadFile", 2, false, true, 30},
        {"ReadFile", 3, true, false, 0},     {"ReadFile", 4, false, true, 109},
        {"ReadFile", 900, false, true, 109}, {"CloseHandle", 1, true, true, 6},
        {"CloseHandle", 2, false, false, 0}, {"WriteFile", 1, false, false, 0},
        {"WriteFile", 2, true, false, 0},    {"WriteFile", 3, true, true, 5},
        {"WriteFile", 50, true, false, 0},   {"Read", 2, false, false, 0},
        {"ReadFileW", 2, false, false, 0},
    };
    for (const Row& row : rows) {
        layer::FailpointAction due = layer::failpointDue(rules, row.operation, row.call);
        EXPECT_EQ(row.stops, due.stop) << row.operation << " call " << row.call;
        EXPECT_EQ(row.fails, due.fail) << row.operation << " call " << row.call;
        EXPECT_EQ(row.error, due.error) << row.operation << " call " << row.call;
    }
}

#ifndef VEK_FAILPOINTS

TEST(Failpoints, TheShippedLayerIgnoresTheEnvironment) {
    setenv("VEK_FAILPOINTS", "HeapAlloc:1+:8,CreateFileW:1+:5", 1);
    void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8);
    EXPECT_NE(nullptr, p);
    HeapFree(GetProcessHeap(), 0, p);
    EXPECT_FALSE(layer::failpoint("HeapAlloc"));
    unsetenv("VEK_FAILPOINTS");
}

#else

namespace {
// Armed before main, so before the layer reads the variable at its first check.
// Nothing here but the stop test calls GetCurrentDirectoryW, and that in a child.
const bool armed = setenv("VEK_FAILPOINTS",
                          "HeapAlloc:2:8,CreateFileW:2+:32,_wsopen_s:1:13,"
                          "MultiByteToWideChar:1:1113,GetCurrentDirectoryW:2:stop",
                          1) == 0;

// waitpid for `child` with WNOHANG, retried for at most ten seconds.
bool waitForChild(pid_t child, int options, int* status) {
    for (int i = 0; i < 2000; ++i) {
        pid_t got = waitpid(child, status, options | WNOHANG);
        if (got == child) return true;
        if (got < 0) return false;
        usleep(5000);
    }
    return false;
}

// What the pipe holds now, without waiting.
std::string drain(int fd) {
    std::string text;
    char buffer[16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)n);
    return text;
}
} // namespace

TEST(Failpoints, TheNumberedCallFailsWithTheGivenErrorAndOnlyThatOne) {
    ASSERT_TRUE(armed);
    HANDLE heap = GetProcessHeap();
    void* first = HeapAlloc(heap, HEAP_ZERO_MEMORY, 8);
    SetLastError(0);
    void* second = HeapAlloc(heap, HEAP_ZERO_MEMORY, 8);
    DWORD error = GetLastError();
    void* third = HeapAlloc(heap, HEAP_ZERO_MEMORY, 8);
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, error);
    EXPECT_NE(nullptr, third);
    HeapFree(heap, 0, first);
    HeapFree(heap, 0, third);

    WCHAR wide[8];
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 8));
    EXPECT_EQ((DWORD)ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 8));
}

TEST(Failpoints, APlusRuleFailsThatCallAndEveryLaterOne) {
    layertest::ScratchDir dir("fp");
    ASSERT_FALSE(dir.path.empty());
    std::string path = dir.path + "\\f";
    std::u16string wide = layer::fromAcp(path.data(), path.size());
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    for (int call = 2; call <= 4; ++call) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(wide.c_str(), GENERIC_WRITE, 0, NULL,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL))
            << "call " << call;
        EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
    }
    int fd = 0;
    EXPECT_EQ(13, _wsopen_s(&fd, wide.c_str(), _O_RDONLY, _SH_DENYNO, _S_IREAD));
    EXPECT_EQ(-1, fd);
}

// A child makes two calls and says after each whether it succeeded: while it
// stands stopped only the first has answered, and once continued the second
// answers as usual.
TEST(Failpoints, AStopRuleStopsTheProcessAtThatCallWhichThenGoesOn) {
    ASSERT_TRUE(armed);
    int said[2];
    ASSERT_EQ(0, pipe(said));
    ASSERT_EQ(0, fcntl(said[0], F_SETFL, O_NONBLOCK));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(said[0]);
        WCHAR dir[MAX_PATH];
        for (const char* mark : {"1", "2"}) {
            bool answered = GetCurrentDirectoryW(MAX_PATH, dir) != 0;
            if (write(said[1], answered ? mark : "x", 1) != 1) _exit(3);
        }
        _exit(0);
    }
    close(said[1]);
    int status = 0;
    bool stopped = waitForChild(child, WUNTRACED, &status) && WIFSTOPPED(status);
    if (!stopped) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        close(said[0]);
        FAIL() << "the child did not stop";
    }
    EXPECT_EQ(SIGSTOP, WSTOPSIG(status));
    EXPECT_EQ("1", drain(said[0]));
    ASSERT_EQ(0, kill(child, SIGCONT));
    bool ended = waitForChild(child, 0, &status);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("2", drain(said[0]));
    close(said[0]);
}

#endif
