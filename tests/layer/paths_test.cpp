// Paths below the home directory: a link is followed only when root or the
// user the process runs as made it, and a tree walk cannot be redirected by a
// directory swapped for a link in the middle of it.
#include "platform/layer.h"
#include "platform/homefiles.h"
#include "tests/layer/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

namespace {

constexpr uid_t otherUser = 65534; // nobody

std::u16string wide(const std::string& s) { return layer::fromAcp(s.data(), s.size()); }

// A home directory entered with SetCurrentDirectoryW and, beside it, an
// outside directory that no call below the home directory may touch.
class Paths : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_NE(nullptr, getcwd(before, sizeof before));
        ASSERT_FALSE(scratch.path.empty());
        root = scratch.path;
        home = root + "/home";
        outside = root + "/outside";
        ASSERT_EQ(0, mkdir(home.c_str(), 0777));
        ASSERT_EQ(0, mkdir(outside.c_str(), 0777));
        ASSERT_TRUE(SetCurrentDirectoryW(wide(home).c_str()));
    }
    void TearDown() override {
        ASSERT_EQ(0, chdir(before));
    }
    // As vek composes it: the home directory, then backslashes.
    std::u16string winPath(const std::string& rel) const {
        std::string p = home + "\\" + rel;
        for (size_t i = home.size(); i < p.size(); ++i)
            if (p[i] == '/') p[i] = '\\';
        return wide(p);
    }
    void mkdirs(const std::string& path) const {
        std::string command = "mkdir -p '" + path + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }
    void write(const std::string& path, const std::string& text) const {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return "<missing>";
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // A link at home/rel, owned by `owner`.
    void link(const std::string& rel, const std::string& target, uid_t owner) const {
        std::string at = home + "/" + rel;
        size_t slash = at.rfind('/');
        mkdirs(at.substr(0, slash));
        ASSERT_EQ(0, symlink(target.c_str(), at.c_str())) << at;
        ASSERT_EQ(0, lchown(at.c_str(), owner, owner)) << at;
    }
    // Every path below dir with its kind and content, in one text.
    static std::string snapshot(const std::string& dir) {
        std::string command = "cd '" + dir + "' && find . -printf '%p %y\\n' -type f -exec cat {} \\; | sort";
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
        return out;
    }
    std::set<std::string> names(const std::string& dir) const {
        std::set<std::string> out;
        DWORD error = 0;
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(winPath(dir + "/*").c_str(), &data);
        if (search == INVALID_HANDLE_VALUE) return {"<error " + std::to_string(GetLastError()) + ">"};
        do out.insert(layer::toAcp(data.cFileName));
        while (FindNextFileW(search, &data));
        error = GetLastError();
        FindClose(search);
        if (error != ERROR_NO_MORE_FILES) out.insert("<error " + std::to_string(error) + ">");
        return out;
    }

    char before[4096];
    layertest::ScratchDir scratch{"paths"};
    std::string root, home, outside;
};

bool runningAsRoot() { return geteuid() == 0; }

HANDLE create(const std::u16string& path, DWORD disposition) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

// Writes text into a file vek would create; false when the open fails.
bool createAndWrite(const std::u16string& path, const char* text) {
    HANDLE h = create(path, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(h, text, (DWORD)strlen(text), &written, NULL);
    DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error);
    return ok;
}

} // namespace

