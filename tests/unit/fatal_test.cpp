// The exit log as the fatal exit writes it, for messages no input reaches.
#include "platform/winapi.h"
#include "core/fatal.h"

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
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // No pid in the name: on Windows the death test's child is a new
        // process that runs this set-up again and must find the same home.
        home = fs::temp_directory_path() / (std::string("vek-fatal-") + info->name());
        fs::remove_all(home);
        fs::create_directories(home / "logs");
        std::string text = home.string();
        int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, appDir, MAX_PATH);
        ASSERT_GT(n, 1);
        appDirLen = n - 1;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(home, ignored);
        appDir[0] = 0;
        appDirLen = 0;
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
