// Instance command lines, observed as the argument vector the child receives.
#include "harness.h"

#include <filesystem>
#include <string>
#include <vector>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

class CmdLineTest : public VekTest {
protected:
    // The arguments a report lists (arg0 included), in order.
    static std::vector<std::string> reportedArgs(const Report& r) {
        std::vector<std::string> args;
        int argc = r.count("argc") ? std::stoi(r.at("argc")) : 0;
        for (int i = 0; i < argc; ++i) {
            auto it = r.find("arg" + std::to_string(i));
            args.push_back(it == r.end() ? "<missing>" : it->second);
        }
        return args;
    }

    // What "cmdLine size = %d" shows for these entries: 2 bytes per character
    // and terminator of every entry, 2 for the end mark, and 2 more characters.
    static int cmdLineSize(const std::vector<std::string>& entries) {
        int bytes = 2;
        for (const auto& e : entries) bytes += 2 * ((int)e.size() + 1);
        return bytes + 2;
    }

    static std::string joined(const std::vector<std::string>& entries) {
        std::string line;
        for (const auto& e : entries) line += (line.empty() ? "" : " ") + e;
        return line;
    }

    static int countLines(const std::vector<std::string>& lines, const std::string& line) {
        int n = 0;
        for (const auto& l : lines) n += l == line;
        return n;
    }
};

} // namespace

TEST_F(CmdLineTest, TokensAreReplacedOnceAndFirstRunFollowsTheIdsLaunches) {
    int http = freePort();
    writeSettings("/config/http/port=" + std::to_string(http) + "\n/config/vek/immediateStart=1\n");
    // The entries after the program, as written; the replacement is what the
    // first launch under id 0 gets ("true") and the relaunch under it ("false").
    struct Entry {
        std::string written, first, later;
    } entries[] = {
        {"--id=$INSTANCE_ID", "--id=0", "--id=0"},
        {"--report=run-$ISFIRSTRUN.txt", "--report=run-true.txt", "--report=run-false.txt"},
        {"-first=$ISFIRSTRUN", "-first=true", "-first=false"},
        // An entry that held the first-run token keeps its id token.
        {"-both=$ISFIRSTRUN:$INSTANCE_ID", "-both=true:$INSTANCE_ID", "-both=false:$INSTANCE_ID"},
        // Only the first occurrence of a token is replaced.
        {"-twice=$INSTANCE_ID,$INSTANCE_ID", "-twice=0,$INSTANCE_ID", "-twice=0,$INSTANCE_ID"},
        {"-flags=$ISFIRSTRUN$ISFIRSTRUN", "-flags=true$ISFIRSTRUN", "-flags=false$ISFIRSTRUN"},
        // Tokens match exactly, and the text around them stays.
        {"-lower=$instance_id", "-lower=$instance_id", "-lower=$instance_id"},
        {"$ISFIRSTRUN2", "true2", "false2"},
        {"$INSTANCE_ID.log", "0.log", "0.log"},
    };
    std::vector<std::string> written{childProgram()}, first{hostPath(childBinary())},
        later{hostPath(childBinary())};
    for (const auto& e : entries) {
        written.push_back(e.written);
        first.push_back(e.first);
        later.push_back(e.later);
    }
    std::string progArgs;
    for (const auto& w : written) progArgs += w + "\n";
    writeProgArgs(progArgs);

    Process& vek = startVek();
    auto firstReport = readReport("run-true.txt");
    ASSERT_TRUE(firstReport) << vek.out() << vek.err();
    EXPECT_EQ(reportedArgs(*firstReport), first);

    // Exit code 2 stops nothing; in immediate mode id 0 is launched again.
    EXPECT_EQ(httpGet(http, "/exit/2").body, "bye 0\n");
    auto laterReport = readReport("run-false.txt");
    ASSERT_TRUE(laterReport) << vek.out() << vek.err();
    EXPECT_EQ(reportedArgs(*laterReport), later);

    EXPECT_EQ(httpGet(http, "/exit/0").body, "bye 0\n");
    ASSERT_EQ(vek.waitExit(), expectedStatus(0)) << vek.out();

    // The program entry is passed on as written, without quotes added.
    std::vector<std::string> firstShown{childProgram()}, laterShown{childProgram()};
    firstShown.insert(firstShown.end(), first.begin() + 1, first.end());
    laterShown.insert(laterShown.end(), later.begin() + 1, later.end());
    std::vector<std::string> out = vek.outLines();
    std::string size = "cmdLine size = " + std::to_string(cmdLineSize(written));
    EXPECT_EQ(countLines(out, size), 2) << vek.out();
    EXPECT_EQ(countLines(out, "fileName: [" + childProgram() + "]"), 2);
    EXPECT_EQ(countLines(out, "cmdLine now: [" + joined(firstShown) + "]"), 1) << vek.out();
    EXPECT_EQ(countLines(out, "cmdLine now: [" + joined(laterShown) + "]"), 1) << vek.out();
    // Each launch scans the table from row 0, which is free both times.
    std::vector<std::string> err = vek.errLines();
    EXPECT_EQ(countLines(err, "0 dwProcessid==0"), 2) << vek.err();
    EXPECT_EQ(countLines(err, "Next id=0"), 2) << vek.err();
    EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
}

TEST_F(CmdLineTest, QuotedProgramPathWithBlanksStartsAndArgumentsSplitByRuntimeRules) {
    fs::path dir = fs::path(root()) / "dir with blanks";
    fs::create_directories(dir);
    fs::path program = dir / fs::path(childBinary()).filename();
    fs::copy_file(childBinary(), program);
    std::string quoted = "\"" + hostPath(program.string()) + "\"";

    writeSettings("/config/vek/immediateStart=1\n");
    // Entries go onto the command line verbatim; the child's runtime splits them.
    struct Piece {
        std::string written;
        std::vector<std::string> args;
    } pieces[] = {
        {"--id=0", {"--id=0"}},
        {"--report=quoted.txt", {"--report=quoted.txt"}},
        {"\"two words\"", {"two words"}},
        {"-a  -b", {"-a", "-b"}},
        {"say\\\"hi\\\"", {"say\"hi\""}},      // an escaped quote is literal
        {"C:\\dir\\sub\\", {"C:\\dir\\sub\\"}}, // backslashes before no quote are literal
        {"\"tail\\\\\"", {"tail\\"}},          // two before a quote give one, and the quote closes
    };
    std::string progArgs = quoted + "\n";
    std::vector<std::string> expected{hostPath(program.string())};
    std::vector<std::string> written{quoted};
    for (const auto& p : pieces) {
        progArgs += p.written + "\n";
        written.push_back(p.written);
        expected.insert(expected.end(), p.args.begin(), p.args.end());
    }
    writeProgArgs(progArgs);

    // Without a listener the instance exits at once with code 0, which stops vek.
    RunOptions o;
    o.args = {homeArg()};
    Process& vek = runVek(o);
    auto report = readReport("quoted.txt", 0);
    ASSERT_TRUE(report) << vek.out() << vek.err();
    EXPECT_EQ(reportedArgs(*report), expected);
    EXPECT_EQ(vek.waitExit(), expectedStatus(0));
    std::vector<std::string> out = vek.outLines();
    EXPECT_EQ(countLines(out, "fileName: [" + quoted + "]"), 1) << vek.out();
    EXPECT_EQ(countLines(out, "cmdLine now: [" + joined(written) + "]"), 1) << vek.out();
}