// Each of the ways vek touches its files, met by a link an administrator
// (root) made and by the same link made by the tree's own user.
TEST_F(Paths, ALinkIsFollowedOnlyWhenRootOrTheCallerMadeIt) {
    if (!runningAsRoot()) GTEST_SKIP() << "giving a link to another user needs root";
    struct Case {
        const char* name;
        std::string linkAt; // below home, to outside/<target>
        std::string target;
        std::function<bool(Paths&)> call;
        // What the call did outside when the link was followed.
        std::function<bool(Paths&)> followed;
    } cases[] = {
        {"exit log is a link to a file", "logs/vekExit.log", "victim",
         [](Paths& t) { return createAndWrite(t.winPath("logs/vekExit.log"), "line"); },
         [](Paths& t) { return read(t.outside + "/victim") == "line"; }},
        {"logs is a link: a file created in it", "logs", "dir",
         [](Paths& t) { return createAndWrite(t.winPath("logs/stdout.log"), "out"); },
         [](Paths& t) { return read(t.outside + "/dir/stdout.log") == "out"; }},
        {"logs/0 is a link: a pid file deleted in it", "logs/0", "dir",
         [](Paths& t) { return DeleteFileW(t.winPath("logs/0/tarv.pid").c_str()) != 0; },
         [](Paths& t) { return !exists(t.outside + "/dir/tarv.pid"); }},
        {"logs is a link: a directory made in it", "logs", "dir",
         [](Paths& t) { return CreateDirectoryW(t.winPath("logs/0").c_str(), NULL) != 0; },
         [](Paths& t) { return exists(t.outside + "/dir/0"); }},
        {".tarv/private is a link: a directory removed in it", ".tarv/private", "dir",
         [](Paths& t) { return RemoveDirectoryW(t.winPath(".tarv/private/empty").c_str()) != 0; },
         [](Paths& t) { return !exists(t.outside + "/dir/empty"); }},
        {".tarv/private is a link: a directory listed in it", ".tarv/private", "dir",
         [](Paths& t) { return t.names(".tarv/private/instance").count("kept") == 1; },
         [](Paths&) { return true; }},
        {"the state file is a link, opened by the C runtime", ".tarv/private/state", "victim",
         [](Paths& t) {
             int fd = -1;
             errno_t e = _wsopen_s(&fd, t.winPath(".tarv/private/state").c_str(), _O_RDWR | _O_TRUNC,
                                   _SH_DENYNO, _S_IREAD | _S_IWRITE);
             if (e != 0) {
                 EXPECT_EQ(EACCES, e);
                 return false;
             }
             _close(fd);
             return true;
         },
         [](Paths& t) { return read(t.outside + "/victim").empty(); }},
        {"a configuration file is a link, opened to read", ".tarv/private/vek/vek.properties", "victim",
         [](Paths& t) {
             HANDLE h = create(t.winPath(".tarv/private/vek/vek.properties"), OPEN_EXISTING);
             if (h == INVALID_HANDLE_VALUE) return false;
             CloseHandle(h);
             return true;
         },
         [](Paths&) { return true; }},
    };
    for (uid_t owner : {otherUser, (uid_t)0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (owner == 0 ? ", made by root" : ", made by another user"));
            ASSERT_EQ(0, system(("rm -rf '" + home + "' '" + outside + "'").c_str()));
            mkdirs(home);
            mkdirs(outside + "/dir/instance");
            mkdirs(outside + "/dir/empty");
            write(outside + "/victim", "precious");
            write(outside + "/dir/tarv.pid", "4242");
            write(outside + "/dir/instance/kept", "kept");
            std::string untouched = snapshot(outside);
            link(c.linkAt, outside + "/" + c.target, owner);
            SetLastError(0);
            bool done = c.call(*this);
            if (owner == 0) {
                EXPECT_TRUE(done) << GetLastError();
                EXPECT_TRUE(c.followed(*this));
            } else {
                EXPECT_FALSE(done);
                EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
                EXPECT_EQ(untouched, snapshot(outside));
            }
        }
    }
}

