// Links in the home tree: vek, running as root, follows a link below the home
// directory only when root made it. Each case plants the link twice: made by
// root (followed, as an administrator means it) and handed to another user
// (refused with error 5, the outside untouched).
#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

size_t filesIn(const std::string& dir) {
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++count;
    }
    return count;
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
                    EXPECT_TRUE(waitUntil([&] { return !fs::exists(outside + "/dir/tarv.pid"); }));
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

// The start-up clean-up walks .tarv/private/instance. vek (the failpoint
// build) stops itself at a deletion in the middle of the directory sub; while
// it stands, sub is swapped for a link to an outside directory holding files
// of the same names, and vek is continued.
TEST_F(LinksTest, ADirectorySwappedForALinkInTheMiddleOfTheCleanUpLeadsNowhere) {
    VEK_SKIP_ON_WINE(kWineFollowsLinks);
    VEK_REQUIRE_FAILPOINTS();
    constexpr int kFiles = 200;
    // The first deletion is the state file's, the next ones are sub's files:
    // the 100th leaves about half of them (checked below).
    const std::string freeze = "DeleteFileW:100:stop";
    // A link root owns is one the owner rule alone would follow.
    for (uid_t owner : {otherUser, (uid_t)0}) {
        SCOPED_TRACE(ownerName(owner));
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
        std::string link = root() + "/link";
        fs::create_directory_symlink(outside + "/same", link);
        ASSERT_EQ(0, lchown(link.c_str(), owner, owner));

        Process& vek = startVek(freeze);
        bool stopped = waitUntil([&] {
            auto info = procInfo(vek.pid());
            return !info || info->state == 'T' || info->state == 'Z';
        });
        auto info = procInfo(vek.pid());
        ASSERT_TRUE(stopped && info && info->state == 'T') << vek.out();
        size_t notYetDeleted = filesIn(sub);
        ASSERT_GT(notYetDeleted, 0u);
        ASSERT_LT(notYetDeleted, (size_t)kFiles);
        fs::rename(sub, moved());
        fs::rename(link, sub);
        vek.signal(SIGCONT);

        ASSERT_TRUE(vek.waitOutLine("Wrote pid")) << vek.out();
        EXPECT_EQ(filesIn(outside + "/same"), (size_t)kFiles);
        // The deletions went on in the directory that was listed; then the
        // link went itself, and the rest of the tree.
        EXPECT_EQ(filesIn(moved()), 0u);
        EXPECT_FALSE(fs::exists(home() + "/.tarv/private/instance"));
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to delete"), 0) << vek.out();
        EXPECT_TRUE(vek.running());
    }
}

// The status file is written under a temporary name and renamed over: a
// link planted at either name is never written through, whoever made it. One
// at the temporary name is removed itself, as anything vek finds there is,
// and one at the status file's name replaced by the rename.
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
        // The first status write comes before that line, so what it did is
        // all there by now.
        EXPECT_EQ(snapshot(outside), before);
        EXPECT_FALSE(fs::is_symlink(home() + "/" + planted));
        EXPECT_FALSE(fs::is_symlink(home() + "/.tarv/private/vek/vek.status"));
        EXPECT_EQ(readAll(home() + "/.tarv/private/vek/vek.status").rfind("vek-status 1\n", 0), 0u);
        EXPECT_EQ(countLinesStartingWith(vek.outLines(), "Unable to write the status file"), 0) << vek.out();
        killAll();
    }
}
