// Failure rows that no real input reaches, through the failpoint build.
#include "harness.h"

#include <filesystem>
#include <optional>

using namespace e2e;

namespace {

using Lines = std::vector<std::string>;

class FailpointsTest : public VekTest {};

// Replaces every "{H}" with the home directory as vek shows it.
std::string withHome(std::string text, const std::string& home) {
    for (size_t at; (at = text.find("{H}")) != std::string::npos;) text.replace(at, 3, home);
    return text;
}

} // namespace

// Each run has no configuration files, so without a failpoint it would end
// with code 7 at the settings file; the only WriteFile and the second
// CreateFileW of such a run belong to the exit log, the first HeapAlloc to
// the logs directory path (nothing is allocated before it).
TEST_F(FailpointsTest, StartUpAndFatalExitFailures) {
    VEK_REQUIRE_FAILPOINTS();
    const std::string home = "Application home directory is {H}";
    const std::string noSettings = "Error. Unable to open file {H}\\.tarv\\private\\vek\\vek.properties. ";
    struct Case {
        std::string failpoints;
        Lines out;
        int status;
        std::optional<std::string> exitLog; // nullopt: no exit log file at all
    } cases[] = {
        // The exit log cannot be written: status -1 and the file stays empty.
        {"WriteFile:1:112", {home, noSettings, "Could not write to file (error 112)"}, expectedStatus(-1), ""},
        // The exit log cannot be opened: skipped silently, the code stands.
        {"CreateFileW:2:5", {home, noSettings}, expectedStatus(7), std::nullopt},
        // No memory for the logs directory path: code 1, and no logs directory for the log.
        {"HeapAlloc:1:8", {home, "Unable to allocate memory for appLogsDir. Error 8"}, expectedStatus(1), std::nullopt},
        // The logs directory refused for a reason other than that it exists.
        {"CreateDirectoryW:1:5", {home, "Unable to create directory {H}\\logs. Error: 5"}, expectedStatus(6),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoints);
        std::filesystem::remove_all(this->home() + "/logs");
        RunOptions o;
        o.args = {homeArg()};
        o.failpoints = c.failpoints;
        Process& vek = runVek(o);
        EXPECT_EQ(vek.waitExit(), c.status);
        Lines expected;
        for (const auto& l : c.out) expected.push_back(withHome(l, homeArg()));
        EXPECT_EQ(vek.outLines(), expected);
        EXPECT_EQ(exitLog(), c.exitLog);
    }
}
