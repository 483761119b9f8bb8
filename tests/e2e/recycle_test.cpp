// Recycling: an instance asks for its replacement by writing 32 into its byte
// of the state file, and keeps running beside it.
#include "harness.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Lines = std::vector<std::string>;

class RecycleTest : public VekTest {
protected:
    int port = 0;

    void configure(bool recycle) {
        port = freePort();
        std::string s = "/config/http/port=" + std::to_string(port) + "\n/config/vek/immediateStart=1\n";
        if (recycle) s += "/config/vek/recycle/pauseTime=0\n";
        writeSettings(s);
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=reports/{id}.txt"}));
    }
};

} // namespace

TEST_F(RecycleTest, WritingThirtyTwoStartsExactlyOneReplacementPerChange) {
    configure(true);
    Process& vek = startVek();
    std::string first = takeReport(0);
    ASSERT_FALSE(first.empty()) << vek.out();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "waitMillis=0"), 1);

    EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");
    ASSERT_FALSE(takeReport(1).empty()) << vek.out() << vek.err();
    Lines err = vek.errLines();
    EXPECT_EQ(countLinesStartingWith(err, "id 0 state 32 current position is 0 num bytes read 1. chars 32  "), 1);
    EXPECT_EQ(countLinesStartingWith(err, "state for 0 is 32"), 1);

    // The byte stays 32 while the old instance keeps running: nothing more.
    pause(500);
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 2);
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Instance "), 0);
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "state for "), 1);
    if (!isWine()) {
        EXPECT_TRUE(pidAlive((pid_t)std::stoi(first)));
    }

    // Another value, then 32 again: one more replacement.
    writeStateByte(0, 7);
    ASSERT_TRUE(vek.waitLines(Stream::Err, "state for 0 is 7", 1)) << vek.err();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 2);
    writeStateByte(0, 32);
    ASSERT_FALSE(takeReport(2).empty()) << vek.out() << vek.err();
    pause(300);
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "state for 0 is 32"), 2);
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 3);
    EXPECT_TRUE(vek.running());
}

TEST_F(RecycleTest, AFreedIdsByteIsResetSoItsNextHolderIsNotReplaced) {
    configure(true);
    Process& vek = startVek();
    std::string oldZero = takeReport(0);
    ASSERT_FALSE(oldZero.empty()) << vek.out();
    EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");
    ASSERT_FALSE(takeReport(1).empty()) << vek.out();

    // Both exit, in whichever order; the run ends and the next one starts
    // under the free id 0. Its byte was reset when 0 ended, so nothing asks
    // for its replacement.
    std::string first = httpGet(port, "/exit/2").body;
    ASSERT_TRUE(first == "bye 0\n" || first == "bye 1\n") << first;
    ASSERT_TRUE(vek.waitOutLine("Instance " + first.substr(4, 1) + " exited")) << vek.out();
    std::string second = httpGet(port, "/exit/2").body;
    ASSERT_EQ(second, first == "bye 0\n" ? "bye 1\n" : "bye 0\n");

    std::string newZero = takeReport(0);
    ASSERT_FALSE(newZero.empty()) << vek.out();
    EXPECT_NE(newZero, oldZero);
    ASSERT_TRUE(vek.waitLines(Stream::Err, "state for 0 is 0", 1)) << vek.err();
    pause(400);
    EXPECT_EQ(readFile(".tarv/private/state"), std::string("\0", 1));
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "waitMillis=0"), 2);
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "state for 0 is 32"), 1);
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "state for 1 is"), 0);
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 3);
    EXPECT_FALSE(exists("reports/1.txt"));
    // The new instance still asks like any other.
    EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");
    ASSERT_FALSE(takeReport(1).empty()) << vek.out() << vek.err();
}

TEST_F(RecycleTest, ByteTwoFiftyFiveIsNoChangeAndByteTwentySixReadsAsNothing) {
    configure(true);
    Process& vek = startVek();
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();
    // 255 reads as -1, the value a fresh row holds; 26 is end of file in the
    // runtime's text mode. Each stays long enough for several polls.
    EXPECT_EQ(httpGet(port, "/state/255").body, "state 0 255\n");
    pause(400);
    EXPECT_EQ(httpGet(port, "/state/26").body, "state 0 26\n");
    pause(400);
    EXPECT_EQ(httpGet(port, "/state/9").body, "state 0 9\n");
    ASSERT_TRUE(vek.waitLines(Stream::Err, "state for 0 is 9", 1)) << vek.err();
    Lines err = vek.errLines();
    EXPECT_EQ(countLinesStartingWith(err, "state for "), 1) << vek.err();
    EXPECT_EQ(countLinesStartingWith(err, "id 0 state "), 1) << vek.err();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 1);
}

