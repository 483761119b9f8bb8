// Bounded wide-string functions and 8-bit to wide conversion.
#include "strings/strings.h"
#include "core/fatal.h"
#include "tests/unit/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

typedef std::basic_string<WCHAR> WideText;

WideText wide(const char* ascii)
{
    WideText text;
    for (; *ascii != 0; ++ascii) text.push_back((WCHAR)(unsigned char)*ascii);
    return text;
}

std::string narrow(const WCHAR* text)
{
    std::string out;
    for (; *text != 0; ++text) out.push_back(*text < 128 ? (char)*text : '?');
    return out;
}

const size_t kRoom = 16;
const WCHAR kUntouched = (WCHAR)'#';

// A destination with guard characters behind it, so that any write past the
// count handed to the function shows.
struct Destination {
    std::vector<WCHAR> cells;
    explicit Destination(const char* initial) : cells(kRoom + 8, kUntouched)
    {
        for (size_t i = 0; initial[i] != 0; ++i) cells[i] = (WCHAR)initial[i];
    }
    WCHAR* data() { return cells.data(); }
    // The cells up to the first terminator, or all of the first `count`.
    std::string text(size_t count) const
    {
        std::string out;
        for (size_t i = 0; i < count && cells[i] != 0; ++i) out.push_back((char)cells[i]);
        return out;
    }
    bool sameFrom(size_t index, const Destination& before) const
    {
        for (size_t i = index; i < cells.size(); ++i)
            if (cells[i] != before.cells[i]) return false;
        return true;
    }
};

enum Operation { COPY, COPY_N, CONCAT };

struct BoundedCase {
    const char* what;
    Operation operation;
    const char* initial; // destination text before the call; no terminator when unterminated
    bool terminated;
    size_t count;
    const char* source;
    size_t most;
    HRESULT status;
    const char* result; // destination text after the call; NULL: nothing written
};

