// Built twice: into layer_tests over the shipped layer, and into
// layer_fp_tests (with VEK_FAILPOINTS defined) over the test-only layer.
#include "platform/layer.h"
#include "tests/layer/scratch_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

TEST(FailpointText, ParsesRulesAndRefusesMalformedText) {
    std::vector<layer::FailpointRule> rules;
    ASSERT_TRUE(layer::parseFailpoints("HeapAlloc:3:8,WriteFile:1+:109", rules));
    ASSERT_EQ(2u, rules.size());
    EXPECT_EQ("HeapAlloc", rules[0].operation);
    EXPECT_EQ(3u, rules[0].call);
    EXPECT_FALSE(rules[0].andLater);
    EXPECT_EQ(8u, rules[0].error);
    EXPECT_EQ("WriteFile", rules[1].operation);
    EXPECT_TRUE(rules[1].andLater);
    EXPECT_EQ(109u, rules[1].error);

    EXPECT_TRUE(layer::parseFailpoints("", rules));
    EXPECT_TRUE(rules.empty());

    const char* malformed[] = {
        "HeapAlloc",        "HeapAlloc:1",     ":1:8",          "HeapAlloc:0:8",
        "HeapAlloc:x:8",    "HeapAlloc:1:",    "HeapAlloc:1:8,", "HeapAlloc:1:8:9",
        "HeapAlloc:+:8",    "HeapAlloc:1++:8", "HeapAlloc: 1:8", "HeapAlloc:1:-8",
        "HeapAlloc:1:99999999999",
    };
    for (const char* text : malformed) {
        rules.assign(1, layer::FailpointRule{"x", 1, false, 1});
        EXPECT_FALSE(layer::parseFailpoints(text, rules)) << text;
        EXPECT_TRUE(rules.empty()) << text;
    }
}

TEST(FailpointText, ChoosesTheNumberedCallOrEveryLaterOne) {
    std::vector<layer::FailpointRule> rules;
    ASSERT_TRUE(layer::parseFailpoints("ReadFile:2:30,ReadFile:4+:109,CloseHandle:1:6", rules));
    struct Row {
        const char* operation;
        unsigned long call;
        bool fails;
        DWORD error;
    } rows[] = {
        {"ReadFile", 1, false, 0},   {"ReadFile", 2, true, 30},   {"ReadFile", 3, false, 0},
        {"ReadFile", 4, true, 109},  {"ReadFile", 900, true, 109}, {"CloseHandle", 1, true, 6},
        {"CloseHandle", 2, false, 0}, {"Read", 2, false, 0},       {"ReadFileW", 2, false, 0},
    };
    for (const Row& row : rows) {
        DWORD error = 0;
        EXPECT_EQ(row.fails, layer::failpointDue(rules, row.operation, row.call, &error))
            << row.operation << " call " << row.call;
        EXPECT_EQ(row.error, error) << row.operation << " call " << row.call;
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
const bool armed = setenv("VEK_FAILPOINTS",
                          "HeapAlloc:2:8,CreateFileW:2+:32,_wsopen_s:1:13,"
                          "MultiByteToWideChar:1:1113",
                          1) == 0;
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

#endif
