// The back-off an operator turns on with --restart-backoff: instances that
// keep ending at once are relaunched after a growing wait, which a stop ends at
// once and during which connections queue. Without the option nothing waits.
#include "harness.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

using namespace e2e;
using Clock = std::chrono::steady_clock;

namespace {

using Lines = std::vector<std::string>;

// The line after "Instance 0 exited".
std::string ended(const std::string& next) { return "Instance 0 ended with exit code 3: vek " + next; }

std::string waiting(int seconds, int fastEnds) {
    return "Waiting " + std::to_string(seconds) + " s before the next launch: " + std::to_string(fastEnds) +
           " instances in a row ended less than 10 s after their launch";
}

// The lines that tell why instances ended and what vek waits for.
Lines story(const Lines& lines) {
    Lines kept;
    for (const auto& l : lines)
        if (l.rfind("Instance 0 ended", 0) == 0 || l.rfind("Waiting ", 0) == 0) kept.push_back(l);
    return kept;
}

class BackoffTest : public VekTest {
protected:
    int port = 0;

    // Every instance exits with 3 before it looks at the hand-off, so that it
    // never takes a queued connection, unless the file `calm` exists in the
    // home directory: then it serves.
    void configure(bool immediate) {
        port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) + "\n" +
                      (immediate ? "/config/vek/immediateStart=1\n" : ""));
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", kReportArgument, "--exit=3", "--exit-first", "--calm-if=calm"}));
    }

    Process& startWithBackoff() { return start(withArgs({"--restart-backoff", homeArg()})); }

    static int launches(Process& vek) { return countLinesStartingWith(vek.outLines(), "id 0 for pid "); }
};

} // namespace

TEST_F(BackoffTest, FastEndsInARowWaitLongerEachTimeAndAStopEndsTheWaitAtOnce) {
    configure(true);
    Process& vek = startWithBackoff();
    // Each wait is real: the next launch comes no sooner (with some slack for
    // a test that sees the line late).
    for (int i = 0; i < 3; ++i) {
        int seconds = 1 << i, fastEnds = 4 + i;
        SCOPED_TRACE("the wait of " + std::to_string(seconds) + " s");
        ASSERT_TRUE(vek.waitOutLine(waiting(seconds, fastEnds), scaled(20000))) << vek.out();
        auto seen = Clock::now();
        ASSERT_TRUE(vek.waitLines(Stream::Out, "id 0 for pid ", fastEnds + 1, scaled(20000))) << vek.out();
        EXPECT_GE(Clock::now() - seen, std::chrono::milliseconds(seconds * 750));
    }
    ASSERT_TRUE(vek.waitOutLine(waiting(8, 7), scaled(20000))) << vek.out();
    // Wine ends a program on SIGTERM at once, with no handler called; Ctrl-C
    // is its stop request there.
    int stop = isWine() ? SIGINT : SIGTERM;
    vek.signal(stop);
    // Well inside the 8 s it was waiting.
    ASSERT_EQ(vek.waitExit(5000), 0) << vek.out();

    Lines expected = {ended("starts a replacement"), ended("starts a replacement"), ended("starts a replacement")};
    for (int i = 0; i < 4; ++i) {
        expected.push_back(ended("starts a replacement in " + std::to_string(1 << i) + " s (back-off)"));
        expected.push_back(waiting(1 << i, 4 + i));
    }
    Lines lines = vek.outLines();
    EXPECT_EQ(story(lines), expected) << vek.out();
    EXPECT_EQ(launches(vek), 7);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{waiting(8, 7), std::string("Stop requested by ") + (isWine() ? "Ctrl-C (SIGINT)" : "SIGTERM"),
                     "Application Stop Requested"}));
    EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
    EXPECT_FALSE(pidFile().has_value());
}

TEST_F(BackoffTest, WithoutTheOptionFastEndsAreReplacedAtOnce) {
    configure(true);
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitLines(Stream::Out, "id 0 for pid ", 10, scaled(20000))) << vek.out();
    Lines told = story(vek.outLines());
    ASSERT_GE(told.size(), 9u) << vek.out();
    EXPECT_EQ(Lines(told.begin(), told.begin() + 9), Lines(9, ended("starts a replacement")));
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Waiting "), 0) << vek.out();
    EXPECT_TRUE(vek.running());
}

TEST_F(BackoffTest, OnDemandTheNextConnectionWaitsAndQueuesAndARunOfTenSecondsClearsTheCount) {
    configure(false);
    Process& vek = startWithBackoff();
    ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
    // This request stays queued while instance after instance ends without
    // taking it, and through the waits.
    auto first = std::async(std::launch::async, [&] { return httpGet(port, "/", scaled(30000)); });
    ASSERT_TRUE(vek.waitOutLine(waiting(2, 5), scaled(20000))) << vek.out();
    writeFile("calm", "");
    HttpResult r = first.get();
    std::string pid = takeReport(0);
    ASSERT_FALSE(pid.empty()) << vek.out();
    EXPECT_EQ(r.body, "instance 0 pid " + pid + "\n") << vek.out();
    Lines expected = {ended("waits for the next connection"), ended("waits for the next connection"),
                      ended("waits for the next connection"),
                      ended("waits for the next connection (back-off: no launch for 1 s)"), waiting(1, 4),
                      ended("waits for the next connection (back-off: no launch for 2 s)"), waiting(2, 5)};
    EXPECT_EQ(story(vek.outLines()), expected) << vek.out();
    EXPECT_EQ(launches(vek), 6);

    // Ten seconds of running clear the count: its end holds nothing, and the
    // next connection starts an instance at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10000));
    EXPECT_EQ(httpGet(port, "/exit/3").body, "bye 0\n");
    ASSERT_TRUE(vek.waitLines(Stream::Out, "Instance 0 exited", 6)) << vek.out();
    EXPECT_EQ(httpGet(port, "/").status, 200) << vek.out();
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();
    expected.push_back(ended("waits for the next connection"));
    EXPECT_EQ(story(vek.outLines()), expected) << vek.out();
    EXPECT_EQ(launches(vek), 7);
    EXPECT_TRUE(vek.running());
}
