// The line reader, the settings file and the program command file, read from
// real files through CreateFileW.
#include "config/config.h"
#include "core/fatal.h"
#include "net/net.h"
#include "strings/strings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

namespace {

typedef std::basic_string<WCHAR> WideText;

WideText wide(const std::string& ascii)
{
    WideText text;
    for (unsigned char c : ascii) text.push_back((WCHAR)c);
    return text;
}

std::string narrow(const WCHAR* text)
{
    std::string out;
    for (; *text != 0; ++text) out.push_back(*text < 128 ? (char)*text : '?');
    return out;
}

void writeBytes(const WideText& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << "error " << GetLastError();
    DWORD written = 0;
    if (!bytes.empty()) {
        ASSERT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL));
    }
    EXPECT_EQ(bytes.size(), written);
    CloseHandle(file);
}

// Console output with the line ends of the Windows build's text mode undone.
std::string withoutCarriageReturns(std::string text)
{
    std::string out;
    for (char c : text)
        if (c != '\r') out.push_back(c);
    return out;
}

// Each test gets its own files in the current directory, removed afterwards.
class ConfigTest : public ::testing::Test {
protected:
    ListenerSlot rows[LISTENER_ROWS];
    std::vector<WideText> created;

    void SetUp() override
    {
        for (ListenerSlot& row : rows) {
            row.listenSocket = INVALID_SOCKET;
            row.port = -1;
        }
        listenerTable = rows;
        if (Settings.ipAddress != NULL) HeapFree(GetProcessHeap(), 0, Settings.ipAddress);
        Settings = SettingsRecord{0, NULL, 0, 0, 1000};
        releaseProgCmd();
        initProgCmd();
    }

    // The list is built once per process in the supervisor; tests build many.
    static void releaseProgCmd()
    {
        if (progCmd == NULL) return;
        for (int i = 0; i < progCmdCapacity; ++i)
            if (progCmd[i] != NULL) HeapFree(GetProcessHeap(), 0, progCmd[i]);
        HeapFree(GetProcessHeap(), 0, progCmd);
        progCmd = NULL;
    }

    void TearDown() override
    {
        for (const WideText& path : created) DeleteFileW(path.c_str());
        listenerTable = NULL;
        releaseProgCmd();
    }

