// Links in the home tree: vek, running as root, follows a link below the home
// directory only when root made it. Each case plants the link twice: made by
// root (followed, as an administrator means it) and handed to another user
// (refused with error 5, the outside untouched).
#include "harness.h"

#include <sys/inotify.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

constexpr uid_t otherUser = 65534; // nobody
const char* const kWineFollowsLinks =
    "Wine shows a symbolic link to Windows programs as the file or directory it points at, "
    "even when it is opened with FILE_FLAG_OPEN_REPARSE_POINT";

std::string ownerName(uid_t owner) { return owner == 0 ? "made by root" : "made by another user"; }

// Every path below dir with its kind and the content of its files, as one text.
std::string snapshot(const std::string& dir) {
    std::vector<std::string> rows;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string row = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) row += " -> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) row += "/";
        else {
            std::ifstream in(e.path(), std::ios::binary);
            row += " = " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const auto& r : rows) text += r + "\n";
    return text;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LinksTest : public VekTest {
protected:
    int port = 0;
    std::string outside;

    void SetUp() override {
        VekTest::SetUp();
        outside = root() + "/outside";
    }

    // A fresh home and outside directory for the next round.
    void resetTrees() {
        killAll();
        fs::remove_all(home());
        fs::create_directory(home());
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::remove_all(moved());
        fs::remove(root() + "/link");
    }
    // Where the swap race puts the directory it takes away.
    std::string moved() const { return root() + "/moved"; }

    void configure(const std::string& extraSettings) {
        port = freePort();
        writeSettings("/config/http/port=" + std::to_string(port) + "\n" + extraSettings);
        writeProgArgs(childCommand({"--id=$INSTANCE_ID", "--report=reports/{id}.txt"}));
    }

    // A link at home/rel owned by `owner`; its parent directories are made.
    void plant(const std::string& rel, const std::string& target, uid_t owner) {
        std::string at = home() + "/" + rel;
        fs::create_directories(fs::path(at).parent_path());
        fs::create_symlink(target, at);
        ASSERT_EQ(0, lchown(at.c_str(), owner, owner)) << at;
    }

    void writeOutside(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(outside + "/" + rel).parent_path());
        std::ofstream(outside + "/" + rel, std::ios::binary) << text;
    }

    std::string vekPid(Process& vek) { return std::to_string(vek.pid()); }
};

} // namespace

TEST_F(LinksTest, ExitLogAndPidFileLinksAreWrittenThroughOnlyWhenRootMadeThem) {
    VEK_SKIP_ON_WINE(kWineFollowsLinks);
    for (uid_t owner : {otherUser, (uid_t)0}) {
        SCOPED_TRACE(ownerName(owner));
        resetTrees();
        configure("");
        writeOutside("exit.victim", "precious");
        writeOutside("pid.victim", "precious");
        std::string before = snapshot(outside);
        plant("logs/vekExit.log", outside + "/exit.victim", owner);
        plant(".tarv/private/vek/vek.pid", outside + "/pid.victim", owner);
        if (owner != 0) {
            Process& vek = runVekHome();
            EXPECT_EQ(vek.waitExit(), expectedStatus(7)) << vek.out();
            EXPECT_EQ(countLinesStartingWith(vek.outLines(),
                                             "Unable to write to PID FILE with path: " + homeArg() +
                                                 "\\.tarv\\private\\vek\\vek.pid.  Error (error 5). "),
                      1)
                << vek.out();
            EXPECT_EQ(snapshot(outside), before);
            // Deleting the pid file on the way out removed the link itself.
            EXPECT_FALSE(fs::is_symlink(home() + "/.tarv/private/vek/vek.pid"));
            continue;
        }
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        EXPECT_EQ(readAll(outside + "/pid.victim"), vekPid(vek));
        httpGet(port, "/exit/0", scaled(3000));
        EXPECT_EQ(vek.waitExit(), 0) << vek.out();
        EXPECT_EQ(maskTime(readAll(outside + "/exit.victim")), exitLogLine("Application Stop Requested", 0));
    }
}

