// Command-line assembly: the substring search, token replacement and the
// joined command line an instance is started with.
#include "platform/winapi.h"

#include "config/config.h"
#include "core/fatal.h"
#include "tests/unit/temp_home.h"
#include "launch/launch.h"
#include "strings/strings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::basic_string<WCHAR> Wide;

Wide wide(const char* ascii)
{
    Wide out;
    for (const char* p = ascii; *p != 0; ++p) out.push_back((WCHAR)*p);
    return out;
}

std::string narrow(const WCHAR* text)
{
    std::string out;
    for (const WCHAR* p = text; *p != 0; ++p) out.push_back((char)*p);
    return out;
}

// Console lines without the CR that a text-mode stream adds on Windows.
std::string withoutCR(std::string text)
{
    std::string out;
    for (char c : text)
        if (c != '\r') out.push_back(c);
    return out;
}

struct FindCase {
    const char* haystack;
    const char* needle;
    int expected;
};

TEST(FindSubstring, FindsTheFirstOccurrenceOrNone)
{
    const FindCase cases[] = {
        {"ab$INSTANCE_ID", "$INSTANCE_ID", 2},
        {"$INSTANCE_ID", "$INSTANCE_ID", 0},
        {"$INSTA", "$INSTANCE_ID", -1},
        {"", "$INSTANCE_ID", -1},
        // A mismatch restarts at the next position, so an overlapping start is found.
        {"$$INSTANCE_ID", "$INSTANCE_ID", 1},
        {"$INSTANCE_I$INSTANCE_ID", "$INSTANCE_ID", 11},
        {"x$instance_id", "$INSTANCE_ID", -1},
        {"a$ISFIRSTRUN b$ISFIRSTRUN", "$ISFIRSTRUN", 1},
        {"abc", "", -1},
    };
    for (const FindCase& c : cases) {
        Wide haystack = wide(c.haystack), needle = wide(c.needle);
        EXPECT_EQ(c.expected, findSubstring(haystack.c_str(), needle.c_str()))
            << c.haystack << " / " << c.needle;
    }
    EXPECT_EQ(-1, findSubstring(NULL, TEXT("$ISFIRSTRUN")));
}

struct ReplaceCase {
    const char* text;
    const char* token;
    const char* replacement;
    const char* expected;
};

TEST(ReplaceToken, ReplacesOnlyTheFirstExactOccurrence)
{
    const ReplaceCase cases[] = {
        {"-a=$INSTANCE_ID -b=$INSTANCE_ID", "$INSTANCE_ID", "3", "-a=3 -b=$INSTANCE_ID"},
        {"$INSTANCE_ID.log", "$INSTANCE_ID", "12", "12.log"},
        {"$ISFIRSTRUN2", "$ISFIRSTRUN", "false", "false2"},
        {"pre$ISFIRSTRUN", "$ISFIRSTRUN", "true", "pretrue"},
        {"$ISFIRSTRUN", "$ISFIRSTRUN", "", ""},
    };
    for (const ReplaceCase& c : cases) {
        Wide text = wide(c.text), token = wide(c.token), replacement = wide(c.replacement);
        WCHAR* result = replaceToken(&text[0], token.c_str(), replacement.c_str());
        ASSERT_NE(result, &text[0]) << c.text;
        EXPECT_EQ(c.expected, narrow(result)) << c.text;
        EXPECT_EQ(c.text, narrow(text.c_str())) << "the entry itself is left as it was";
        HeapFree(GetProcessHeap(), 0, result);
    }
}

TEST(ReplaceToken, ReturnsTheSameTextWhenTheTokenIsAbsent)
{
    Wide text = wide("-id=$instance_id");
    EXPECT_EQ(&text[0], replaceToken(&text[0], TEXT("$INSTANCE_ID"), TEXT("1")));
}

// A program command list as the command file reader leaves it.
class BuildCmdLine : public ::testing::Test {
protected:
    std::vector<Wide> entries;
    std::vector<WCHAR*> pointers;