    WideText tempFile(const std::string& bytes)
    {
        static int serial = 0;
        WideText path = wide("vekunit-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++serial) + ".tmp");
        writeBytes(path, bytes);
        created.push_back(path);
        return path;
    }

    HANDLE openForReading(const WideText& path)
    {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        EXPECT_NE(INVALID_HANDLE_VALUE, file);
        return file;
    }

    std::vector<std::string> readAllLines(const std::string& bytes)
    {
        static char buffer[LINE_READ_SIZE + 1];
        HANDLE file = openForReading(tempFile(bytes));
        std::vector<std::string> lines;
        while (readLine(file, buffer, LINE_READ_SIZE)) lines.push_back(buffer);
        EXPECT_EQ((DWORD)ERROR_HANDLE_EOF, GetLastError());
        CloseHandle(file);
        return lines;
    }

    // Reads the settings from a file holding `bytes`; returns the console output.
    std::string settingsFrom(const std::string& bytes)
    {
        HANDLE file = openForReading(tempFile(bytes));
        ::testing::internal::CaptureStdout();
        readSettings(file);
        std::string output = ::testing::internal::GetCapturedStdout();
        CloseHandle(file);
        return withoutCarriageReturns(output);
    }

    void commandsFrom(const std::string& bytes)
    {
        HANDLE file = openForReading(tempFile(bytes));
        readProgramCommands(file);
        CloseHandle(file);
    }

    std::vector<std::string> entries()
    {
        std::vector<std::string> out;
        for (int i = 0; i < progCmdCount; ++i) out.push_back(narrow(progCmd[i]));
        return out;
    }
};

typedef std::vector<std::string> Lines;

// ---- readLine ---------------------------------------------------------------------

TEST_F(ConfigTest, LinesEndAtCrAtLfAndAtCrLf)
{
    struct {
        const char* what;
        std::string bytes;
        Lines lines;
    } cases[] = {
        {"CR LF", "a=1\r\nbb\r\n\r\nc\r\n", {"a=1", "bb", "", "c"}},
        {"LF", "a=1\nbb\n\nc\n", {"a=1", "bb", "", "c"}},
        {"CR", "a=1\rbb\r\rc\r", {"a=1", "bb", "", "c"}},
        {"no final terminator", "a=1\nbb\n\nc", {"a=1", "bb", "", "c"}},
        {"LF CR is two line ends", "x\n\ry", {"x", "", "y"}},
        {"empty file", "", {}},
        {"a lone terminator", "\n", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.lines, readAllLines(c.bytes));
    }
}

TEST_F(ConfigTest, ALineOfTheFullReadSizeIsTerminatedInsideTheBuffer)
{
    static char buffer[LINE_READ_SIZE + 2];
    buffer[LINE_READ_SIZE + 1] = '#';
    std::string longLine(LINE_READ_SIZE, 'a');
    HANDLE file = openForReading(tempFile(longLine + "\nz"));
    ASSERT_TRUE(readLine(file, buffer, LINE_READ_SIZE));
    EXPECT_EQ(longLine, std::string(buffer));
    EXPECT_EQ('#', buffer[LINE_READ_SIZE + 1]);
    // The LF that did not fit the first read ends an empty line of its own.
    ASSERT_TRUE(readLine(file, buffer, LINE_READ_SIZE));
    EXPECT_STREQ("", buffer);
    ASSERT_TRUE(readLine(file, buffer, LINE_READ_SIZE));
    EXPECT_STREQ("z", buffer);
    EXPECT_FALSE(readLine(file, buffer, LINE_READ_SIZE));
    CloseHandle(file);
}

TEST_F(ConfigTest, ACrLfSplitByTheReadSizeGivesAnExtraEmptyLine)
{
    std::string line(LINE_READ_SIZE - 1, 'b');
    EXPECT_EQ((Lines{line, "", "next"}), readAllLines(line + "\r\nnext"));
    std::string longer(LINE_READ_SIZE + 3, 'c');
    EXPECT_EQ((Lines{std::string(LINE_READ_SIZE, 'c'), "ccc"}), readAllLines(longer));
}

TEST_F(ConfigTest, ReadLineWithoutABufferFailsWithInvalidParameter)
{
    HANDLE file = openForReading(tempFile("a\n"));
    EXPECT_FALSE(readLine(file, NULL, LINE_READ_SIZE));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    CloseHandle(file);
}

// ---- readSettings -------------------------------------------------------------------

struct Expected {
    int httpPort = -1;
    int httpsPort = -1;
    int immediateStart = 0;
    const char* ipAddress = NULL;
    int reycleOnState = 0;
    int foregroundMode = 0;
    int logLevel = 1000;
};

Expected with(void (*change)(Expected&))
{
    Expected e;
    change(e);
    return e;
}

const char* const kSixKeys =
    "/config/http/port=1\n/config/https/port=2\n/config/vek/immediateStart=3\n"
    "/config/http/ipAddress=4\n/config/vek/recycle/pauseTime=5\n/config/vek/foreground=6\n";
const char* const kSixKeysOutput =
    "Found ipAddress 4 with a len of 1 \nreycleOnState=1 because reyclePause=5 \n"
    "foreground mode set to: 6\n";

TEST_F(ConfigTest, SettingsLinesSetTheirFieldsAndPrintWhatTheyTook)
{
    struct {
        const char* what;
        std::string bytes;
        Expected expected;
        std::string output;
    } cases[] = {
        {"empty file keeps every default", "", Expected(), ""},
        {"http port", "/config/http/port=80\n", with([](Expected& e) { e.httpPort = 80; }), ""},
        {"https port", "/config/https/port=443", with([](Expected& e) { e.httpsPort = 443; }), ""},
        {"a blank before the = is no key", "/config/http/port =80\n", Expected(), ""},
        {"leading blanks and trailing text around a number", "/config/http/port=  80 tail\n",
         with([](Expected& e) { e.httpPort = 80; }), ""},
        {"immediateStart takes numbers only", "/config/vek/immediateStart=true\n", Expected(), ""},
        {"immediateStart 1", "/config/vek/immediateStart=1\n",
         with([](Expected& e) { e.immediateStart = 1; }), ""},
        {"immediateStart beyond 32 bits", "/config/vek/immediateStart=99999999999\n", Expected(),
         "Error converting specified value for /config/vek/immediateStart to integer. "
         "Setting immediateStart to false\n"},
        {"immediateStart of the lowest int", "/config/vek/immediateStart=-2147483648\n", Expected(),
         "Error converting specified value for /config/vek/immediateStart to integer. "
         "Setting immediateStart to false\n"},
        {"negative pause turns recycling off", "/config/vek/recycle/pauseTime=-1\n", Expected(),
         "reycleOnState=0 because reyclePause=-1 \n"},
        {"pause 5 turns recycling on", "/config/vek/recycle/pauseTime=5\n",
         with([](Expected& e) { e.reycleOnState = 1; }), "reycleOnState=1 because reyclePause=5 \n"},
        {"empty pause reads as 0", "/config/vek/recycle/pauseTime=\n",
         with([](Expected& e) { e.reycleOnState = 1; }), "reycleOnState=1 because reyclePause=0 \n"},
        {"non-numeric pause reads as 0", "/config/vek/recycle/pauseTime=soon\n",
         with([](Expected& e) { e.reycleOnState = 1; }), "reycleOnState=1 because reyclePause=0 \n"},
        {"pause beyond 32 bits", "/config/vek/recycle/pauseTime=99999999999\n", Expected(),
         "Invalid value given for/config/recyclePauseTime . Value Must be an int. Value given "
         "99999999999\nreycleOnState=0 because reyclePause=2147483647 \n"},
        {"pause below 32 bits", "/config/vek/recycle/pauseTime=-99999999999\n", Expected(),
         "Invalid value given for/config/recyclePauseTime . Value Must be an int. Value given "
         "-99999999999\nreycleOnState=0 because reyclePause=-2147483648 \n"},
        {"address keeps its trailing blank", "/config/http/ipAddress=127.0.0.1 \n",
         with([](Expected& e) { e.ipAddress = "127.0.0.1 "; }),
         "Found ipAddress 127.0.0.1  with a len of 10 \n"},
        {"a value may hold =", "/config/http/ipAddress=a=b\n",
         with([](Expected& e) { e.ipAddress = "a=b"; }), "Found ipAddress a=b with a len of 3 \n"},
        {"a later address replaces the earlier", "/config/http/ipAddress=1.2.3.4\n/config/http/ipAddress=\n",
         with([](Expected& e) { e.ipAddress = ""; }),
         "Found ipAddress 1.2.3.4 with a len of 7 \nFound ipAddress  with a len of 0 \n"},
        {"foreground", "/config/vek/foreground=1\n", with([](Expected& e) { e.foregroundMode = 1; }),
         "foreground mode set to: 1\n"},
        {"logging level", "/config/vek/loggingLevel=100\n", with([](Expected& e) { e.logLevel = 100; }),
         "logLevel set to: 100\n"},
        {"a loggingLevel after the six stop-rule keys is never read",
         std::string(kSixKeys) + "/config/vek/loggingLevel=100\n",
         with([](Expected& e) {
             e.httpPort = 1; e.httpsPort = 2; e.immediateStart = 3; e.ipAddress = "4";
             e.reycleOnState = 1; e.foregroundMode = 6;
         }),
         kSixKeysOutput},
        {"a loggingLevel before the last of the six is read",
         "/config/vek/loggingLevel=100\n" + std::string(kSixKeys),
         with([](Expected& e) {
             e.httpPort = 1; e.httpsPort = 2; e.immediateStart = 3; e.ipAddress = "4";
             e.reycleOnState = 1; e.foregroundMode = 6; e.logLevel = 100;
         }),
         "logLevel set to: 100\n" + std::string(kSixKeysOutput)},
        {"the later of two port lines wins", "/config/http/port=80\n/config/http/port=81\n",
         with([](Expected& e) { e.httpPort = 81; }), ""},
        {"unless the stop rule ended reading between them",
         std::string(kSixKeys) + "/config/http/port=81\n",
         with([](Expected& e) {
             e.httpPort = 1; e.httpsPort = 2; e.immediateStart = 3; e.ipAddress = "4";
             e.reycleOnState = 1; e.foregroundMode = 6;
         }),
         kSixKeysOutput},
        {"a byte-order mark hides the first key",
         "\xEF\xBB\xBF/config/http/port=80\n/config/https/port=443\n",
         with([](Expected& e) { e.httpsPort = 443; }), ""},
        {"other case, a leading part of a key, an empty key and an empty line change nothing",
         "/config/HTTP/port=80\n/config/http/por=80\n=443\n\n#/config/http/port=1\n", Expected(), ""},
        {"a key without = carries no value and nothing beyond its line is read",
         "/config/http/port\n80\n/config/vek/foreground\n", Expected(), ""},
        // Its terminator goes into the byte the reader keeps beyond the read size.
        {"a line of the full read size is read whole",
         "/config/http/port=" + std::string(LINE_READ_SIZE - 20, '0') + "80\n/config/https/port=443\n",
         with([](Expected& e) { e.httpPort = 80; e.httpsPort = 443; }), ""},
        {"a longer line comes back in pieces of the read size",
         std::string(LINE_READ_SIZE, '#') + "/config/vek/foreground=5\n",
         with([](Expected& e) { e.foregroundMode = 5; }), "foreground mode set to: 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string output = settingsFrom(c.bytes);
        EXPECT_EQ(c.output, output);
        EXPECT_EQ(c.expected.httpPort, listenerTable[HTTP_ROW].port);
        EXPECT_EQ(c.expected.httpsPort, listenerTable[HTTPS_ROW].port);
        EXPECT_EQ(c.expected.immediateStart, Settings.immediateStart);
        if (c.expected.ipAddress == NULL)
            EXPECT_EQ(nullptr, Settings.ipAddress);
        else
            EXPECT_STREQ(c.expected.ipAddress, Settings.ipAddress);
        EXPECT_EQ(c.expected.reycleOnState, Settings.reycleOnState);
        EXPECT_EQ(c.expected.foregroundMode, Settings.foregroundMode);
        EXPECT_EQ(c.expected.logLevel, Settings.logLevel);
    }
}

TEST_F(ConfigTest, NumbersAreReadLikeStrtolAndSaturate)
{
    struct {
        const char* value;
        int port;
    } cases[] = {
        {"443", 443},       {"+5", 5},          {"-7x", -7},     {" \t\v\f42", 42},
        {"0042", 42},       {"-0", 0},          {"- 5", 0},      {"", 0},
        {"x1", 0},          {"2147483647", 2147483647},           {"-2147483648", -2147483647 - 1},
        {"2147483648", 2147483647},             {"99999999999999999999999", 2147483647},
        {"-99999999999999999999999", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SetUp();
        settingsFrom(std::string("/config/https/port=") + c.value);
        EXPECT_EQ(c.port, listenerTable[HTTPS_ROW].port);
    }
}

TEST_F(ConfigTest, LineEndsDoNotChangeTheSettings)
{
    const char* lines[] = {"/config/http/port=8080", "/config/vek/immediateStart=1",
                           "/config/http/ipAddress=10.0.0.1", "/config/vek/loggingLevel=400"};
    for (const char* end : {"\r\n", "\n", "\r"}) {
        for (bool finalEnd : {true, false}) {
            SCOPED_TRACE(std::string(finalEnd ? "with" : "without") + " final end, " +
                         (end[0] == '\n' ? "LF" : end[1] ? "CR LF" : "CR"));
            SetUp();
            std::string bytes;
            for (size_t i = 0; i < 4; ++i) bytes += std::string(lines[i]) + (finalEnd || i < 3 ? end : "");
            settingsFrom(bytes);
            EXPECT_EQ(8080, listenerTable[HTTP_ROW].port);
            EXPECT_EQ(1, Settings.immediateStart);
            EXPECT_STREQ("10.0.0.1", Settings.ipAddress);
            EXPECT_EQ(400, Settings.logLevel);
        }
    }
}

// ---- the program command list --------------------------------------------------------

int expectedBytes(const std::vector<std::string>& list)
{
    int bytes = 0;
    for (const std::string& e : list) bytes += 2 * ((int)e.size() + 1);
    return bytes;
}

TEST_F(ConfigTest, EachNonEmptyLineIsOneEntryTakenVerbatim)
{
    struct {
        const char* what;
        std::string bytes;
        Lines entries;
    } cases[] = {
        {"program and two arguments", "\"C:\\Program Files\\app.exe\"\n-x $INSTANCE_ID\n$ISFIRSTRUN\n",
         {"\"C:\\Program Files\\app.exe\"", "-x $INSTANCE_ID", "$ISFIRSTRUN"}},
        {"CR LF with blank lines between", "prog\r\n\r\n\r\na\r\nb", {"prog", "a", "b"}},
        {"CR only", "prog\r\ra\rb\r", {"prog", "a", "b"}},
        {"blanks stay, a line of blanks is an entry", " lead\ntrail \n  \n", {" lead", "trail ", "  "}},
        {"a number sign starts no comment", "#prog\n# x\n", {"#prog", "# x"}},
        {"only empty lines", "\n\r\n\r", {}},
        {"a line of the full read size is one entry", std::string(LINE_READ_SIZE, 'p') + "\nq",
         {std::string(LINE_READ_SIZE, 'p'), "q"}},
        {"a longer line is an entry per piece of the read size", std::string(LINE_READ_SIZE + 3, 'r'),
         {std::string(LINE_READ_SIZE, 'r'), "rrr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        commandsFrom(c.bytes);
        EXPECT_EQ(c.entries, entries());
        EXPECT_EQ(expectedBytes(c.entries), progCmdBytes);
    }
}

TEST_F(ConfigTest, EntryBytesAboveAsciiGoThroughTheAnsiCodePage)
{
    commandsFrom("caf\xe9\n\xc3\xa9t\xc3\xa9\n");
    ASSERT_EQ(2, progCmdCount);
    const char* originals[] = {"caf\xe9", "\xc3\xa9t\xc3\xa9"};
    for (int i = 0; i < 2; ++i) {
        char back[16] = {};
        ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, progCmd[i], -1, back, sizeof back, NULL, NULL), 0);
        EXPECT_STREQ(originals[i], back);
    }
}

TEST_F(ConfigTest, TheArrayGrowsByEightKeepingASlotForTheEndMark)
{
    struct {
        int entries;
        int capacity;
        int capacityWithEndMark;
    } cases[] = {{31, 32, 40}, {32, 40, 40}, {39, 40, 48}, {40, 48, 48}, {48, 56, 56}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries");
        SetUp();
        std::string bytes;
        for (int i = 0; i < c.entries; ++i) bytes += "arg" + std::to_string(i) + "\n";
        commandsFrom(bytes);
        ASSERT_EQ(c.entries, progCmdCount);
        EXPECT_EQ(c.capacity, progCmdCapacity);
        EXPECT_EQ("arg" + std::to_string(c.entries - 1), narrow(progCmd[c.entries - 1]));
        EXPECT_EQ(nullptr, progCmd[c.entries]);
        addProgCmdEntry(1);
        EXPECT_EQ(c.capacityWithEndMark, progCmdCapacity);
        EXPECT_NE(nullptr, progCmd[c.entries]);
    }
}

// ---- loadConfiguration ---------------------------------------------------------------

class LoadConfigurationTest : public ConfigTest {
protected:
    WideText home;
    std::vector<WideText> dirs;
    WCHAR savedAppDir[MAX_PATH];
    int savedAppDirLen;

    void SetUp() override
    {
        ConfigTest::SetUp();
        memcpy(savedAppDir, appDir, sizeof appDir);
        savedAppDirLen = appDirLen;
        // In the temporary directory, so that a test that dies midway leaves
        // nothing in the tree it was started from.
        home = wide(std::filesystem::temp_directory_path().string() + "\\vekunit-home-" +
                    std::to_string(GetCurrentProcessId()));
        for (const char* sub : {"", "\\.tarv", "\\.tarv\\private", "\\.tarv\\private\\vek"}) {
            dirs.push_back(home + wide(sub));
            CreateDirectoryW(dirs.back().c_str(), NULL);
        }
        ASSERT_EQ(S_OK, boundedCopy(appDir, MAX_PATH, home.c_str()));
        appDirLen = (int)home.size();
    }

    void TearDown() override
    {
        for (const char* name : {"vek.properties", "progArgs.config"})
            DeleteFileW((home + wide("\\.tarv\\private\\vek\\") + wide(name)).c_str());
        for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) RemoveDirectoryW(dir->c_str());
        memcpy(appDir, savedAppDir, sizeof appDir);
        appDirLen = savedAppDirLen;
        ConfigTest::TearDown();
    }

    void writeConfig(const char* name, const std::string& bytes)
    {
        writeBytes(home + wide("\\.tarv\\private\\vek\\") + wide(name), bytes);
    }
};

TEST_F(LoadConfigurationTest, ReadsBothFilesAndEndsTheList)
{
    writeConfig("vek.properties", "/config/http/port=8080\n/config/vek/foreground=1\n");
    writeConfig("progArgs.config", "a\nbc\n");
    ::testing::internal::CaptureStdout();
    loadConfiguration();
    EXPECT_EQ("foreground mode set to: 1\n",
              withoutCarriageReturns(::testing::internal::GetCapturedStdout()));
    EXPECT_EQ(8080, listenerTable[HTTP_ROW].port);
    EXPECT_EQ((Lines{"a", "bc"}), entries());
    EXPECT_EQ(nullptr, progCmd[2]);
    EXPECT_EQ(4 + 6 + 2, progCmdBytes);
}

TEST_F(LoadConfigurationTest, AnEmptyCommandFileGivesAnEmptyList)
{
    writeConfig("vek.properties", "");
    writeConfig("progArgs.config", "\n\n");
    loadConfiguration();
    EXPECT_EQ(0, progCmdCount);
    EXPECT_EQ(2, progCmdBytes);
    EXPECT_EQ(nullptr, progCmd[0]);
}

TEST_F(LoadConfigurationTest, AMissingFileEndsTheSupervisorWithCode7)
{
    writeConfig("progArgs.config", "prog\n");
    EXPECT_EXIT(loadConfiguration(), ::testing::ExitedWithCode(EXIT_FILE_OPEN), "");
    writeConfig("vek.properties", "");
    DeleteFileW((home + wide("\\.tarv\\private\\vek\\progArgs.config")).c_str());
    EXPECT_EXIT(loadConfiguration(), ::testing::ExitedWithCode(EXIT_FILE_OPEN), "");
}

} // namespace