// A link in the last place, met by every call that opens: another user's is
// refused and nothing outside changes; root's is followed. What each call
// reports is the outcome a user of it sees.
TEST_F(Paths, EveryOpenMeetsALinkInTheLastPlaceByTheSameRule) {
    if (!runningAsRoot()) GTEST_SKIP() << "giving a link to another user needs root";
    auto createFile = [](DWORD disposition) {
        return [disposition](Paths& t) {
            HANDLE h = CreateFileW(t.winPath("last").c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                   disposition, FILE_ATTRIBUTE_NORMAL, NULL);
            DWORD error = GetLastError();
            if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(error);
            CloseHandle(h);
            return error == ERROR_ALREADY_EXISTS ? std::string("opened, existed") : std::string("opened");
        };
    };
    auto crtOpen = [](int oflag) {
        return [oflag](Paths& t) {
            int fd = -1;
            errno_t e = _wsopen_s(&fd, t.winPath("last").c_str(), oflag, _SH_DENYNO, _S_IREAD | _S_IWRITE);
            if (e != 0) return "errno " + std::to_string(e) + ", error " + std::to_string(GetLastError());
            _close(fd);
            return std::string("opened");
        };
    };
    struct Row {
        const char* name;
        bool toDirectory; // the link names outside/dir, else outside/victim
        std::function<std::string(Paths&)> open;
        std::string refused, followed;
    } rows[] = {
        {"CreateFileW OPEN_EXISTING", false, createFile(OPEN_EXISTING), "error 5", "opened"},
        {"CreateFileW OPEN_ALWAYS", false, createFile(OPEN_ALWAYS), "error 5", "opened, existed"},
        {"CreateFileW CREATE_ALWAYS", false, createFile(CREATE_ALWAYS), "error 5", "opened, existed"},
        {"CreateFileW TRUNCATE_EXISTING", false, createFile(TRUNCATE_EXISTING), "error 5", "opened"},
        // An exclusive create never follows a link, whoever made it.
        {"CreateFileW CREATE_NEW", false, createFile(CREATE_NEW), "error 80", "error 80"},
        {"CreateFileW of a link to a directory", true, createFile(OPEN_EXISTING), "error 5", "error 5"},
        {"_wsopen_s to read", false, crtOpen(_O_RDONLY), "errno 13, error 5", "opened"},
        {"_wsopen_s to create", false, crtOpen(_O_WRONLY | _O_CREAT | _O_APPEND), "errno 13, error 5",
         "opened"},
        {"FindFirstFileW", true,
         [](Paths& t) {
             std::set<std::string> listed = t.names("last");
             return listed.count("inner") ? std::string("listed") : *listed.begin();
         },
         "<error 5>", "listed"},
        {"homefiles::open", false,
         [](Paths& t) {
             homefiles::setHome(t.home.c_str());
             int fd = homefiles::open((t.home + "/last").c_str(), O_RDWR | O_CREAT, 0644);
             if (fd < 0) return "errno " + std::to_string(errno);
             close(fd);
             return std::string("opened");
         },
         "errno 13", "opened"},
    };
    for (const Row& row : rows) {
        for (uid_t owner : {otherUser, (uid_t)0}) {
            SCOPED_TRACE(std::string(row.name) + (owner == 0 ? ", root's link" : ", another user's link"));
            ASSERT_EQ(0, system(("rm -rf '" + home + "' '" + outside + "'").c_str()));
            mkdirs(home);
            mkdirs(outside + "/dir/inner");
            write(outside + "/victim", "precious");
            ASSERT_TRUE(SetCurrentDirectoryW(wide(home).c_str()));
            std::string untouched = snapshot(outside);
            link("last", outside + (row.toDirectory ? "/dir" : "/victim"), owner);
            SetLastError(0);
            EXPECT_EQ(owner == 0 ? row.followed : row.refused, row.open(*this));
            if (owner != 0) {
                EXPECT_EQ(untouched, snapshot(outside));
            }
        }
    }
}