    void SetUp() override
    {
        // Enough rows for every id the cases use.
        instanceCapacity = 16;
        instanceTable = (InstanceSlot*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                 instanceCapacity * sizeof(InstanceSlot));
        ASSERT_NE(instanceTable, nullptr);
        for (int id = 0; id < instanceCapacity; ++id) instanceTable[id].state = -1;
        savedProgCmd = progCmd;
        savedCount = progCmdCount;
        savedBytes = progCmdBytes;
    }
    void TearDown() override
    {
        progCmd = savedProgCmd;
        progCmdCount = savedCount;
        progCmdBytes = savedBytes;
        HeapFree(GetProcessHeap(), 0, instanceTable);
        instanceTable = NULL;
        instanceCapacity = 0;
    }

    void useEntries(const std::vector<const char*>& texts)
    {
        entries.clear();
        pointers.clear();
        int bytes = (int)sizeof(WCHAR); // the end mark
        for (const char* t : texts) {
            entries.push_back(wide(t));
            bytes += (int)((entries.back().size() + 1) * sizeof(WCHAR));
        }
        for (Wide& e : entries) pointers.push_back(&e[0]);
        pointers.push_back(NULL);
        progCmd = pointers.data();
        progCmdCount = (int)texts.size();
        progCmdBytes = bytes;
    }

    // Builds the line for the id and returns it, with the console text in *output.
    std::string build(int id, std::string* output = NULL)
    {
        testing::internal::CaptureStdout();
        WCHAR* cmdLine = buildCmdLine(id);
        std::string printed = withoutCR(testing::internal::GetCapturedStdout());
        if (output != NULL) *output = printed;
        std::string result = narrow(cmdLine);
        HeapFree(GetProcessHeap(), 0, cmdLine);
        return result;
    }

private:
    WCHAR** savedProgCmd = NULL;
    int savedCount = 0;
    int savedBytes = 0;
};

struct LineCase {
    std::vector<const char*> entries;
    int id;
    int launchCount;
    const char* expected;
};

TEST_F(BuildCmdLine, ReplacesTokensPerEntryAndJoinsWithSingleBlanks)
{
    const LineCase cases[] = {
        {{"prog.exe", "-id=$INSTANCE_ID", "-first=$ISFIRSTRUN"}, 0, 0,
         "prog.exe -id=0 -first=true"},
        {{"prog.exe", "-id=$INSTANCE_ID", "-first=$ISFIRSTRUN"}, 1, 1,
         "prog.exe -id=1 -first=false"},
        // An entry that held the first-run token keeps its id token.
        {{"p", "$ISFIRSTRUN:$INSTANCE_ID"}, 0, 0, "p true:$INSTANCE_ID"},
        {{"p", "-a=$INSTANCE_ID -b=$INSTANCE_ID"}, 3, 0, "p -a=3 -b=$INSTANCE_ID"},
        {{"p", "$INSTANCE_ID.log"}, 12, 0, "p 12.log"},
        {{"p", "$instance_id", "$isfirstrun"}, 2, 0, "p $instance_id $isfirstrun"},
        {{"p", "$ISFIRSTRUN2"}, 2, 5, "p false2"},
        {{"only.exe"}, 0, 0, "only.exe"},
    };
    for (const LineCase& c : cases) {
        useEntries(c.entries);
        instanceTable[c.id].launchCount = c.launchCount;
        EXPECT_EQ(c.expected, build(c.id)) << c.expected;
        instanceTable[c.id].launchCount = 0;
    }
}

TEST_F(BuildCmdLine, WritesIdsOfAnyWidth)
{
    useEntries({"p", "-id=$INSTANCE_ID", "$INSTANCE_ID.log"});
    for (int id : {7, 1234567890, 2147483647}) {
        WCHAR* second = replaceInstanceId(id, 1);
        WCHAR* third = replaceInstanceId(id, 2);
        std::string digits = std::to_string(id);
        EXPECT_EQ("-id=" + digits, narrow(second));
        EXPECT_EQ(digits + ".log", narrow(third));
        HeapFree(GetProcessHeap(), 0, second);
        HeapFree(GetProcessHeap(), 0, third);
    }
}

