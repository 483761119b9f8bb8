// Recycling: an instance asks for its replacement by writing 32 into its byte
// of the state file, and keeps running beside it.
#include "harness.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Lines = std::vector<std::string>;

// Events of one kind on one file, made by any process: the kernel reports
// them (inotify), under Wine too.
class FileEvents {
public:
    FileEvents(const std::string& path, uint32_t mask) : mask_(mask), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), mask) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FileEvents() {
        if (fd_ >= 0) close(fd_);
    }
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;
    bool ok() const { return fd_ >= 0; }

    // How many came since the last look.
    int take() {
        int n = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = read(fd_, events, sizeof events)) > 0;)
            for (char* at = events; at < events + got; at += sizeof(inotify_event) + ((inotify_event*)at)->len)
                if (((inotify_event*)at)->mask & mask_) ++n;
        return n;
    }

    // Waits (bounded) until n more came than were taken. The kernel merges
    // an event into a like one not yet read, so n events are n or more.
    bool waitMore(int n, int timeoutMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (int got = take(); got < n; got += take()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            struct pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, (int)left);
        }
        return true;
    }

private:
    uint32_t mask_;
    int fd_;
};

class RecycleTest : public VekTest {
protected:
    int port = 0;

    // Waits until vek has polled the state file `polls` times from now,
    // where the file holds the byte of one live id only: vek then reads it
    // once a poll, and one read more than polls leaves out the poll that may
    // have been under way. Reads at the end of the file make no event.
    void waitForPolls(int polls) {
        FileEvents reads(home() + "/.tarv/private/state", IN_ACCESS);
        ASSERT_TRUE(reads.ok());
        ASSERT_TRUE(reads.waitMore(polls + 1, scaled(10000))) << "vek stopped polling the state file";
    }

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
    waitForPolls(3);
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
    waitForPolls(3);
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
    waitForPolls(3);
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
    // runtime's text mode. Each stays for several polls.
    EXPECT_EQ(httpGet(port, "/state/255").body, "state 0 255\n");
    waitForPolls(3);
    EXPECT_EQ(httpGet(port, "/state/26").body, "state 0 26\n");
    waitForPolls(3);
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
    // Each poll reads byte 0 and finds no byte 1.
    waitForPolls(3);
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
    FileEvents opens(home() + "/.tarv/private/state", IN_OPEN);
    ASSERT_TRUE(opens.ok());

    pause(500);
    EXPECT_EQ(opens.take(), 0) << "while the instance runs";
    EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Preparing pipes"), 1);
    // Nor at the exit: the freed id's byte is reset only when something reads
    // it; then the replacement runs, and the file is not read either.
    EXPECT_EQ(httpGet(port, "/exit/2").body, "bye 0\n");
    ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out();
    std::string next = takeReport(0);
    ASSERT_FALSE(next.empty()) << vek.out();
    EXPECT_EQ(httpGet(port, "/").body, "instance 0 pid " + next + "\n");
    EXPECT_EQ(opens.take(), 0) << "across the exit";
    EXPECT_EQ(readFile(".tarv/private/state"), std::string("\x20", 1));
    opens.take(); // the read just made
    pause(500);
    EXPECT_EQ(opens.take(), 0) << "while the replacement runs";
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
    // Each instance asks for its replacement, and ends, when told to: the old
    // one ends once its successor has started, and the successor asks only
    // once vek has said that the old one ended (vek has freed its id and reset
    // its byte before it polls again). So the next launch takes the id the old
    // one freed, where its last holder left a 32, whatever the load.
    port = freePort();
    writeSettings("/config/http/port=" + std::to_string(port) +
                  "\n/config/vek/immediateStart=1\n/config/vek/recycle/pauseTime=0\n");
    writeProgArgs(childCommand({"--id=$INSTANCE_ID", kReportArgument, "--state=32", "--state-when=go/ask-{id}",
                                "--exit=3", "--exit-when=go/end-{id}"}));
    // 200 recycles (50 under Wine, where each takes twice as long) or the
    // cycles' time bound, whichever comes first. Ids are handed out again from the second
    // recycle on: 20 recycles reuse each id nine times or more, and leave a
    // slow machine 3 s a recycle, some twenty times what one takes here.
    const int most = isWine() ? 50 : 200, least = 20;
    const int stepBound = scaled(30000);
    auto began = Clock::now();
    Process& vek = startVek();