TEST_F(LinksTest, InstanceLogLinksAreFollowedOnlyWhenRootMadeThem) {
    VEK_SKIP_ON_WINE(kWineFollowsLinks);
    struct Case {
        const char* name;
        bool recycle;
        std::string linkAt, target; // below home, below outside
        std::string logDir;          // as vek names it, after the home directory
        // How many previous outputs cannot be kept, with the link made by
        // another user and by root: a link is never moved away, and a
        // directory on the way that is refused hides both files.
        int notKeptOther, notKeptRoot;
    } cases[] = {
        {"logs/stdout.log is a link to a file", false, "logs/stdout.log", "out.victim", "\\logs\\", 1, 1},
        {"logs is a link to a directory", false, "logs", "dir", "\\logs\\", 2, 0},
        {"logs/0 is a link to a directory", true, "logs/0", "dir", "\\logs\\0\\", 2, 0},
    };
    for (const Case& c : cases) {
        for (uid_t owner : {otherUser, (uid_t)0}) {
            SCOPED_TRACE(std::string(c.name) + ", " + ownerName(owner));
            resetTrees();
            configure(std::string("/config/vek/loggingLevel=500\n") +
                      (c.recycle ? "/config/vek/recycle/pauseTime=0\n" : ""));
            writeOutside("out.victim", "precious");
            writeOutside("dir/tarv.pid", "4242");
            std::string before = snapshot(outside);
            plant(c.linkAt, outside + "/" + c.target, owner);
            Process& vek = startVek();
            ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
            EXPECT_EQ(httpGet(port, "/").status, 200);
            std::string pid = takeReport(0);
            ASSERT_FALSE(pid.empty()) << vek.out();
            EXPECT_EQ(httpGet(port, "/exit/2").body, "bye 0\n");
            ASSERT_TRUE(vek.waitOutLine("Instance 0 exited")) << vek.out();
            std::string logs = homeArg() + c.logDir;
            bool pidFileThere = c.target == "dir";
            EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to keep the previous output " + logs),
                      owner != 0 ? c.notKeptOther : c.notKeptRoot)
                << vek.out();
            EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to keep the previous output " + logs +
                                                                 "stdout.log as " + logs + "stdout.log.1. Error 5"),
                      owner != 0 ? std::min(c.notKeptOther, 1) : c.notKeptRoot)
                << vek.out();
            if (owner != 0) {
                EXPECT_EQ(countLinesStartingWith(vek.outLines(),
                                                 "Unable to create file " + logs + "stdout.log. Error 5"),
                          1)
                    << vek.out();
                if (pidFileThere) {
                    ASSERT_TRUE(vek.waitOutLine("Unable to delete file " + logs + "tarv.pid. Error 5"))
                        << vek.out();
                }
                EXPECT_EQ(snapshot(outside), before);
            } else {
                std::string started = "test-instance 0 pid " + pid + " started\n";
                EXPECT_EQ(readAll(outside + "/" + c.target + (pidFileThere ? "/stdout.log" : "")), started);
                if (pidFileThere) {
                    // The clean-up comes after the lines about the exit.
                    for (int i = 0; i < 100 && fs::exists(outside + "/dir/tarv.pid"); ++i) pause(20);
                    EXPECT_FALSE(fs::exists(outside + "/dir/tarv.pid"));
                }
            }
            EXPECT_TRUE(vek.running());
        }
    }
}

TEST_F(LinksTest, KeptOutputReplacesALinkItselfWhoeverMadeIt) {
    VEK_SKIP_ON_WINE(kWineFollowsLinks);
    for (uid_t owner : {otherUser, (uid_t)0}) {
        SCOPED_TRACE(ownerName(owner));
        resetTrees();
        configure("/config/vek/loggingLevel=500\n");
        writeOutside("kept.victim", "precious");
        std::string before = snapshot(outside);
        writeFile("logs/stdout.log", "previous\n");
        plant("logs/stdout.log.1", outside + "/kept.victim", owner);
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        EXPECT_EQ(httpGet(port, "/").status, 200);
        ASSERT_FALSE(takeReport(0).empty()) << vek.out();
        EXPECT_FALSE(fs::is_symlink(home() + "/logs/stdout.log.1"));
        EXPECT_EQ(readAll(home() + "/logs/stdout.log.1"), "previous\n");
        EXPECT_EQ(snapshot(outside), before);
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to "), 0) << vek.out();
    }
}

TEST_F(LinksTest, PrivateDirectoryLinkIsFollowedOnlyWhenRootMadeIt) {
    VEK_SKIP_ON_WINE(kWineFollowsLinks);
    for (uid_t owner : {otherUser, (uid_t)0}) {
        SCOPED_TRACE(ownerName(owner));
        resetTrees();
        port = freePort();
        // Everything vek reads and cleans up lives in the other directory.
        writeOutside("private/vek/vek.properties", "/config/http/port=" + std::to_string(port) + "\n");
        writeOutside("private/vek/progArgs.config", childCommand({"--id=$INSTANCE_ID"}));
        writeOutside("private/state", " ");
        writeOutside("private/instance/0/data.txt", "data");
        std::string before = snapshot(outside);
        plant(".tarv/private", outside + "/private", owner);
        if (owner != 0) {
            Process& vek = runVekHome();
            EXPECT_EQ(vek.waitExit(), expectedStatus(7)) << vek.out();
            EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Error. Unable to open file " + homeArg() +
                                                                 "\\.tarv\\private\\vek\\vek.properties. "),
                      1)
                << vek.out();
            EXPECT_EQ(snapshot(outside), before);
            continue;
        }
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        EXPECT_FALSE(fs::exists(outside + "/private/state"));
        EXPECT_FALSE(fs::exists(outside + "/private/instance"));
        EXPECT_EQ(readAll(outside + "/private/vek/vek.pid"), vekPid(vek));
    }
}

