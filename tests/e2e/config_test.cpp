// The settings file and the program command file, as the console shows them.
//
// Without a port nothing listens, so an on-demand supervisor ends by itself
// with code 12 once it reaches select: every run here ends on its own.
#include "harness.h"

#include <filesystem>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

class ConfigTest : public VekTest {
protected:
    // Runs vek on a settings file (and a valid progArgs.config) and returns
    // the console lines that reading the settings printed: those after the
    // home directory line and before the start-up clean-up.
    Lines settingsLines(const std::string& settings, int expectCode = 12) {
        writeSettings(settings);
        writeProgArgs(childCommand({}));
        Process& vek = runVekHome();
        EXPECT_EQ(vek.waitExit(), expectedStatus(expectCode)) << vek.out();
        Lines lines = linesBefore(vek.outLines(), "stateFilePathLen=");
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) lines.erase(lines.begin());
        return lines;
    }

    std::string configPath(const std::string& name) const {
        return homeArg() + "\\.tarv\\private\\vek\\" + name;
    }
};

} // namespace

TEST_F(ConfigTest, EveryKeyPrintsItsLineInFileOrder) {
    EXPECT_EQ(settingsLines("/config/vek/foreground=0\n"
                            "/config/vek/loggingLevel=700\n"
                            "/config/http/ipAddress=127.0.0.1\n"
                            "/config/vek/recycle/pauseTime=5\n"
                            "/config/vek/immediateStart=0\n"
                            "/config/http/port=0\n"
                            "/config/https/port=-5\n"),
              (Lines{"foreground mode set to: 0", "logLevel set to: 700",
                     "Found ipAddress 127.0.0.1 with a len of 9 ", "reycleOnState=1 because reyclePause=5 "}));
}

TEST_F(ConfigTest, NumbersAreReadLikeAtoi) {
    // Later lines for a key override earlier ones, and each prints.
    EXPECT_EQ(settingsLines("/config/vek/foreground=  12abc\n"
                            "/config/vek/foreground=\t-3\n"
                            "/config/vek/foreground=+7\n"
                            "/config/vek/foreground=abc\n"
                            "/config/vek/foreground=\n"
                            "/config/vek/foreground=99999999999\n"
                            "/config/vek/foreground=-99999999999\n"
                            "/config/vek/loggingLevel=x=1\n"),
              (Lines{"foreground mode set to: 12", "foreground mode set to: -3", "foreground mode set to: 7",
                     "foreground mode set to: 0", "foreground mode set to: 0",
                     "foreground mode set to: 2147483647", "foreground mode set to: -2147483648",
                     "logLevel set to: 0"}));
}