    // The nth launch: "id <id> for pid <pid> handle ...".
    auto launch = [&](int n, int* id, long* pid) {
        if (!vek.waitLines(Stream::Out, "id ", n, stepBound)) return false;
        int seen = 0;
        for (const auto& l : vek.outLines())
            if (l.compare(0, 3, "id ") == 0 && ++seen == n) return sscanf(l.c_str(), "id %d for pid %ld", id, pid) == 2;
        return false;
    };
    // The report the instance writes once it has started: its pid.
    auto startedAs = [&](int id) {
        std::string rel = "reports/" + std::to_string(id) + ".txt";
        auto report = readReport(rel, stepBound);
        fs::remove(home() + "/" + rel);
        return report ? (*report)["pid"] : std::string();
    };
    auto stateLine = [](int id, const std::string& value) {
        return "state for " + std::to_string(id) + " is " + value;
    };

    int id = -1;
    long pid = 0;
    ASSERT_TRUE(launch(1, &id, &pid)) << vek.out();
    ASSERT_EQ(id, 0);
    ASSERT_EQ(startedAs(0), std::to_string(pid));
    int holders[2] = {1, 0}; // launches under each id so far
    int recycles = 0;
    while (recycles < most && Clock::now() - began < std::chrono::milliseconds(cycleBoundMs())) {
        SCOPED_TRACE("recycle " + std::to_string(recycles + 1));
        const std::string ask = "go/ask-" + std::to_string(id), end = "go/end-" + std::to_string(id);
        writeFile(ask, "");
        int next = -1;
        long nextPid = 0;
        ASSERT_TRUE(launch(recycles + 2, &next, &nextPid)) << vek.out();
        fs::remove(home() + "/" + ask);
        ASSERT_TRUE(next == 0 || next == 1) << vek.out();
        ASSERT_EQ(next, 1 - id) << vek.out();
        ++holders[next];
        // It answered the old one's request, and that one only.
        EXPECT_EQ(vek.countLines(Stream::Err, stateLine(id, "32")), holders[id]) << vek.err();
        // Its id's last holder left 32 in the byte, which vek reset when that
        // one ended: its first poll of the new holder reads 0.
        if (holders[next] > 1) {
            ASSERT_TRUE(vek.waitLines(Stream::Err, stateLine(next, ""), 2 * (holders[next] - 1), stepBound))
                << vek.err();
            ASSERT_EQ(vek.countLines(Stream::Err, stateLine(next, "0")), holders[next] - 1) << vek.err();
        }
        ASSERT_EQ(startedAs(next), std::to_string(nextPid)) << vek.out();
        writeFile(end, "");
        const std::string ended = "Instance " + std::to_string(id) + " ended with exit code 3: vek goes on; live instances: ";
        ASSERT_TRUE(vek.waitLines(Stream::Out, ended, holders[id], stepBound)) << vek.out();
        ASSERT_EQ(vek.countLines(Stream::Out, ended + "1"), holders[id]) << vek.out();
        fs::remove(home() + "/" + end);
        id = next;
        pid = nextPid;
        ++recycles;
    }
    recordCycles("recycles with ids alternating", recycles, most);
    EXPECT_GE(recycles, least);

    // The last one stays alone: nothing asks for its replacement.
    pause(500);
    ASSERT_TRUE(vek.running()) << vek.out();
    Lines lines = vek.outLines();
    auto exits = (int)std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        const std::string tail = " exited";
        return l.compare(0, 9, "Instance ") == 0 && l.size() > tail.size() &&
               l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    });
    EXPECT_EQ(countLinesStartingWith(lines, "Preparing pipes"), recycles + 1) << vek.out();
    EXPECT_EQ(exits, recycles) << vek.out();
    EXPECT_EQ(countLinesStartingWith(vek.errLines(), "state for 0 is 32") +
                  countLinesStartingWith(vek.errLines(), "state for 1 is 32"),
              recycles)
        << vek.err();
    EXPECT_EQ(countLinesStartingWith(lines, "waitMillis="), 1);
}
