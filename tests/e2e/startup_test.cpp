// Start-up: the argument, the home directory, the logs directory and the exit log.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

class StartupTest : public VekTest {
protected:
    // The diagnostic of a missing settings file, the first thing a bare home hits.
    std::string noSettingsLine() const {
        return "Error. Unable to open file " + homeArg() + "\\.tarv\\private\\vek\\vek.properties. ";
    }
    std::string homeLine(const std::string& shown) const { return "Application home directory is " + shown; }

    // A directory below root() whose absolute path, as the target sees it, has
    // exactly `length` characters.
    std::string dirOfLength(size_t length) {
        std::string path = root() + "/d";
        while (hostPath(path).size() < length) {
            size_t segment = std::min<size_t>(100, length - hostPath(path).size());
            path += segment == 1 ? "x" : "/" + std::string(segment - 1, 'x');
        }
        fs::create_directories(path);
        return path;
    }
};

int secondsOfDay(const std::string& hhmmss) {
    return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(3, 2)) * 60 +
           std::stoi(hhmmss.substr(6, 2));
}

// A zone 13 h 45 min ahead of UTC with no daylight saving, spelled out so
// that it needs no time zone database: its time of day differs from UTC's
// and from that of any whole-hour zone.
const char* const kFarZone = "<+1345>-13:45";
const int kFarZoneOffset = 13 * 3600 + 45 * 60;

int nowSecondsOfDayInFarZone() {
    return (int)((time(nullptr) + kFarZoneOffset) % 86400);
}

} // namespace

TEST_F(StartupTest, NoArgumentPrintsOnlyTheUsageLine) {
    Process& vek = runVek(withArgs({}));
    EXPECT_EQ(vek.waitExit(), expectedStatus(2));
    EXPECT_EQ(vek.outLines(), std::vector<std::string>{"Must supply path to App Home Directory"});
    EXPECT_EQ(vek.err(), "");
}

TEST_F(StartupTest, MissingHomeDirectoryIsNamedAsWritten) {
    struct Case {
        std::string written;
        int error;
    } cases[] = {
        {"no-such-home", 2},                                       // relative, parent exists
        {hostPath(root() + "/missing/deeper"), 3},                 // absolute, parent missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        RunOptions o;
        o.args = {c.written};
        Process& vek = runVek(o);
        EXPECT_EQ(vek.waitExit(), expectedStatus(2));
        // The text itself carries a stray ")" after its line end.
        EXPECT_EQ(vek.outLines(),
                  (std::vector<std::string>{"Unable to change directory to application directory: " + c.written +
                                                ". Error (" + std::to_string(c.error) + ")",
                                            ")"}));
    }
}

TEST_F(StartupTest, RelativeHomeIsShownAbsoluteAndGetsItsLogsDirectory) {
    // A second argument is ignored.
    for (const std::string written : {"home", "./home/", "home/../home"}) {
        SCOPED_TRACE(written);
        fs::remove_all(home() + "/logs");
        RunOptions o;
        o.args = {hostPath(written), hostPath(root() + "/second-argument-is-ignored")};
        o.cwd = root();
        Process& vek = runVek(o);
        EXPECT_EQ(vek.waitExit(), expectedStatus(7));
        std::vector<std::string> lines = vek.outLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], homeLine(homeArg()));
        EXPECT_EQ(lines[1], noSettingsLine());
        EXPECT_TRUE(isDirectory("logs"));
    }
}

TEST_F(StartupTest, ExistingLogsDirectoryIsNoError) {
    writeFile("logs/earlier.log", "kept");
    Process& vek = runVekHome();
    EXPECT_EQ(vek.waitExit(), expectedStatus(7));
    EXPECT_EQ(vek.outLines(), (std::vector<std::string>{homeLine(homeArg()), noSettingsLine()}));
    EXPECT_EQ(readFile("logs/earlier.log"), "kept");
}