TEST_F(Paths, RemovingALinkOfAnyOwnerRemovesTheLinkItself) {
    if (!runningAsRoot()) GTEST_SKIP() << "giving a link to another user needs root";
    write(outside + "/victim", "precious");
    mkdirs(outside + "/dir");
    write(outside + "/dir/keep", "keep");
    link("pid", outside + "/victim", otherUser);
    link("tree/dirlink", outside + "/dir", otherUser);
    EXPECT_TRUE(DeleteFileW(winPath("pid").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(winPath("tree/dirlink").c_str()));
    EXPECT_FALSE(exists(home + "/pid"));
    EXPECT_FALSE(exists(home + "/tree/dirlink"));
    EXPECT_EQ("precious", read(outside + "/victim"));
    EXPECT_EQ("keep", read(outside + "/dir/keep"));
    // What the name is, is told without following it.
    link("tree/dirlink", outside + "/dir", otherUser);
    EXPECT_EQ((DWORD)(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
              GetFileAttributesW(winPath("tree/dirlink").c_str()));
}

TEST_F(Paths, AFollowedLinkLeadsIntoTheSameRuleAndLoopsEnd) {
    if (!runningAsRoot()) GTEST_SKIP() << "giving a link to another user needs root";
    // Root's link points back into the home tree, where another user's link
    // waits: that one is still refused.
    mkdirs(home + "/real");
    link("real/trap", outside + "/victim", otherUser);
    write(outside + "/victim", "precious");
    link("logs", "real", 0); // relative: beside the link
    EXPECT_FALSE(createAndWrite(winPath("logs/trap"), "x"));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ("precious", read(outside + "/victim"));
    EXPECT_TRUE(createAndWrite(winPath("logs/own.log"), "mine"));
    EXPECT_EQ("mine", read(home + "/real/own.log"));

    // A dangling link of root's is created through, as the OS would.
    link("made", outside + "/new", 0);
    EXPECT_TRUE(createAndWrite(winPath("made"), "new"));
    EXPECT_EQ("new", read(outside + "/new"));

    link("a", home + "/b", 0);
    link("b", "a", 0);
    EXPECT_FALSE(createAndWrite(winPath("a/file"), "x"));
    EXPECT_EQ((DWORD)ERROR_CANT_RESOLVE_FILENAME, GetLastError());
    EXPECT_FALSE(createAndWrite(winPath("a"), "x"));
    EXPECT_EQ((DWORD)ERROR_CANT_RESOLVE_FILENAME, GetLastError());

    // The errors of a plain path stay what they were.
    write(home + "/file", "");
    struct Row {
        std::string rel;
        DWORD error;
    } rows[] = {{"missing", ERROR_FILE_NOT_FOUND}, {"nodir/x", ERROR_PATH_NOT_FOUND},
                {"file/x", ERROR_PATH_NOT_FOUND}};
    for (const Row& row : rows) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, create(winPath(row.rel), OPEN_EXISTING)) << row.rel;
        EXPECT_EQ(row.error, GetLastError()) << row.rel;
    }
}

TEST_F(Paths, OutsideTheHomeDirectoryEveryLinkResolvesAsUsual) {
    if (!runningAsRoot()) GTEST_SKIP() << "giving a link to another user needs root";
    mkdirs(outside + "/dir");
    write(outside + "/victim", "before");
    ASSERT_EQ(0, symlink((outside + "/dir").c_str(), (root + "/elsewhere").c_str()));
    ASSERT_EQ(0, lchown((root + "/elsewhere").c_str(), otherUser, otherUser));
    EXPECT_TRUE(createAndWrite(wide(root + "/elsewhere/f"), "f"));
    EXPECT_EQ("f", read(outside + "/dir/f"));
    // A sibling whose name merely starts with the home directory's is outside.
    mkdirs(home + "-other");
    ASSERT_EQ(0, symlink((outside + "/dir").c_str(), (home + "-other/logs").c_str()));
    ASSERT_EQ(0, lchown((home + "-other/logs").c_str(), otherUser, otherUser));
    EXPECT_TRUE(createAndWrite(wide(home + "-other/logs/g"), "g"));
    EXPECT_EQ("g", read(outside + "/dir/g"));
    // Lexically ".." leaves the home directory before anything is opened.
    link("logs", outside + "/dir", otherUser);
    EXPECT_TRUE(createAndWrite(winPath("logs/../../outside/victim"), "after"));
    EXPECT_EQ("after", read(outside + "/victim"));
}