TEST_F(RecycleTest, MissingOrShortStateFileIsSilent) {
    configure(true);
    Process& vek = startVek();
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();
    pause(400);
    EXPECT_FALSE(exists(".tarv/private/state"));
    // Instance 1 starts while the file holds one byte only.
    EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");
    ASSERT_FALSE(takeReport(1).empty()) << vek.out();
    pause(400);
    EXPECT_EQ(readFile(".tarv/private/state"), std::string("\x20", 1));
    Lines err = vek.errLines();
    EXPECT_EQ(countLinesStartingWith(err, "state for "), 1) << vek.err();
    EXPECT_EQ(countLinesStartingWith(err, "Unable"), 0) << vek.err();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable"), 0) << vek.out();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 2);
}

TEST_F(RecycleTest, WithRecyclingOffTheStateFileIsNeverRead) {
    configure(false);
    Process& vek = startVek();
    ASSERT_FALSE(takeReport(0).empty()) << vek.out();
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "waitMillis=-1"), 1);
    EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");

    // From here on only vek has a reason to open the file: the kernel reports
    // every open of it, by any process (under Wine too).
    std::string state = home() + "/.tarv/private/state";
    struct OpenWatch {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ~OpenWatch() {
            if (fd >= 0) close(fd);
        }
        int opens() {
            int n = 0;
            alignas(inotify_event) char events[4096];
            for (ssize_t got; (got = read(fd, events, sizeof events)) > 0;)
                for (char* at = events; at < events + got; at += sizeof(inotify_event) + ((inotify_event*)at)->len)
                    if (((inotify_event*)at)->mask & IN_OPEN) ++n;
            return n;
        }
    } watch;
    ASSERT_GE(watch.fd, 0);
    ASSERT_GE(inotify_add_watch(watch.fd, state.c_str(), IN_OPEN), 0) << state;

    pause(500);
    EXPECT_EQ(watch.opens(), 0) << "while the instance runs";
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 1);
    // Nor at the exit: the freed id's byte is reset only when something reads
    // it; then the replacement runs, and the file is not read either.
    EXPECT_EQ(httpGet(port, "/exit/2").body, "bye 0\n");
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out();
    std::string next = takeReport(0);
    ASSERT_FALSE(next.empty()) << vek.out();
    EXPECT_EQ(httpGet(port, "/").body, "instance 0 pid " + next + "\n");
    EXPECT_EQ(watch.opens(), 0) << "across the exit";
    EXPECT_EQ(readFile(".tarv/private/state"), std::string("\x20", 1));
    watch.opens(); // the read just made
    pause(500);
    EXPECT_EQ(watch.opens(), 0) << "while the replacement runs";
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "state for "), 0);
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "id 0 state "), 0);
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to open state file"), 0);
}