// The start-up clean-up walks .tarv/private/instance. A watcher swaps a
// directory of that tree for a link to an outside directory holding files of
// the same names, as soon as the first file in it has been deleted.
TEST_F(LinksTest, ADirectorySwappedForALinkInTheMiddleOfTheCleanUpLeadsNowhere) {
    VEK_SKIP_ON_WINE(kWineFollowsLinks);
    constexpr int kRuns = 20;
    constexpr int kFiles = 3000;
    int swaps = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Half the runs with a link root owns: the owner rule alone would follow that one.
        uid_t owner = run % 2 == 0 ? otherUser : 0;
        SCOPED_TRACE("run " + std::to_string(run) + ", " + ownerName(owner));
        resetTrees();
        configure("");
        std::string sub = home() + "/.tarv/private/instance/0/sub";
        fs::create_directories(sub);
        fs::create_directories(outside + "/same");
        for (int i = 0; i < kFiles; ++i) {
            std::string name = "/f" + std::to_string(i);
            std::ofstream(sub + name) << "tree";
            std::ofstream(outside + "/same" + name) << "outside";
        }
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, sub.c_str(), IN_DELETE), 0);
        // The link is made beforehand, so that it has its owner from the moment it is in place.
        std::string link = root() + "/link";
        fs::create_directory_symlink(outside + "/same", link);
        ASSERT_EQ(0, lchown(link.c_str(), owner, owner));
        std::atomic<bool> swapped{false};
        std::thread watcher([&] {
            // The swap must come while vek is still deleting: on a loaded
            // machine a watcher of common priority can wake only after vek
            // has deleted everything. Root (whom the links' owners already
            // need) may make it a real-time thread.
            sched_param rt{};
            rt.sched_priority = 1;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
            struct pollfd p = {watch, POLLIN, 0};
            if (poll(&p, 1, scaled(60000)) != 1) return;
            std::error_code ec;
            fs::rename(sub, moved(), ec);
            if (ec) return;
            fs::rename(link, sub, ec);
            if (!ec) swapped = true;
        });
        Process& vek = startVek();
        // Three thousand deletions on a loaded machine can outlast the usual bound.
        bool started = vek.waitOutLine("Wrote pid", scaled(60000));
        watcher.join();
        close(watch);
        ASSERT_TRUE(started) << vek.out();
        if (swapped) ++swaps;
        size_t left = 0;
        for (const auto& e : fs::directory_iterator(outside + "/same")) {
            (void)e;
            ++left;
        }
        EXPECT_EQ(left, (size_t)kFiles);
        EXPECT_TRUE(vek.running());
    }
    // Each run must have met the swap, or it showed nothing.
    EXPECT_EQ(swaps, kRuns);
}

// The status file is written under a temporary name and renamed over: a
// link planted at either name is never written through, whoever made it.
TEST_F(LinksTest, StatusFileLinksAreNeverWrittenThrough) {
    VEK_SKIP_ON_WINE(kWineFollowsLinks);
    for (const char* planted : {".tarv/private/vek/vek.status.tmp", ".tarv/private/vek/vek.status"}) {
        SCOPED_TRACE(planted);
        resetTrees();
        configure("/config/vek/immediateStart=1\n");
        writeOutside("status.victim", "precious");
        std::string before = snapshot(outside);
        plant(planted, outside + "/status.victim", otherUser);
        Process& vek = startVek();
        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        pause(300);
        EXPECT_EQ(snapshot(outside), before);
        bool tempPlanted = std::string(planted).find(".tmp") != std::string::npos;
        if (tempPlanted) {
            EXPECT_GE(countLinesStartingWith(vek.outLines(), "Unable to write the status file " + homeArg() +
                                                                 "\\.tarv\\private\\vek\\vek.status. Error 5"),
                      1)
                << vek.out();
        } else {
            // Renamed over: the link itself was replaced, not followed.
            EXPECT_FALSE(fs::is_symlink(home() + "/.tarv/private/vek/vek.status"));
            EXPECT_EQ(readAll(home() + "/.tarv/private/vek/vek.status").rfind("vek-status 1\n", 0), 0u);
        }
        killAll();
    }
}