const BoundedCase kBoundedCases[] = {
    {"copy of four characters into 4 is cut to three", COPY, "", true, 4, "abcd", 0,
     STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
    {"copy of four characters into 5 fits", COPY, "", true, 5, "abcd", 0, S_OK, "abcd"},
    {"copy into count 0 writes nothing", COPY, "zz", false, 0, "abcd", 0, E_INVALIDARG, NULL},
    {"copy into a count above the largest writes nothing", COPY, "zz", false,
     (size_t)STRSAFE_MAX_CCH + 1, "abcd", 0, E_INVALIDARG, NULL},
    {"copy of an empty source leaves an empty string", COPY, "zz", false, 3, "", 0, S_OK, ""},
    {"copy into count 1 leaves only the terminator", COPY, "zz", false, 1, "abcd", 0,
     STRSAFE_E_INSUFFICIENT_BUFFER, ""},
    {"copyN stops after the given number of characters", COPY_N, "", true, 10, "abcdef", 3, S_OK, "abc"},
    {"copyN stops early when the source ends first", COPY_N, "", true, 10, "ab", 5, S_OK, "ab"},
    {"copyN with most equal to the room is cut", COPY_N, "", true, 3, "abcdef", 3,
     STRSAFE_E_INSUFFICIENT_BUFFER, "ab"},
    {"copyN of no characters leaves an empty string", COPY_N, "zz", false, 4, "abc", 0, S_OK, ""},
    {"copyN with most above the largest writes nothing", COPY_N, "zz", false, 4, "abc",
     (size_t)STRSAFE_MAX_CCH + 1, E_INVALIDARG, NULL},
    {"copyN into count 0 writes nothing", COPY_N, "zz", false, 0, "abc", 2, E_INVALIDARG, NULL},
    {"concat of two behind two into 4 is cut to three", CONCAT, "ab", true, 4, "cd", 0,
     STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
    {"concat of two behind two into 5 fits", CONCAT, "ab", true, 5, "cd", 0, S_OK, "abcd"},
    {"concat onto an unterminated destination writes nothing", CONCAT, "abcd", false, 4, "x", 0,
     E_INVALIDARG, NULL},
    {"concat with count 0 writes nothing", CONCAT, "", true, 0, "x", 0, E_INVALIDARG, NULL},
    {"concat onto a full destination is cut to what was there", CONCAT, "abc", true, 4, "d", 0,
     STRSAFE_E_INSUFFICIENT_BUFFER, "abc"},
    {"concat with a count above the largest writes nothing", CONCAT, "ab", true,
     (size_t)STRSAFE_MAX_CCH + 1, "c", 0, E_INVALIDARG, NULL},
    {"concat of an empty source keeps the text", CONCAT, "ab", true, 3, "", 0, S_OK, "ab"},
};

TEST(BoundedStrings, FollowTheSafeStringContracts)
{
    for (const BoundedCase& c : kBoundedCases) {
        SCOPED_TRACE(c.what);
        Destination before(c.initial);
        if (c.terminated) before.cells[strlen(c.initial)] = 0;
        Destination dst = before;
        WideText source = wide(c.source);
        // None of them may touch the last error.
        SetLastError(4321);
        HRESULT status = S_OK;
        switch (c.operation) {
        case COPY: status = boundedCopy(dst.data(), c.count, source.c_str()); break;
        case COPY_N: status = boundedCopyN(dst.data(), c.count, source.c_str(), c.most); break;
        case CONCAT: status = boundedConcat(dst.data(), c.count, source.c_str()); break;
        }
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(4321u, GetLastError());
        if (c.result == NULL) {
            EXPECT_EQ(before.cells, dst.cells) << "the destination changed";
        } else {
            size_t length = strlen(c.result);
            EXPECT_EQ(c.result, dst.text(kRoom));
            EXPECT_EQ(0, dst.cells[length]) << "the result is not terminated";
            size_t end = c.count < kRoom ? c.count : kRoom;
            EXPECT_TRUE(dst.sameFrom(end, before)) << "written past the count";
        }
    }
}

TEST(BoundedStrings, LengthNeedsATerminatorWithinTheLargestCount)
{
    struct {
        const char* text;
        size_t largest;
        HRESULT status;
        size_t length;
    } cases[] = {
        {"abc", 3, E_INVALIDARG, 0},
        {"abc", 4, S_OK, 3},
        {"", 1, S_OK, 0},
        {"abc", 0, E_INVALIDARG, 0},
        {"abc", (size_t)STRSAFE_MAX_CCH + 1, E_INVALIDARG, 0},
        {"abc", (size_t)STRSAFE_MAX_CCH, S_OK, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " within " + std::to_string(c.largest));
        WideText text = wide(c.text);
        size_t length = 99;
        SetLastError(4321);
        EXPECT_EQ(c.status, boundedLength(text.c_str(), c.largest, &length));
        EXPECT_EQ(c.length, length);
        EXPECT_EQ(c.status, boundedLength(text.c_str(), c.largest, NULL));
        EXPECT_EQ(4321u, GetLastError());
    }
    size_t length = 99;
    EXPECT_EQ(E_INVALIDARG, boundedLength(NULL, 4, &length));
    EXPECT_EQ(0u, length);
}

TEST(TextConversion, AsciiTextConvertsCharacterForCharacter)
{
    EXPECT_EQ(5, getTCHARSize("abcd"));
    WCHAR dst[8];
    for (WCHAR& c : dst) c = kUntouched;
    toTCHAR(dst, 5, "abcd");
    EXPECT_EQ("abcd", narrow(dst));
    EXPECT_EQ(kUntouched, dst[5]);
}

TEST(TextConversion, BytesAboveAsciiSurviveTheRoundTripThroughTheAnsiCodePage)
{
    const char* texts[] = {"caf\xe9", "\xc3\xa9t\xc3\xa9", "\xff\x80 x"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        int size = getTCHARSize(text);
        ASSERT_GE(size, 2);
        std::vector<WCHAR> converted((size_t)size);
        toTCHAR(converted.data(), size, text);
        EXPECT_EQ(0, converted[(size_t)size - 1]);
        char back[32] = {};
        int bytes = WideCharToMultiByte(CP_ACP, 0, converted.data(), -1, back, sizeof back, NULL, NULL);
        ASSERT_GT(bytes, 0);
        EXPECT_STREQ(text, back);
    }
}

// A home for the fatal exit's log, and a file that takes the console output
// of a death test's child (a death test sees only standard error).
class TextConversionDeathTest : public ::testing::Test {
protected:
    fs::path home;

    void SetUp() override
    {
        enterTempHome(home, "vek-convert-");
    }
    void TearDown() override
    {
        leaveTempHome(home);
    }

    // Sends standard output to the console file; for the child to call.
    void captureStdout() const
    {
        if (freopen((home / "console.txt").string().c_str(), "w", stdout) == NULL) abort();
    }
    // The file read in text mode, so that Windows line ends read as LF.
    std::string text(const char* name) const
    {
        std::ifstream in(home / name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The exit log without the time in front.
    std::string loggedLine() const
    {
        std::string line = text("logs/vekExit.log");
        return line.substr(std::min<size_t>(line.size(), 9));
    }
};

TEST_F(TextConversionDeathTest, FailuresEndTheSupervisorWithCode16)
{
    const std::string invalid = "Invalid parameters passed into getTCHARSize function\n";
    const std::string logged = ".  ExitStatus: 16";
    EXPECT_EXIT((captureStdout(), getTCHARSize("")), ::testing::ExitedWithCode(EXIT_BAD_PATH), "");
    EXPECT_EQ(invalid, text("console.txt"));
    EXPECT_EQ("nvalid parameters passed into getTCHARSize function" + logged, loggedLine());

    EXPECT_EXIT((captureStdout(), getTCHARSize(NULL)), ::testing::ExitedWithCode(EXIT_BAD_PATH), "");
    EXPECT_EQ(invalid, text("console.txt"));

    WCHAR dst[4];
    EXPECT_EXIT((captureStdout(), toTCHAR(dst, 4, "abcd")), ::testing::ExitedWithCode(EXIT_BAD_PATH), "");
    EXPECT_EQ("Error converting from char to tchar. Error = 122", text("console.txt"));
    EXPECT_EQ("Error converting MultibyteToWideChar" + logged, loggedLine());
}

} // namespace
