// vek's own options: --help, -h and --version, each only as the one argument;
// anything else in that place is a home directory, as it always was.
#include "harness.h"

#include <regex>

using namespace e2e;

namespace {

class UsageTest : public VekTest {};

TEST_F(UsageTest, HelpAndVersionAnswerOnlyAsTheOneArgument) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        Process& vek = runVek(withArgs({flag}));
        EXPECT_EQ(vek.waitExit(), 0);
        auto lines = vek.outLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "Usage: vek <application home directory>");
        EXPECT_EQ(vek.err(), "");
        EXPECT_FALSE(exitLog()) << "no run, no exit-log line";
    }
    Process& version = runVek(withArgs({"--version"}));
    EXPECT_EQ(version.waitExit(), 0);
    EXPECT_TRUE(std::regex_match(version.out(), std::regex("vek [0-9]+\\.[0-9]+\\.[0-9]+\r?\n"))) << version.out();

    // Not the one argument, or not exactly the option: a home directory that does not exist.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help", "x"},
                                          std::vector<std::string>{"--versionx"},
                                          std::vector<std::string>{"-H"}}) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
        Process& vek = runVek(withArgs(args));
        EXPECT_EQ(vek.waitExit(), expectedStatus(2)) << vek.out();
        EXPECT_NE(vek.out().find("Unable to change directory to application directory: " + args[0]),
                  std::string::npos)
            << vek.out();
    }
}

}  // namespace