TEST_F(BuildCmdLine, PrintsItsSizeNameAndResult)
{
    useEntries({"a", "bc"});
    ASSERT_EQ(12, progCmdBytes);
    std::string output;
    EXPECT_EQ("a bc", build(0, &output));
    EXPECT_EQ("cmdLine size = 14\nfileName: [a]\ncmdLine now: [a bc]\n", output);
}

TEST_F(BuildCmdLine, KeepsTheFirstEntryAsTheFileName)
{
    useEntries({"$INSTANCE_ID.exe", "-x"});
    std::string output;
    EXPECT_EQ("2.exe -x", build(2, &output));
    ASSERT_NE(fileName, nullptr);
    EXPECT_EQ("2.exe", narrow(fileName));
    EXPECT_NE(output.find("fileName: [2.exe]\n"), std::string::npos) << output;

    useEntries({"other.exe"});
    build(0);
    EXPECT_EQ("other.exe", narrow(fileName));
}

TEST_F(BuildCmdLine, AnEmptyListGivesAnEmptyLine)
{
    useEntries({});
    std::string output;
    EXPECT_EQ("", build(0, &output));
    EXPECT_EQ("cmdLine size = 4\ncmdLine now: []\n", output);
}

TEST_F(BuildCmdLine, GrowsWhenTheEntriesOutgrowTheCapacity)
{
    // A byte count too small for the entries forces the growth path.
    useEntries({"first", "second", "third"});
    progCmdBytes = 0;
    std::string output;
    EXPECT_EQ("first second third", build(0, &output));
    EXPECT_EQ("cmdLine size = 2\nReallocating cmdLine\nfileName: [first]\n"
              "cmdLine now: [first second third]\n",
              output);
}

// What one build shows: the console text, and the line or the fatal exit.
struct Outcome {
    std::string console;
    std::string line;
    int exitCode = -1; // -1: the line was returned
    std::string message;
};

// The join as it was first written, the reference for the one that appends at
// a known end: before every append it scanned the whole line for its end and
// appended with a concatenation that scanned it again.
Outcome scanningBuild(int id)
{
    Outcome out;
    size_t capacity = (size_t)progCmdBytes + 2;
    std::vector<WCHAR> line(capacity, 0);
    out.console = "cmdLine size = " + std::to_string((int)capacity) + "\n";
    const WCHAR* firstRun = instanceTable[id].launchCount == 0 ? TEXT("true") : TEXT("false");
    size_t used = 0;
    for (int i = 0; i < progCmdCount; ++i) {
        WCHAR* text = replaceToken(progCmd[i], TEXT("$ISFIRSTRUN"), firstRun);
        if (text == progCmd[i]) text = replaceInstanceId(id, i);
        size_t length = 0;
        boundedLength(text, STRSAFE_MAX_CCH, &length);
        if (used + length >= capacity) {
            out.console += "Reallocating cmdLine\n";
            capacity += 1024;
            line.resize(capacity, 0);
        }
        bool failed = false;
        if (i == 0) {
            out.console += "fileName: [" + narrow(text) + "]\n";
            if (boundedCopy(line.data(), capacity, text) != S_OK) {
                failed = true;
                out.console += "Unable to copy first entry to cmdLine. Error N\n";
                out.message = "Unable to concat progCmd";
            }
        } else {
            size_t end = 0;
            if (boundedLength(line.data(), capacity, &end) != S_OK ||
                boundedCopy(line.data() + end, capacity - end, TEXT(" ")) != S_OK ||
                boundedConcat(line.data(), capacity, text) != S_OK) {
                failed = true;
                out.console += "Unable to concat to cmdLine.\n";
                out.message = "Unable to concat to cmdLine";
            }
        }
        if (text != progCmd[i]) HeapFree(GetProcessHeap(), 0, text);
        if (failed) {
            out.exitCode = EXIT_BAD_PATH;
            return out;
        }
        used += length;
    }
    out.line = narrow(line.data());
    out.console += "cmdLine now: [" + out.line + "]\n";
    return out;
}

