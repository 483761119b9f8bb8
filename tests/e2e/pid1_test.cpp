// vek as a container's entrypoint: PID 1 of a PID namespace (unshare --pid
// --fork --mount-proc), where every orphan comes to it, no signal has a
// default action, and its exit code is the container's.
#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

class PidOneTest : public VekTest {
protected:
    void SetUp() override {
        VekTest::SetUp();
        if (isWine()) GTEST_SKIP() << "PID namespaces are Linux's";
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a PID namespace";
        if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
        // A container may refuse new namespaces even to root.
        if (system("/usr/bin/unshare --pid --fork --mount-proc /bin/true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "this machine refuses a PID namespace (unshare --pid --fork --mount-proc)";
    }

    // vek as PID 1 of a namespace of its own; unshare passes its exit code on
    // and takes it along if the test ends first.
    Process& startAsPidOne(const std::string& script) {
        writeFile("instance.sh", "#!/bin/sh\n" + script);
        fs::permissions(home() + "/instance.sh", fs::perms::owner_all);
        writeSettings("/config/http/port=" + std::to_string(freePort()) +
                      "\n/config/http/ipAddress=127.0.0.1\n/config/vek/immediateStart=1\n");
        writeProgArgs("/bin/sh\n" + home() + "/instance.sh\n");
        RunOptions o = withArgs({"--pid", "--fork", "--mount-proc", "--kill-child", vekBinary(), home()});
        o.program = "/usr/bin/unshare";
        return start(o);
    }

    // vek's pid as the machine sees it: unshare's one child.
    pid_t vekPid(Process& unshare) {
        for (int i = 0; i < 100; ++i) {
            for (const auto& p : scanProcesses())
                if (p.ppid == unshare.pid() && p.state != 'Z') return p.pid;
            pause(50);
        }
        return 0;
    }

    size_t zombiesOf(pid_t parent) {
        size_t n = 0;
        for (const auto& p : scanProcesses())
            if (p.ppid == parent && p.state == 'Z') ++n;
        return n;
    }

    void expectOrderlyStop(Process& unshare, pid_t vek) {
        ASSERT_EQ(0, kill(vek, SIGTERM));
        EXPECT_EQ(unshare.waitExit(10000), 0) << unshare.out();
        EXPECT_EQ(unshare.outLines().back(), "Application Stop Requested") << unshare.out();
        EXPECT_EQ(maskedExitLog(), exitLogLine("Application Stop Requested", 0));
    }
};

} // namespace

TEST_F(PidOneTest, OrphansAreReapedAndSigtermStopsInOrder) {
    // Twenty orphans that end half a second later; the instance goes on.
    Process& unshare = startAsPidOne(
        "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do (sleep 0.5 &); done\nexec sleep 300\n");
    ASSERT_TRUE(unshare.waitOutLine("Wrote pid")) << unshare.out() << unshare.err();
    pid_t vek = vekPid(unshare);
    ASSERT_GT(vek, 1);
    pause(2500);
    EXPECT_EQ(zombiesOf(vek), 0u);
    expectOrderlyStop(unshare, vek);
}

TEST_F(PidOneTest, ACrashLoopLeavesNoZombie) {
    // Each instance leaves an orphan that ends a moment later, and exits 3: go on.
    Process& unshare = startAsPidOne("(sleep 0.05 &)\nexit 3\n");
    pid_t vek = vekPid(unshare);
    ASSERT_GT(vek, 1) << unshare.out() << unshare.err();
    // As many cycles as the machine reaches in the bound: each leaves two
    // children to reap, so any that vek misses pile up.
    constexpr int kMost = 10000, kFloor = 200;
    int cycles = unshare.waitCycles(Stream::Out, "Wrote 628 bytes to pipe", kMost);
    recordCycles("launches of a crash loop as PID 1", cycles, kMost);
    ASSERT_TRUE(unshare.running()) << unshare.err();
    ASSERT_GE(cycles, kFloor) << unshare.err();
    // The loop goes on: at any moment the instance that just ended, and the
    // orphans that ended behind it, wait a moment to be reaped. None piles up
    // (unreaped, one for every cycle would be there).
    size_t most = 0;
    for (int i = 0; i < 10; ++i) {
        size_t now = zombiesOf(vek);
        if (now > most) most = now;
        pause(100);
    }
    EXPECT_LE(most, 5u);
    expectOrderlyStop(unshare, vek);
}