TEST_F(ConfigTest, PauseTimeDecidesRecycling) {
    struct Case {
        std::string value;
        Lines lines;
    } cases[] = {
        {"-1", {"reycleOnState=0 because reyclePause=-1 "}},
        {"5", {"reycleOnState=1 because reyclePause=5 "}},
        {"0", {"reycleOnState=1 because reyclePause=0 "}},
        {"", {"reycleOnState=1 because reyclePause=0 "}},
        {"soon", {"reycleOnState=1 because reyclePause=0 "}},
        {"99999999999",
         {"Invalid value given for/config/recyclePauseTime . Value Must be an int. Value given 99999999999",
          "reycleOnState=0 because reyclePause=2147483647 "}},
        {"-99999999999",
         {"Invalid value given for/config/recyclePauseTime . Value Must be an int. Value given -99999999999",
          "reycleOnState=0 because reyclePause=-2147483648 "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pauseTime=" + c.value);
        EXPECT_EQ(settingsLines("/config/vek/recycle/pauseTime=" + c.value + "\n"), c.lines);
    }
}

TEST_F(ConfigTest, ImmediateStartTakesOnlyNumbersInRange) {
    // Each of these leaves on-demand mode, which ends with code 12 here (no
    // listener); immediate mode would have started an instance instead.
    struct Case {
        std::string value;
        Lines lines;
    } cases[] = {
        {"true", {}},
        {"0", {}},
        {"2147483647",
         {"Error converting specified value for /config/vek/immediateStart to integer. Setting immediateStart to false"}},
        {"99999999999",
         {"Error converting specified value for /config/vek/immediateStart to integer. Setting immediateStart to false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("immediateStart=" + c.value);
        EXPECT_EQ(settingsLines("/config/vek/immediateStart=" + c.value + "\n"), c.lines);
    }
}

TEST_F(ConfigTest, AddressKeepsItsTrailingBlank) {
    EXPECT_EQ(settingsLines("/config/http/ipAddress=127.0.0.1 \n"),
              Lines{"Found ipAddress 127.0.0.1  with a len of 10 "});
}

TEST_F(ConfigTest, LineEndingsAllGiveTheSameSettings) {
    const Lines expected{"foreground mode set to: 3", "logLevel set to: 400", "reycleOnState=0 because reyclePause=-1 "};
    struct Case {
        const char* name;
        std::string eol;
        bool lastTerminated;
    } cases[] = {{"CR LF", "\r\n", true}, {"LF", "\n", true}, {"CR", "\r", true}, {"LF, last line bare", "\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "/config/vek/foreground=3" + c.eol + c.eol + "/config/vek/loggingLevel=400" + c.eol +
                           "/config/vek/recycle/pauseTime=-1" + (c.lastTerminated ? c.eol : "");
        EXPECT_EQ(settingsLines(text), expected);
    }
}

TEST_F(ConfigTest, ByteOrderMarkLosesTheFirstLine) {
    EXPECT_EQ(settingsLines("\xEF\xBB\xBF/config/vek/foreground=7\n/config/vek/loggingLevel=9\n"),
              Lines{"logLevel set to: 9"});
}

TEST_F(ConfigTest, LinesThatAreNotExactlyAKeyChangeNothing) {
    // Had any of these set the port, vek would listen and not end by itself.
    int port = freePort();
    std::string p = std::to_string(port);
    EXPECT_EQ(settingsLines("/config/HTTP/port=" + p + "\n"
                            "/config/http/por=" + p + "\n"
                            "/config/http/port =" + p + "\n"
                            " /config/http/port=" + p + "\n"
                            "#/config/http/port=" + p + "\n"
                            "=" + p + "\n"
                            "\n"
                            "/config/http/port\n"
                            "/config/vek/foreground\n"
                            "/config/vek/foreground=4\n"),
              Lines{"foreground mode set to: 4"});
    EXPECT_FALSE(isListening(port));
}

TEST_F(ConfigTest, StopRuleLeavesALateLoggingLevelUnread) {
    const std::string six = "/config/http/port=0\n"
                            "/config/https/port=0\n"
                            "/config/vek/immediateStart=0\n"
                            "/config/http/ipAddress=127.0.0.1\n"
                            "/config/vek/recycle/pauseTime=-1\n";
    const Lines sixLines{"Found ipAddress 127.0.0.1 with a len of 9 ", "reycleOnState=0 because reyclePause=-1 ",
                         "foreground mode set to: 0"};
    // Reading ends right after the sixth key, so neither later line counts.
    EXPECT_EQ(settingsLines(six + "/config/vek/foreground=0\n/config/vek/loggingLevel=100\n/config/vek/foreground=9\n"),
              sixLines);

    Lines early = sixLines;
    early.insert(early.end() - 1, "logLevel set to: 100");
    EXPECT_EQ(settingsLines(six + "/config/vek/loggingLevel=100\n/config/vek/foreground=0\n"), early);
}

TEST_F(ConfigTest, LinesOfTheFullReadSizeAndLongerAreReadInPieces) {
    // 65,536 bytes fill a whole read, so the terminator of such a line goes
    // into the byte each reader keeps beyond the read size; a longer line
    // comes back in pieces of that size, each a line of its own.
    const size_t full = 65536;
    std::string logging = "/config/vek/loggingLevel=";
    writeSettings(logging + std::string(full - logging.size() - 3, '0') + "321\n" + std::string(full, '#') +
                  "/config/vek/foreground=5\n");
    writeProgArgs(childCommand({std::string(full, 'a'), std::string(full + 7, 'b')}));
    Process& vek = runVekHome();
    EXPECT_EQ(vek.waitExit(), expectedStatus(12)) << vek.out().substr(0, 2000);
    EXPECT_EQ(linesBefore(vek.outLines(), "stateFilePathLen="),
              (Lines{"Application home directory is " + homeArg(), "logLevel set to: 321", "foreground mode set to: 5"}));
    EXPECT_EQ(maskedExitLog(), exitLogLine("Error selecting on socket", 12));
}

TEST_F(ConfigTest, EmptySettingsFileLeavesEveryDefault) {
    writeSettings("");
    writeProgArgs(childCommand({}));
    Process& vek = runVekHome();
    // On-demand mode with no listener: select has nothing to wait on.
    EXPECT_EQ(vek.waitExit(), expectedStatus(12));
    Lines lines = vek.outLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(linesBefore(lines, "stateFilePathLen="), Lines{"Application home directory is " + homeArg()});
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"Wrote pid", homeArg() + " started", "select() returned -1. Error= 10022"}));
    EXPECT_EQ(maskedExitLog(), exitLogLine("Error selecting on socket", 12));
}

TEST_F(ConfigTest, MissingConfigurationFileEndsWithCode7) {
    struct Case {
        bool settings, progArgs;
        std::string named;
    } cases[] = {
        // The settings file is opened first, so with both missing only it is named.
        {false, false, "vek.properties"},
        {false, true, "vek.properties"},
        {true, false, "progArgs.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named + (c.progArgs || c.settings ? "" : " (both missing)"));
        fs::remove_all(home() + "/.tarv");
        if (c.settings) writeSettings("/config/vek/foreground=0\n");
        if (c.progArgs) writeProgArgs(childCommand({}));
        Process& vek = runVekHome();
        EXPECT_EQ(vek.waitExit(), expectedStatus(7));
        Lines expected{"Application home directory is " + homeArg()};
        if (c.settings) expected.push_back("foreground mode set to: 0");
        expected.push_back("Error. Unable to open file " + configPath(c.named) + ". ");
        EXPECT_EQ(vek.outLines(), expected);
        EXPECT_EQ(maskedExitLog(), exitLogLine("Error opening file", 7));
    }
}