// A tree walk as vek's clean-up does it: list, delete the entries, descend
// into the directories listed. A directory swapped for a link (of any owner)
// after it was listed leads nowhere outside the tree.
TEST_F(Paths, ATreeWalkStaysInTheDirectoriesItListed) {
    mkdirs(home + "/tree/sub");
    mkdirs(outside + "/dir/inner");
    for (const char* name : {"a", "b"}) {
        write(home + "/tree/sub/" + name, "tree");
        write(outside + "/dir/" + name, "outside");
    }
    WIN32_FIND_DATAW data;
    HANDLE tree = FindFirstFileW(winPath("tree/*").c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, tree);
    HANDLE sub = FindFirstFileW(winPath("tree/sub/*").c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, sub);
    // The swap, with a link root owns: the owner rule alone would follow it.
    ASSERT_EQ(0, rename((home + "/tree/sub").c_str(), (home + "/tree/moved").c_str()));
    ASSERT_EQ(0, symlink((outside + "/dir").c_str(), (home + "/tree/sub").c_str()));

    EXPECT_TRUE(DeleteFileW(winPath("tree/sub/a").c_str()));
    EXPECT_FALSE(exists(home + "/tree/moved/a"));
    EXPECT_EQ("outside", read(outside + "/dir/a"));
    EXPECT_TRUE(FindClose(sub));
    // Descending into what is now a link, while the parent is listed, is refused.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(winPath("tree/sub/*").c_str(), &data));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    // Removing it removes the link.
    EXPECT_TRUE(RemoveDirectoryW(winPath("tree/sub").c_str()));
    EXPECT_TRUE(exists(outside + "/dir/inner"));
    EXPECT_TRUE(FindClose(tree));

    // With no listing open, root's link is followed again.
    ASSERT_EQ(0, symlink((outside + "/dir").c_str(), (home + "/tree/sub").c_str()));
    EXPECT_EQ((std::set<std::string>{".", "..", "a", "b", "inner"}), names("tree/sub"));
    EXPECT_EQ("outside", read(outside + "/dir/b"));
}

// Deep below the home directory, the directories on the way decide the error
// as Windows does: a missing one or a file in its place is a missing path (3),
// a missing last name a missing file (2), whether the way has links or not.
TEST_F(Paths, WhatIsMissingOnTheWayDecidesBetweenFileAndPathNotFound) {
    mkdirs(home + "/a/b/c");
    mkdirs(home + "/real/b/c");
    write(home + "/a/file", "x");
    ASSERT_EQ(0, symlink((home + "/real").c_str(), (home + "/linked").c_str()));
    struct Row {
        std::string rel;
        DWORD error;
    } rows[] = {
        {"a/b/c/missing", ERROR_FILE_NOT_FOUND},
        {"a/b/gone/missing", ERROR_PATH_NOT_FOUND},
        {"a/gone/c/missing", ERROR_PATH_NOT_FOUND},
        {"a/file/c/missing", ERROR_PATH_NOT_FOUND},
        {"linked/b/c/missing", ERROR_FILE_NOT_FOUND},
        {"linked/b/gone/missing", ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SetLastError(0);
        EXPECT_FALSE(DeleteFileW(winPath(row.rel).c_str())) << row.rel;
        EXPECT_EQ(row.error, GetLastError()) << "DeleteFileW " << row.rel;
        EXPECT_EQ(INVALID_HANDLE_VALUE, create(winPath(row.rel), OPEN_EXISTING)) << row.rel;
        EXPECT_EQ(row.error, GetLastError()) << "CreateFileW " << row.rel;
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(winPath(row.rel).c_str())) << row.rel;
        EXPECT_EQ(row.error, GetLastError()) << "GetFileAttributesW " << row.rel;
    }
    // And through the same ways, a file is found and deleted.
    write(home + "/linked/b/c/f", "y");
    EXPECT_TRUE(DeleteFileW(winPath("linked/b/c/f").c_str())) << GetLastError();
    EXPECT_FALSE(exists(home + "/real/b/c/f"));
}

