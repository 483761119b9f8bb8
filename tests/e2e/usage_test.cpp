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
        EXPECT_EQ(lines[0], "Usage: vek [--restart-backoff] <application home directory>");
        EXPECT_EQ(countLinesStartingWith(lines, "  --restart-backoff  From the 4th instance in a row"), 1) << vek.out();
        EXPECT_EQ(vek.err(), "");
        EXPECT_FALSE(exitLog()) << "no run, no exit-log line";
    }
    Process& version = runVek(withArgs({"--version"}));
    EXPECT_EQ(version.waitExit(), 0);
    EXPECT_TRUE(std::regex_match(version.out(), std::regex("vek [0-9]+\\.[0-9]+\\.[0-9]+\r?\n"))) << version.out();

    // Not the one argument, or not exactly the option: a home directory that
    // does not exist. After --restart-backoff the next argument is the home
    // directory, whatever it looks like; the option after it is no option.
    struct Case {
        std::vector<std::string> args;
        std::string home; // as the line names it
    } cases[] = {
        {{"--help", "x"}, "--help"},
        {{"--versionx"}, "--versionx"},
        {{"-H"}, "-H"},
        {{"--restart-backoff", "--help"}, "--help"},
        {{"--restart-backoffs", "x"}, "--restart-backoffs"},
        {{"x", "--restart-backoff"}, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        Process& vek = runVek(withArgs(c.args));
        EXPECT_EQ(vek.waitExit(), expectedStatus(2)) << vek.out();
        EXPECT_NE(vek.out().find("Unable to change directory to application directory: " + c.home + ". Error"),
                  std::string::npos)
            << vek.out();
    }
    // The option alone names no home directory.
    Process& alone = runVek(withArgs({"--restart-backoff"}));
    EXPECT_EQ(alone.waitExit(), expectedStatus(2)) << alone.out();
    EXPECT_EQ(alone.outLines(), (std::vector<std::string>{"Must supply path to App Home Directory"}));
}

}  // namespace
