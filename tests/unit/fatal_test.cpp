// The exit log as the fatal exit writes it, for messages no input reaches.
#include "platform/winapi.h"
#include "core/fatal.h"
#include "tests/unit/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class FatalExit : public ::testing::Test {
protected:
    fs::path home;
    WCHAR pidPath[MAX_PATH] = {};

    void SetUp() override
    {
        enterTempHome(home, "vek-fatal-");
    }
    void TearDown() override
    {
        leaveTempHome(home);
        pidFilePath = NULL;
    }

    std::string exitLog() const
    {
        std::ifstream in(home / "logs" / "vekExit.log", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(FatalExit, AMessageEndingInAFullStopGetsASecondOne)
{
    EXPECT_EXIT(fatalExit(EXIT_BAD_PATH, MSG_INSTANCE_STDOUT_PATH), ::testing::ExitedWithCode(16), "");
    EXPECT_TRUE(std::regex_match(
        exitLog(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] Unable to create path to stdout "
                              "file for instance\\.\\.  ExitStatus: 16")))
        << exitLog();
}

TEST_F(FatalExit, DeletesThePidFileAndReplacesAnEarlierLog)
{
    {
        std::ofstream(home / "logs" / "vekExit.log") << "an older line that is much longer than the new one";
        std::ofstream(home / "vek.pid") << "1234";
    }
    std::string pid = (home / "vek.pid").string();
    MultiByteToWideChar(CP_ACP, 0, pid.c_str(), -1, pidPath, MAX_PATH);
    pidFilePath = pidPath;
    EXPECT_EXIT(fatalExit(EXIT_STOP_REQUESTED, MSG_STOP_REQUESTED), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(home / "vek.pid"));
    EXPECT_TRUE(std::regex_match(exitLog(), std::regex("[0-9:]{8} Application Stop Requested\\.  ExitStatus: 0")))
        << exitLog();
}

} // namespace