// Error numbers depend on what failed last in the process; the rows fix only
// that one is printed.
std::string withoutErrorNumbers(const std::string& text)
{
    return std::regex_replace(text, std::regex("Error -?[0-9]+"), "Error N");
}

// Builds lines where a fatal exit can end the build, with a home directory for
// the exit log and a file that takes the console of the ended process.
class BuildCmdLineAsBefore : public BuildCmdLine {
protected:
    std::filesystem::path home;

    void SetUp() override
    {
        BuildCmdLine::SetUp();
        enterTempHome(home, "vek-cmdline-");
    }
    void TearDown() override
    {
        leaveTempHome(home);
        BuildCmdLine::TearDown();
    }

    static std::string contents(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Outcome linearBuild(int id, int exitCode)
    {
        Outcome out;
        if (exitCode < 0) {
            out.line = build(id, &out.console);
            return out;
        }
        std::string consolePath = (home / "console.txt").string();
        EXPECT_EXIT(
            {
                if (freopen(consolePath.c_str(), "w", stdout) == NULL) exit(99);
                buildCmdLine(id);
                exit(98);
            },
            ::testing::ExitedWithCode(exitCode), "");
        out.console = withoutCR(contents(consolePath));
        out.exitCode = exitCode;
        std::string log = contents(home / "logs" / "vekExit.log");
        // "hh:mm:ss <message>.  ExitStatus: <code>"
        size_t from = log.find(' '), to = log.find(".  ExitStatus: ");
        if (from != std::string::npos && to != std::string::npos && to > from)
            out.message = log.substr(from + 1, to - from - 1);
        return out;
    }
};

struct JoinCase {
    const char* what;
    std::vector<std::string> entries;
    int bytes; // the list's byte count, -1 for the one the command file reader gives
    int id;
    int launchCount;
};

TEST_F(BuildCmdLineAsBefore, GivesTheLinesAndFailuresOfTheScanningJoin)
{
    std::vector<std::string> many, tiny;
    for (int i = 0; i < 1500; ++i)
        many.push_back(i % 7 == 0 ? "-Dn" + std::to_string(i) + "=$INSTANCE_ID"
                       : i % 11 == 0 ? "$ISFIRSTRUN" : "-Xopt" + std::to_string(i));
    for (int i = 0; i < 600; ++i) tiny.push_back("x");
    const JoinCase cases[] = {
        {"tokens", {"prog.exe", "-id=$INSTANCE_ID", "-first=$ISFIRSTRUN", "$ISFIRSTRUN:$INSTANCE_ID"}, -1, 3, 1},
        {"a long list", many, -1, 5, 0},
        {"one entry", {"only.exe"}, -1, 0, 0},
        {"empty list", {}, -1, 0, 0},
        {"empty entries", {"a", "", "b", ""}, -1, 0, 0},
        {"growth", {"first", "second", "third"}, 0, 0, 0},
        {"no room for the blank", {"a", "", "", ""}, 0, 0, 0},
        {"no room for the entry", {"ab", "c"}, 2, 0, 0},
        {"growth, then no room", tiny, 0, 0, 0},
        {"first entry too long even grown", {std::string(1100, 'p'), "-x"}, 0, 0, 0},
    };
    for (const JoinCase& c : cases) {
        std::vector<const char*> texts;
        for (const std::string& e : c.entries) texts.push_back(e.c_str());
        useEntries(texts);
        if (c.bytes >= 0) progCmdBytes = c.bytes;
        instanceTable[c.id].launchCount = c.launchCount;

        Outcome before = scanningBuild(c.id);
        Outcome now = linearBuild(c.id, before.exitCode);
        EXPECT_EQ(before.line, now.line) << c.what;
        EXPECT_EQ(before.console, withoutErrorNumbers(now.console)) << c.what;
        EXPECT_EQ(before.exitCode, now.exitCode) << c.what;
        EXPECT_EQ(before.message, now.message) << c.what;
        instanceTable[c.id].launchCount = 0;
    }
}

} // namespace