TEST_F(RecycleTest, StateFileErrorsArePrintedAndTheReadIsTriedAgain) {
    VEK_REQUIRE_FAILPOINTS();
    const std::string path = homeArg() + "\\.tarv\\private\\state";
    struct Case {
        const char* failpoints;
        Stream stream;
        std::string head, tail; // the one diagnostic line; the fd number lies between them
    } cases[] = {
        {"_wsopen_s:1:13", Stream::Out, "Unable to open state file with path " + path + " and fd -1 with error 13  ", ""},
        {"_lseek:1:22", Stream::Out, "Unable to seek for state with path " + path + " and fd ", " with error 22  "},
        {"_read:1:5", Stream::Err, "Unable to read state for id: 0 at pos 0 ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failpoints);
        port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) +
                      "\n/config/vek/immediateStart=1\n/config/vek/recycle/pauseTime=0\n");
        // The instance writes its byte as it starts, so the file is there to read.
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=reports/{id}.txt", "--state=7"}));
        Process& vek = startVek(c.failpoints);
        ASSERT_FALSE(takeReport(0).empty()) << vek.out();
        // The failed read comes first; the next poll reads the byte.
        ASSERT_TRUE(vek.waitLines(Stream::Err, "state for 0 is 7", 1)) << vek.out() << vek.err();
        Lines lines = c.stream == Stream::Out ? vek.outLines() : vek.errLines();
        int found = 0;
        for (const auto& l : lines)
            if (l.size() >= c.head.size() + c.tail.size() && l.compare(0, c.head.size(), c.head) == 0 &&
                l.compare(l.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
                ++found;
        EXPECT_EQ(found, 1) << vek.out() << vek.err();
        EXPECT_EQ(countLinesStartingWith(vek.errLines(), "id 0 state 7 current position is 0 num bytes read 1. chars 7  "), 1);
        // Never fatal: a request for a replacement still works.
        EXPECT_EQ(httpGet(port, "/state/32").body, "state 0 32\n");
        ASSERT_FALSE(takeReport(1).empty()) << vek.out() << vek.err();
        EXPECT_TRUE(vek.running());
        EXPECT_FALSE(exitLog().has_value());
        killAll();
        fs::remove(home() + "/.tarv/private/state");
    }
}

TEST_F(RecycleTest, RecyclingTwoHundredTimesInARowLeavesOneInstanceWithIdsAlternating) {
    // Each instance asks for its replacement a while after its start and ends
    // a little later, before its successor asks: so the successor's successor
    // takes the id it freed. The byte 32 its last holder left there must not
    // ask again.
    port = freePort();
    writeSettings("/config/http/port=" + std::to_string(port) +
                  "\n/config/vek/immediateStart=1\n/config/vek/recycle/pauseTime=0\n");
    // A Wine process can take some hundred milliseconds to end: there the
    // request comes later, so that no exit overlaps the next request, and 50
    // recycles already take a minute.
    int askAfter = isWine() ? 1000 : 300;
    int endAfter = askAfter + (isWine() ? 250 : 150);
    const int recycles = isWine() ? 50 : 200;
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--state=32", "--state-after=" + std::to_string(askAfter),
                                "--exit-after=" + std::to_string(endAfter), "--exit=3", "--calm-if=calm"}));
    Process& vek = startVek();
    ASSERT_TRUE(vek.waitLines(Stream::Out, "id ", recycles + 1, scaled(200000))) << vek.out();
    // From now on an instance neither asks nor ends.
    writeFile("calm", "");
    auto launches = [&] { return countLinesStartingWith(vek.outLines(), "Preparing pipes"); };
    auto endsWith = [](const std::string& l, const std::string& tail) {
        return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    };
    auto countEnding = [&](const Lines& lines, const std::string& tail) {
        return (int)std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, 9, "Instance ") == 0 && endsWith(l, tail);
        });
    };
    auto exits = [&] { return countEnding(vek.outLines(), " exited"); };
    // The instances that asked before end; the one that started calm stays.
    auto deadline = Clock::now() + std::chrono::milliseconds(scaled(10000));
    while (launches() - exits() != 1 && Clock::now() < deadline) pause(50);
    pause(600);
    ASSERT_TRUE(vek.running()) << vek.out();
    EXPECT_EQ(launches() - exits(), 1) << vek.out();

    Lines lines = vek.outLines();
    int expected = 0, seen = 0;
    for (const auto& l : lines) {
        if (l.compare(0, 3, "id ") != 0 || l.find(" for pid ") == std::string::npos) continue;
        EXPECT_EQ(l.compare(0, 3 + std::to_string(expected).size() + 1, "id " + std::to_string(expected) + " "), 0)
            << "launch " << seen << ": " << l;
        expected = 1 - expected;
        ++seen;
    }
    EXPECT_GE(seen, recycles + 1);
    // Every launch after the first answered one request.
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "state for 0 is 32") +
                  countLinesStartingWith(vek.errLines(), "state for 1 is 32"),
              seen - 1)
        << vek.err();
    EXPECT_EQ(countLinesStartingWith(lines, "waitMillis="), 1);
    // Each ended while its successor ran, and said so.
    EXPECT_EQ(countEnding(lines, " ended with exit code 3: vek goes on; live instances: 1"), countEnding(lines, " exited"))
        << vek.out();
}