TEST_F(StartupTest, LogsDirectoryThatCannotBeCreatedEndsWithCode6AndNoExitLog) {
    // Running as root, permissions stop nothing; an immutable home directory
    // refuses new entries even to root (EPERM, which Windows calls 5).
    if (system(("chattr +i '" + home() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot make the home directory immutable here";
    struct Undo {
        std::string dir;
        ~Undo() { (void)!system(("chattr -i '" + dir + "'").c_str()); }
    } undo{home()};
    Process& vek = runVekHome();
    EXPECT_EQ(vek.waitExit(), expectedStatus(6));
    EXPECT_EQ(vek.outLines(), (std::vector<std::string>{
                                  homeLine(homeArg()), "Unable to create directory " + homeArg() + "\\logs. Error: 5"}));
    EXPECT_FALSE(exists("logs"));
}

TEST_F(StartupTest, FileNamedLogsCountsAsExistingAndTheExitLogIsSkipped) {
    // CreateDirectoryW reports 183 for any existing name, a file included, so
    // start-up goes on; the exit log then has nowhere to go and the code stays.
    writeFile("logs", "not a directory");
    Process& vek = runVekHome();
    EXPECT_EQ(vek.waitExit(), expectedStatus(7));
    EXPECT_EQ(vek.outLines(), (std::vector<std::string>{homeLine(homeArg()), noSettingsLine()}));
    EXPECT_EQ(readFile("logs"), "not a directory");
}

TEST_F(StartupTest, ExitLogIsOneLineWithTheLocalTime) {
    RunOptions o = withArgs({homeArg()});
    o.env = {{"TZ", kFarZone}};
    int before = nowSecondsOfDayInFarZone();
    Process& vek = runVek(o);
    EXPECT_EQ(vek.waitExit(), expectedStatus(7));
    int after = nowSecondsOfDayInFarZone();
    auto log = exitLog();
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(maskTime(*log), exitLogLine("Error opening file", 7));
    ASSERT_GE(log->size(), 8u);
    int at = secondsOfDay(log->substr(0, 8));
    if (before <= after) {
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
    } else { // the run crossed midnight
        EXPECT_TRUE(at >= before || at <= after);
    }
}

TEST_F(StartupTest, SecondRunReplacesTheExitLog) {
    // The longer line first, so that a rewrite that does not truncate shows.
    int port = freePort();
    writeSettings("/config/http/port=" + std::to_string(port) + "\n/config/http/ipAddress=no.such.address\n");
    writeProgArgs(childCommand({}));
    EXPECT_EQ(runVekHome().waitExit(), expectedStatus(11));
    EXPECT_EQ(maskedExitLog(), exitLogLine("Unable to bind to specified IpAddress", 11));

    fs::remove(home() + "/.tarv/private/vek/vek.properties");
    EXPECT_EQ(runVekHome().waitExit(), expectedStatus(7));
    EXPECT_EQ(maskedExitLog(), exitLogLine("Error opening file", 7));
}

TEST_F(StartupTest, HomeDirectoryPathLongerThanTheBufferEndsWithCode3) {
    VEK_SKIP_ON_WINE("paths over 260 characters are accepted");
    struct Case {
        size_t length;
        bool fits;
    } cases[] = {{259, true}, {260, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string dir = dirOfLength(c.length);
        ASSERT_EQ(hostPath(dir).size(), c.length);
        Process& vek = runVek(withArgs({hostPath(dir)}));
        if (c.fits) {
            EXPECT_EQ(vek.waitExit(), expectedStatus(7));
            std::vector<std::string> lines = vek.outLines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], homeLine(hostPath(dir)));
            EXPECT_TRUE(fs::is_directory(dir + "/logs"));
        } else {
            EXPECT_EQ(vek.waitExit(), expectedStatus(3));
            EXPECT_EQ(vek.outLines(), std::vector<std::string>{"GetCurrentDirectory failed (206)"});
            EXPECT_FALSE(fs::exists(dir + "/logs"));
        }
    }
}

// A stop request while the settings are still being read (a FIFO whose
// writer sends nothing yet) ends vek through the orderly stop: code 0 and its
// exit-log line, not the signal's default end.
TEST_F(StartupTest, AStopWhileTheSettingsAreReadIsAnOrderlyStop) {
    VEK_SKIP_ON_WINE("a Unix FIFO as the settings file has no Windows counterpart");
    std::string settings = home() + "/.tarv/private/vek/vek.properties";
    writeSettings(""); // its directories
    std::filesystem::remove(settings);
    ASSERT_EQ(0, mkfifo(settings.c_str(), 0600));
    // A writer that holds the FIFO open and sends nothing.
    int writer = open(settings.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Application home directory is " + homeArg())) << vek.out();
        pause(300);
        EXPECT_TRUE(vek.running()) << "it waits for the settings";
        vek.signal(signo);
        EXPECT_EQ(vek.waitExit(5000), 0) << vek.out() << vek.err();
        EXPECT_EQ(vek.outLines().back(), "Application Stop Requested") << vek.out();
        EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
        killAll();
    }
    close(writer);
}
