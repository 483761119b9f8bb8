// A home directory with its logs directory under the temporary directory, set
// as appDir, for tests whose code forms paths from it or ends in the fatal exit.
#pragma once
#include "core/fatal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// The home is named after the running test and the test program's first
// process: on Windows a death test's child is a new process that runs the
// set-up again and must find the same home, and the same test may run at the
// same time in another build tree. The child learns the first process's pid
// from the environment it inherits.
inline std::string tempHomeTag()
{
    static std::string tag;
    if (!tag.empty()) return tag;
    const char* inherited = std::getenv("VEK_UNIT_HOME_TAG");
    if (inherited != nullptr && *inherited != 0) {
        tag = inherited;
        return tag;
    }
    tag = std::to_string((unsigned long)GetCurrentProcessId());
    WCHAR name[32], value[32];
    MultiByteToWideChar(CP_ACP, 0, "VEK_UNIT_HOME_TAG", -1, name, 32);
    MultiByteToWideChar(CP_ACP, 0, tag.c_str(), -1, value, 32);
    SetEnvironmentVariableW(name, value);
    return tag;
}

inline void enterTempHome(std::filesystem::path& home, const char* prefix)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home = std::filesystem::temp_directory_path() /
           (std::string(prefix) + info->name() + "-" + tempHomeTag());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "logs");
    std::string text = home.string();
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, appDir, MAX_PATH);
    ASSERT_GT(n, 1);
    appDirLen = n - 1;
}

inline void leaveTempHome(const std::filesystem::path& home)
{
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    appDir[0] = 0;
    appDirLen = 0;
}