// The directory of one deletion stays open for the next in it. Whatever
// happened to it meanwhile, the next deletion acts on what its path names now.
TEST_F(Paths, TheNextDeletionInADirectoryActsOnWhatItsPathNamesNow) {
    auto oldIsTheTargetOf = [](const std::string& change) {
        return change.find("ln -s logs.old") != std::string::npos;
    };
    struct Case {
        const char* name;
        std::string change;    // a shell command run in the home directory between the two
        DWORD error;           // of the second deletion; 0 = it deletes
        bool needsRoot;
    } cases[] = {
        {"nothing happened", "true", 0, false},
        {"renamed, and a new one made in its place", "mv logs logs.old && mkdir logs", 0, false},
        {"removed", "rm -rf logs", ERROR_PATH_NOT_FOUND, false},
        {"a file in its place", "rm -rf logs && echo x > logs", ERROR_PATH_NOT_FOUND, false},
        {"renamed, and the caller's link to it in its place", "mv logs logs.old && ln -s logs.old logs", 0,
         false},
        {"renamed, and another user's link to it in its place",
         "mv logs logs.old && ln -s logs.old logs && chown -h 65534 logs", 0, true},
        {"another user's link to elsewhere in its place",
         "mv logs logs.old && ln -s ../outside logs && chown -h 65534 logs", ERROR_ACCESS_DENIED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !runningAsRoot()) continue;
        ASSERT_EQ(0, system(("rm -rf '" + home + "' '" + outside + "'").c_str()));
        mkdirs(home + "/logs");
        mkdirs(outside);
        ASSERT_EQ(0, chdir(home.c_str())); // for the shell below
        write(home + "/logs/tarv.pid", "1");
        ASSERT_TRUE(DeleteFileW(winPath("logs/tarv.pid").c_str())) << GetLastError();
        ASSERT_FALSE(exists(home + "/logs/tarv.pid"));
        ASSERT_EQ(0, system(("cd '" + home + "' && " + c.change).c_str()));
        if (exists(home + "/logs.old")) write(home + "/logs.old/tarv.pid", "old");
        write(outside + "/tarv.pid", "outside");
        struct stat st;
        bool aDirectoryThere = lstat((home + "/logs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (oldIsTheTargetOf(c.change)) write(home + "/logs.old/tarv.pid", "2");
        if (aDirectoryThere) write(home + "/logs/tarv.pid", "2");
        SetLastError(0);
        BOOL deleted = DeleteFileW(winPath("logs/tarv.pid").c_str());
        if (c.error == 0) {
            EXPECT_TRUE(deleted) << GetLastError();
            EXPECT_FALSE(exists(home + "/logs/tarv.pid"));
        } else {
            EXPECT_FALSE(deleted);
            EXPECT_EQ(c.error, GetLastError());
        }
        // Only what the path names now was deleted.
        EXPECT_EQ("outside", read(outside + "/tarv.pid"));
        bool oldIsTheTarget = oldIsTheTargetOf(c.change);
        if (exists(home + "/logs.old") && !oldIsTheTarget) {
            EXPECT_EQ("old", read(home + "/logs.old/tarv.pid"));
        }
    }
}

// The POSIX-shaped door to the same rule, for vek-exec: a link that another
// user planted is refused with EACCES, on the way or in the last place; one
// that root made is followed; a plain path opens as usual.
TEST_F(Paths, HomeFilesOpenByTheSameRule) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to give links another owner";
    homefiles::setHome(home.c_str());
    write(outside + "/secret", "root's own");
    mkdirs(home + "/.tarv/private");
    link(".tarv/private/planted", outside + "/secret", otherUser);
    link(".tarv/private/admin", outside + "/secret", 0);
    link("swapped", outside, otherUser);
    struct Row {
        const char* rel;
        int error; // 0: opens
    };
    for (const Row& row : std::vector<Row>{{".tarv/private/planted", EACCES},
                                           {"swapped/secret", EACCES},
                                           {".tarv/private/admin", 0},
                                           {".tarv/private/state", 0}}) {
        SCOPED_TRACE(row.rel);
        std::string path = home + "/" + row.rel;
        errno = 0;
        int fd = homefiles::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        if (row.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, row.error);
            continue;
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(pwrite(fd, "R", 1, 0), 1);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
    EXPECT_EQ(read(outside + "/secret"), "Root's own") << "written only through root's link";
    EXPECT_EQ(read(home + "/.tarv/private/state"), "R");
}
