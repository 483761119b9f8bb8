/*
 * Exercises the Windows-style file, directory, search, pipe and clock calls of the layer against a
 * real POSIX file system, and checks both results and last-error codes. The tests on a fixture
 * prepare state with plain POSIX calls or streams inside a scratch directory, pass the same place
 * to the layer as a backslash path, then look at the disk again from the POSIX side. Many are
 * tables of rows run by one loop, and in some tables a row starts from what the row before it
 * left. The last error is shared state that a later call may overwrite, so it has to be read
 * before anything else touches it. The current directory belongs to the whole process, so tests
 * that change it restore it at the end.
 */
#include "platform/layer.h"
#include "tests/layer/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace {

std::u16string wide(const std::string& s) { return layer::fromAcp(s.data(), s.size()); }

// A fresh directory under /tmp, removed with everything in it afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to build
        // paths from an empty root.
        ASSERT_FALSE(scratch.path.empty());
        root = scratch.path;
    }
    // The path in the form the system composes it: backslashes after the root.
    std::u16string winPath(const std::string& relative) const {
        // The replacement starts at root.size(), so the root keeps its forward slashes: "d/f"
        // becomes the root followed by "\d\f". The layer therefore gets both kinds of separator in
        // one path.
        std::string p = root + "\\" + relative;
        std::replace(p.begin() + (long)root.size(), p.end(), '/', '\\');
        return wide(p);
    }
    std::string osPath(const std::string& relative) const { return root + "/" + relative; }
    void writeText(const std::string& relative, const std::string& text) const {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next call looks at it. An existing file is truncated; a missing parent
        // directory is not created.
        std::ofstream(osPath(relative), std::ios::binary) << text;
    }
    std::string readText(const std::string& relative) const {
        // A file that cannot be opened reads as "", just like an empty one. Where the difference
        // matters, ask exists() as well.
        std::ifstream in(osPath(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& relative) const {
        struct stat st;
        // lstat looks at the name itself, so a link counts as existing even when its target is
        // gone.
        return lstat(osPath(relative).c_str(), &st) == 0;
    }
    layertest::ScratchDir scratch{"files"};
    std::string root;
};

// Shares its name with the POSIX call; the argument types select this one, and the tests write
// ::open where they mean the other. Passing no security attributes asks for a handle that is not
// inheritable.
HANDLE open(const std::u16string& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ, NULL, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

struct Listing {
    std::string name;
    DWORD attributes;
    uint64_t size;
};

// Collects all entries a pattern yields. The error comes back through the pointer in both
// outcomes: the reason the search could not start, with an empty vector, or the code that ended
// the enumeration, which is ERROR_NO_MORE_FILES for a complete listing.
std::vector<Listing> list(const std::u16string& pattern, DWORD* error) {
    std::vector<Listing> entries;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return entries;
    }
    // FindFirstFileW has already filled in the first entry, so it is stored before FindNextFileW
    // is asked for another.
    do {
        entries.push_back({layer::toAcp(data.cFileName), data.dwFileAttributes,
                           ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow});
    } while (FindNextFileW(search, &data));
    *error = GetLastError();
    // Closed after the error was saved, since closing may change the last error.
    EXPECT_TRUE(FindClose(search));
    return entries;
}

} // namespace

using Files = TempDir;

// Crosses the five dispositions with a file that exists and one that does not. Success does not
// imply ERROR_SUCCESS: CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed and still leave
// ERROR_ALREADY_EXISTS, which is how a caller learns that the file was there before.
TEST_F(Files, CreateFileWDispositionsMeetExistingAndMissingFiles) {
    struct Row {
        DWORD disposition;
        bool fileExists;
        bool succeeds;
        DWORD error; // the last error after the call, success included
        std::string contentAfter;
    } rows[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
    };
    int n = 0;
    for (const Row& row : rows) {
        // A new name for each row (f0, f1, ...) keeps the rows independent of one another.
        std::string name = "f" + std::to_string(n++);
        if (row.fileExists) writeText(name, "old");
        // A marker no row expects: rows with ERROR_SUCCESS pass only if the call itself resets the
        // last error, rather than leaving it alone.
        SetLastError(12345);
        HANDLE h = open(winPath(name), GENERIC_READ | GENERIC_WRITE, row.disposition);
        EXPECT_EQ(row.succeeds, h != INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(row.error, GetLastError()) << name;
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
            EXPECT_EQ(row.contentAfter, readText(name)) << name;
        } else {
            // A failed open must neither create the file nor remove it, so its existence still
            // matches the starting state.
            EXPECT_EQ(row.fileExists, exists(name)) << name;
        }
    }
}

// The error depends on which part of the path is absent: a missing last name gives
// ERROR_FILE_NOT_FOUND, a missing directory before it ERROR_PATH_NOT_FOUND. The two rows for "x"
// show that arguments are judged before the file is looked up, since "x" does not exist and the
// answer is still ERROR_INVALID_PARAMETER; TRUNCATE_EXISTING is refused there because the access
// lacks GENERIC_WRITE.
TEST_F(Files, CreateFileWRefusesDirectoriesAndTellsMissingFileFromMissingPath) {
    ASSERT_TRUE(CreateDirectoryW(winPath("dir").c_str(), NULL));
    struct Row {
        std::string path;
        DWORD access;
        DWORD disposition;
        DWORD error;
    } rows[] = {
        {"dir", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"dir", GENERIC_WRITE, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {"missing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"nodir/file.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"x", GENERIC_READ, 0, ERROR_INVALID_PARAMETER},
        {"x", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, open(winPath(row.path), row.access, row.disposition))
            << row.path;
        EXPECT_EQ(row.error, GetLastError()) << row.path;
    }
}

TEST_F(Files, HandlesAreCloseOnExecUnlessAskedInheritable) {
    HANDLE plain = open(winPath("a"), GENERIC_WRITE, CREATE_ALWAYS);
    // The TRUE is the inherit flag; the size comes first, as the structure requires.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE inherited = CreateFileW(winPath("b").c_str(), GENERIC_WRITE, 0, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, plain);
    ASSERT_NE(INVALID_HANDLE_VALUE, inherited);
    // Close-on-exec is a flag of the descriptor, so it is read with F_GETFD and not F_GETFL. With
    // it set, a program started by exec does not receive the file.
    EXPECT_EQ(FD_CLOEXEC, fcntl(layer::fdOf(plain), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, fcntl(layer::fdOf(inherited), F_GETFD) & FD_CLOEXEC);
    CloseHandle(plain);
    CloseHandle(inherited);
}

// Follows one file position through the whole test. The text is 18 bytes, 9 for each line: seeking
// to 5 and reading 3 bytes gives "one" and leaves the position at 8, two back is 6, and five
// before the end is 13.
TEST_F(Files, ReadWriteAndSeekMoveThroughAFile) {
    HANDLE h = open(winPath("data"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "line one\nline two\n", 18, &n, NULL));
    EXPECT_EQ(18u, n);

    EXPECT_EQ(5u, SetFilePointer(h, 5, NULL, FILE_BEGIN));
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(h, buf, 3, &n, NULL));
    EXPECT_EQ(std::string("one"), std::string(buf, n));
    EXPECT_EQ(6u, SetFilePointer(h, -2, NULL, FILE_CURRENT));
    EXPECT_EQ(13u, SetFilePointer(h, -5, NULL, FILE_END));
    // The high part is read as input and written as output, so it has to be set before the call.
    LONG high = 0;
    EXPECT_EQ(2u, SetFilePointer(h, 2, &high, FILE_BEGIN));
    EXPECT_EQ(0, high);

    // At the end a file reads successfully with nothing.
    SetFilePointer(h, 0, NULL, FILE_END);
    // A value the read must overwrite, so that the zero below comes from ReadFile and not from an
    // earlier call.
    n = 99;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, NULL));
    EXPECT_EQ(0u, n);

    // The position is 18, the end of the file, when these rows run. The moves would land at -1,
    // -82 and -1, all before the start; the last row uses a method that is none of the three.
    struct Bad {
        LONG distance;
        DWORD method;
        DWORD error;
    } bad[] = {
        {-1, FILE_BEGIN, ERROR_NEGATIVE_SEEK},
        {-100, FILE_CURRENT, ERROR_NEGATIVE_SEEK},
        {-19, FILE_END, ERROR_NEGATIVE_SEEK},
        {0, 7, ERROR_INVALID_PARAMETER},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, b.distance, NULL, b.method));
        EXPECT_EQ(b.error, GetLastError()) << b.distance;
    }
    EXPECT_EQ(18u, SetFilePointer(h, 0, NULL, FILE_CURRENT)) << "a failed move stays put";
    EXPECT_TRUE(CloseHandle(h));
    // Nothing may open a descriptor between the two closes. The number could be given out again,
    // and the second close would then succeed on something else.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, NULL));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
}

// The file stays small because seeking past the end writes nothing. With a high part of 1 and a
// low part of 16 the position is 4294967296 + 16 = 4294967312, which does not fit the 32-bit
// return value.
TEST_F(Files, SetFilePointerCarriesTheHighPartBeyondFourGigabytes) {
    HANDLE h = open(winPath("sparse"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    LONG high = 1;
    EXPECT_EQ(16u, SetFilePointer(h, 16, &high, FILE_BEGIN));
    EXPECT_EQ(1, high);
    // Without a high part a position past 32 bits cannot be returned.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, NULL, FILE_CURRENT));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    // High 0 with distance 0 is a move by nothing, so the call just reports the position: 16
    // returned, 1 through the pointer.
    high = 0;
    EXPECT_EQ(16u, SetFilePointer(h, 0, &high, FILE_CURRENT));
    EXPECT_EQ(1, high);
    CloseHandle(h);
}

// Covers both ends of a pipe. The reader still gets the bytes buffered before the writer closed,
// and only the read after them fails; the writer fails at once when no reader is left.
TEST(Pipes, BrokenPipeIsAnErrorBothWaysAndNeverASignal) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    HANDLE reader = layer::handleOf(fds[0]);
    HANDLE writer = layer::handleOf(fds[1]);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(writer, "xy", 2, &n, NULL));
    ASSERT_TRUE(CloseHandle(writer));
    char buf[8];
    ASSERT_TRUE(ReadFile(reader, buf, sizeof buf, &n, NULL));
    EXPECT_EQ(2u, n);
    EXPECT_FALSE(ReadFile(reader, buf, sizeof buf, &n, NULL));
    EXPECT_EQ((DWORD)ERROR_BROKEN_PIPE, GetLastError());
    // The count was 2 from the read before, so the failing call must have cleared it.
    EXPECT_EQ(0u, n);
    CloseHandle(reader);

    ASSERT_EQ(0, pipe(fds));
    // Closes the one read end, so the write below finds a pipe without a reader.
    close(fds[0]);
    // The process would die of SIGPIPE here if the layer did not ignore it.
    EXPECT_FALSE(WriteFile(layer::handleOf(fds[1]), "z", 1, &n, NULL));
    EXPECT_EQ((DWORD)ERROR_BROKEN_PIPE, GetLastError());
    close(fds[1]);
}

// The broken-pipe test again in a process of its own that starts with SIGPIPE
// at its default, as a shell may well start vek; this one may have inherited
// SIGPIPE ignored, which would hide a layer that forgets to ignore it.
TEST(Pipes, BrokenPipeIsSurvivedWhenSigpipeStartsAtItsDefault) {
    posix_spawnattr_t attr;
    ASSERT_EQ(0, posix_spawnattr_init(&attr));
    sigset_t defaults;
    // The set takes effect only together with the POSIX_SPAWN_SETSIGDEF flag set below; without
    // the flag posix_spawn ignores it and the child keeps an inherited SIG_IGN.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ASSERT_EQ(0, posix_spawnattr_setsigdefault(&attr, &defaults));
    ASSERT_EQ(0, posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF));
    // The child resolves this link to the same test binary, so no path to the program has to be
    // known. The strings are arrays because argv takes pointers to non-const characters.
    char self[] = "/proc/self/exe";
    // Selects the test above by its full name, so renaming that test means changing this string
    // too; a filter that matches nothing would run nothing. It does not match the current test,
    // which keeps the child from starting a child of its own.
    char filter[] = "--gtest_filter=Pipes.BrokenPipeIsAnErrorBothWaysAndNeverASignal";
    char* argv[] = {self, filter, NULL};
    int devnull = ::open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so its test report does not mix with this
    // one.
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    pid_t pid;
    ASSERT_EQ(0, posix_spawn(&pid, self, &actions, &attr, argv, environ));
    close(devnull);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    pid_t done = 0;
    // Polls rather than blocks, so a hanging child cannot hang the run: 1000 rounds of 10 ms are
    // the 10 s of the message. waitpid with WNOHANG returns 0 while the child is still running.
    for (int waited = 0; waited < 1000 && done == 0; ++waited) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(10000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise remain as a zombie.
        waitpid(pid, &status, 0);
        FAIL() << "the child did not finish within 10 s";
    }
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Sends 1 MiB, 1048576 bytes, far more than a Linux pipe holds by default, so a single write call
// cannot take it all. WriteFile has to keep going after partial writes and report the full count.
TEST(Pipes, WriteFileWritesEverythingEvenBeyondThePipeBuffer) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Non-blocking, the pipe takes a part at a time and says EAGAIN in between.
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
    std::string big(1 << 20, 'q');
    std::string got;
    // Has to run before WriteFile starts: with nobody reading, the pipe would fill up and the
    // write could not finish.
    std::thread drain([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    });
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(layer::handleOf(fds[1]), big.data(), (DWORD)big.size(), &n, NULL));
    EXPECT_EQ(big.size(), n);
    // The write end is closed before the join, since the loop in the thread ends when read returns
    // 0, and that needs the last writer gone. In the other order join would wait forever.
    close(fds[1]);
    drain.join();
    close(fds[0]);
    EXPECT_EQ(big, got);
}

TEST_F(Files, DirectoriesAreCreatedAndRemovedWithWindowsErrors) {
    EXPECT_TRUE(CreateDirectoryW(winPath("d").c_str(), NULL));
    EXPECT_FALSE(CreateDirectoryW(winPath("d").c_str(), NULL));
    EXPECT_EQ((DWORD)ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_FALSE(CreateDirectoryW(winPath("none/d").c_str(), NULL));
    EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, GetLastError());

    // This file makes "d" non-empty for the first row and is itself the non-directory of the
    // second.
    writeText("d/f", "x");
    struct Call {
        const char* what;
        // RemoveDirectoryW and DeleteFileW have the same signature, so one table can hold calls to
        // both.
        BOOL (*call)(LPCWSTR);
        std::string path;
        DWORD error;
    } calls[] = {
        {"remove a non-empty directory", RemoveDirectoryW, "d", ERROR_DIR_NOT_EMPTY},
        {"remove a file as a directory", RemoveDirectoryW, "d/f", ERROR_DIRECTORY},
        {"delete a directory as a file", DeleteFileW, "d", ERROR_ACCESS_DENIED},
        {"delete a missing file", DeleteFileW, "d/none", ERROR_FILE_NOT_FOUND},
        {"delete in a missing directory", DeleteFileW, "x/none", ERROR_PATH_NOT_FOUND},
        {"remove a missing directory", RemoveDirectoryW, "gone", ERROR_FILE_NOT_FOUND},
    };
    for (const Call& c : calls) {
        EXPECT_FALSE(c.call(winPath(c.path).c_str())) << c.what;
        EXPECT_EQ(c.error, GetLastError()) << c.what;
    }
    // By now the refused calls must have left both in place: the file can still be deleted, and
    // after that the directory is empty and can go too.
    EXPECT_TRUE(DeleteFileW(winPath("d/f").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(winPath("d").c_str()));
    EXPECT_FALSE(exists("d"));
}

TEST_F(Files, FindFirstFileWListsDotsFirstThenEveryEntryWithItsKind) {
    writeText("small.txt", "12345");
    ASSERT_EQ(0, mkdir(osPath("sub").c_str(), 0777));
    ASSERT_EQ(0, symlink(osPath("sub").c_str(), osPath("dirlink").c_str()));
    ASSERT_EQ(0, symlink(osPath("small.txt").c_str(), osPath("filelink").c_str()));
    // The target does not exist, which makes a link that can be listed but not followed.
    ASSERT_EQ(0, symlink(osPath("nowhere").c_str(), osPath("dangling").c_str()));

    DWORD error = 0;
    std::vector<Listing> entries = list(winPath("*"), &error);
    EXPECT_EQ((DWORD)ERROR_NO_MORE_FILES, error);
    // The two dots plus small.txt, sub, dirlink, filelink and dangling.
    ASSERT_EQ(7u, entries.size());
    EXPECT_EQ(".", entries[0].name);
    EXPECT_EQ("..", entries[1].name);
    EXPECT_EQ((DWORD)FILE_ATTRIBUTE_DIRECTORY, entries[0].attributes);
    // The order after the dots is not part of the contract, so the rest is looked up by name. A
    // name missing from the listing would yield a zeroed entry and fail the comparison below.
    std::map<std::string, Listing> byName;
    for (size_t i = 2; i < entries.size(); ++i) byName[entries[i].name] = entries[i];
    const DWORD reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    EXPECT_EQ((DWORD)FILE_ATTRIBUTE_NORMAL, byName["small.txt"].attributes);
    EXPECT_EQ(5u, byName["small.txt"].size);
    EXPECT_EQ((DWORD)FILE_ATTRIBUTE_DIRECTORY, byName["sub"].attributes);
    // A link carries the reparse bit, and the directory bit is added when it leads to a directory.
    // A link to a file and one that leads nowhere look alike.
    EXPECT_EQ(reparse | FILE_ATTRIBUTE_DIRECTORY, byName["dirlink"].attributes);
    EXPECT_EQ(reparse, byName["filelink"].attributes);
    EXPECT_EQ(reparse, byName["dangling"].attributes);

    // An empty directory still lists its two dots; forward slashes work too.
    std::vector<Listing> empty = list(wide(osPath("sub") + "/*"), &error);
    ASSERT_EQ(2u, empty.size());
    EXPECT_EQ((DWORD)ERROR_NO_MORE_FILES, error);
}

TEST_F(Files, FindFirstFileWReportsTimesAndRejectsOtherPatterns) {
    writeText("f", "x");
    // Access time and modification time, in that order; the second is the one checked.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}}; // 2001-09-09T01:46:40Z
    ASSERT_EQ(0, utimensat(AT_FDCWD, osPath("f").c_str(), times, 0));
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(winPath("*").c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    bool found = false;
    // The entry returned by FindFirstFileW is skipped, which loses nothing here: it is the "."
    // that comes first in a listing.
    while (FindNextFileW(search, &data)) {
        if (layer::toAcp(data.cFileName) != "f") continue;
        found = true;
        uint64_t ticks = ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
        // File times count 100 ns steps from 1601, Unix times seconds from 1970. The years between
        // are 11644473600 seconds, and a second has 10000000 steps, so the expected value is
        // 12644473600 * 10000000.
        EXPECT_EQ((1000000000ull + 11644473600ull) * 10000000ull, ticks);
    }
    EXPECT_TRUE(found);
    FindClose(search);

    // Anything but a bare "*" after the last separator is an invalid parameter, even when it names
    // an existing file. With "*" in place the part before it must be a directory; a missing one
    // and a plain file both give ERROR_PATH_NOT_FOUND.
    struct Row {
        std::u16string pattern;
        DWORD error;
    } rows[] = {
        {winPath("*.txt"), ERROR_INVALID_PARAMETER},
        {winPath("f"), ERROR_INVALID_PARAMETER},
        {winPath("missing\\*"), ERROR_PATH_NOT_FOUND},
        {winPath("nodir\\missing\\*"), ERROR_PATH_NOT_FOUND},
        {winPath("f\\*"), ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(row.pattern.c_str(), &data))
            << layer::toAcp(row.pattern.c_str());
        EXPECT_EQ(row.error, GetLastError()) << layer::toAcp(row.pattern.c_str());
    }
    // Relies on 12345 not being an open listing in this process.
    EXPECT_FALSE(FindNextFileW(layer::handleOf(12345), &data));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(FindClose(layer::handleOf(12345)));
}

TEST_F(Files, RemovingALinkNeverTouchesItsTarget) {
    ASSERT_EQ(0, mkdir(osPath("target").c_str(), 0777));
    writeText("target/keep", "precious");
    ASSERT_EQ(0, symlink(osPath("target").c_str(), osPath("dirlink").c_str()));
    ASSERT_EQ(0, symlink(osPath("target/keep").c_str(), osPath("filelink").c_str()));

    // RemoveDirectoryW accepts a link to a directory even though the target is not empty, because
    // only the link is taken away.
    EXPECT_TRUE(RemoveDirectoryW(winPath("dirlink").c_str()));
    EXPECT_TRUE(DeleteFileW(winPath("filelink").c_str()));
    EXPECT_FALSE(exists("dirlink"));
    EXPECT_FALSE(exists("filelink"));
    EXPECT_EQ("precious", readText("target/keep"));

    // A link to a file is no directory, as on Windows.
    ASSERT_EQ(0, symlink(osPath("target/keep").c_str(), osPath("filelink").c_str()));
    EXPECT_FALSE(RemoveDirectoryW(winPath("filelink").c_str()));
    EXPECT_EQ((DWORD)ERROR_DIRECTORY, GetLastError());
    EXPECT_TRUE(exists("filelink"));
}

// The rows form one sequence: each starts from the files the rows before it left. "a" becomes
// "new", "c" is first refused and then replaces it, the failing rows must leave everything as it
// was, and the last one renames the directory with its content. Inserting or reordering rows
// changes what the later ones find.
TEST_F(Files, MoveFileExWReplacesOnlyWhenAskedAndAnswersWithWindowsErrors) {
    writeText("a", "a");
    writeText("c", "c");
    ASSERT_EQ(0, mkdir(osPath("dir").c_str(), 0777));
    writeText("dir/inside", "inside");
    const DWORD copyAllowed = 0x2; // MOVEFILE_COPY_ALLOWED, which the layer does not provide
    struct Row {
        std::string from, to;
        DWORD flags;
        DWORD error; // ERROR_SUCCESS: the move succeeds
        std::map<std::string, std::string> after; // name -> content, "" for gone
    } rows[] = {
        {"a", "new", 0, ERROR_SUCCESS, {{"a", ""}, {"new", "a"}}},
        {"c", "new", 0, ERROR_ALREADY_EXISTS, {{"c", "c"}, {"new", "a"}}},
        {"c", "new", MOVEFILE_REPLACE_EXISTING, ERROR_SUCCESS, {{"c", ""}, {"new", "c"}}},
        {"missing", "x", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND, {{"x", ""}}},
        {"nodir/missing", "x", MOVEFILE_REPLACE_EXISTING, ERROR_PATH_NOT_FOUND, {{"x", ""}}},
        {"new", "nodir/x", MOVEFILE_REPLACE_EXISTING, ERROR_PATH_NOT_FOUND, {{"new", "c"}}},
        {"new", "dir", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED, {{"new", "c"}, {"dir/inside", "inside"}}},
        {"dir", "new", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED, {{"new", "c"}, {"dir/inside", "inside"}}},
        {"new", "x", copyAllowed, ERROR_INVALID_PARAMETER, {{"new", "c"}, {"x", ""}}},
        {"dir", "moved", 0, ERROR_SUCCESS, {{"dir", ""}, {"moved/inside", "inside"}}},
    };
    for (const Row& row : rows) {
        std::string trace = row.from + " -> " + row.to + " flags " + std::to_string(row.flags);
        // With this marker a failing call that sets no error of its own shows up as 12345.
        SetLastError(12345);
        BOOL moved = MoveFileExW(winPath(row.from).c_str(), winPath(row.to).c_str(), row.flags);
        EXPECT_EQ(row.error == ERROR_SUCCESS, moved != FALSE) << trace;
        if (!moved) {
            EXPECT_EQ(row.error, GetLastError()) << trace;
        }
        for (const auto& [name, content] : row.after) {
            // Empty content stands for a name that must be gone, so the files used in this table
            // must not be empty themselves.
            if (content.empty()) {
                EXPECT_FALSE(exists(name)) << trace << ": " << name;
            } else {
                EXPECT_EQ(content, readText(name)) << trace << ": " << name;
            }
        }
    }
}

// Renames below a home directory: the directories on the way follow the link
// rule of paths.cpp, the names moved are never followed.
class Moves : public TempDir {
protected:
    // The base runs first because osPath needs root. The old current directory is saved before
    // SetCurrentDirectoryW changes it for the whole process.
    void SetUp() override {
        TempDir::SetUp();
        ASSERT_NE(nullptr, getcwd(before, sizeof before));
        ASSERT_EQ(0, mkdir(osPath("home").c_str(), 0777));
        ASSERT_EQ(0, mkdir(osPath("home/logs").c_str(), 0777));
        ASSERT_EQ(0, mkdir(osPath("outside").c_str(), 0777));
        writeText("outside/victim", "precious");
        ASSERT_TRUE(SetCurrentDirectoryW(wide(osPath("home")).c_str()));
    }
    // Runs before the scratch directory member is destroyed, so the process has left the tree by
    // the time it is removed, and later tests do not start in a deleted directory.
    void TearDown() override { ASSERT_EQ(0, chdir(before)); }
    void link(const std::string& relative, const std::string& target, uid_t owner) const {
        ASSERT_EQ(0, symlink(target.c_str(), osPath(relative).c_str())) << relative;
        // lchown changes the owner of the link; chown would follow it and change the target.
        ASSERT_EQ(0, lchown(osPath(relative).c_str(), owner, owner)) << relative;
    }
    bool isLink(const std::string& relative) const {
        struct stat st;
        return lstat(osPath(relative).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    char before[4096];
};

TEST_F(Moves, LinksAreMovedOrReplacedThemselvesAndRefusedOnTheWay) {
    // lchown to a different user fails without the privilege, so the link owners this test depends
    // on could not be set up.
    if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const uid_t otherUser = 65534;
    // Another user's link where the kept copy goes is replaced, not written through.
    writeText("home/logs/out.log", "previous");
    link("home/logs/out.log.1", osPath("outside/victim"), otherUser);
    EXPECT_TRUE(MoveFileExW(winPath("home/logs/out.log").c_str(), winPath("home/logs/out.log.1").c_str(),
                            MOVEFILE_REPLACE_EXISTING));
    // The link was replaced by the moved file. Had the move written through it, the name would
    // still be a link and the victim's content would be lost.
    EXPECT_FALSE(isLink("home/logs/out.log.1"));
    EXPECT_EQ("previous", readText("home/logs/out.log.1"));
    EXPECT_FALSE(exists("home/logs/out.log"));
    EXPECT_EQ("precious", readText("outside/victim"));

    // A link moved is the link itself.
    link("home/logs/planted", osPath("outside/victim"), otherUser);
    EXPECT_TRUE(MoveFileExW(winPath("home/logs/planted").c_str(), winPath("home/logs/moved").c_str(), 0));
    EXPECT_TRUE(isLink("home/logs/moved"));
    EXPECT_EQ("precious", readText("outside/victim"));

    // A directory on the way: another user's link is refused either side, root's is followed.
    ASSERT_EQ(0, mkdir(osPath("outside/dir").c_str(), 0777));
    writeText("outside/dir/f", "f");
    link("home/other", osPath("outside/dir"), otherUser);
    // Owner 0 is root. It leads to the same directory as "other", so the different outcomes below
    // come from the owner of the link alone.
    link("home/admin", osPath("outside/dir"), 0);
    EXPECT_FALSE(MoveFileExW(winPath("home/other/f").c_str(), winPath("home/logs/f").c_str(), 0));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    // The source is a valid file here and the refused link is on the destination side; above it
    // was on the source side.
    EXPECT_FALSE(MoveFileExW(winPath("home/logs/out.log.1").c_str(), winPath("home/other/g").c_str(), 0));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    // Read through the real directory rather than the link, which shows that the refused moves
    // changed nothing there.
    EXPECT_EQ("f", readText("outside/dir/f"));
    EXPECT_FALSE(exists("outside/dir/g"));
    EXPECT_TRUE(MoveFileExW(winPath("home/admin/f").c_str(), winPath("home/admin/g").c_str(), 0));
    EXPECT_EQ("f", readText("outside/dir/g"));
}

// The return value has two meanings. When the path fits, it is the length without the terminator;
// when it does not, it is the size needed, terminator included. A caller tells them apart by
// comparing the result with the buffer size it passed.
TEST_F(Files, CurrentDirectoryFollowsTheWindowsBufferContract) {
    char before[4096];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    ASSERT_EQ(0, mkdir(osPath("home").c_str(), 0777));
    ASSERT_TRUE(SetCurrentDirectoryW(winPath("home").c_str()));
    std::string expected = root + "/home"; // what getcwd reports: mkdtemp gave no link
    DWORD length = (DWORD)expected.size();

    WCHAR buf[512];
    EXPECT_EQ(length, GetCurrentDirectoryW(512, buf));
    EXPECT_EQ(expected, layer::toAcp(buf));
    // Exactly the length is one too small: the answer includes the terminator.
    for (WCHAR& c : buf) c = u'#';
    EXPECT_EQ(length + 1, GetCurrentDirectoryW(length, buf));
    // The fill character is still there, so a buffer that is too small is not written to, not even
    // in part.
    EXPECT_EQ(u'#', buf[0]);
    EXPECT_EQ(length + 1, GetCurrentDirectoryW(0, NULL));
    // One more than the length is the smallest size that works.
    EXPECT_EQ(length, GetCurrentDirectoryW(length + 1, buf));

    struct Row {
        std::string path;
        DWORD error;
    } rows[] = {
        {"missing", ERROR_FILE_NOT_FOUND},
        {"none/missing", ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows) {
        EXPECT_FALSE(SetCurrentDirectoryW(winPath(row.path).c_str())) << row.path;
        EXPECT_EQ(row.error, GetLastError()) << row.path;
    }
    // An existing name that is not a directory has an error of its own, unlike the two missing
    // paths above.
    writeText("file", "");
    EXPECT_FALSE(SetCurrentDirectoryW(winPath("file").c_str()));
    EXPECT_EQ((DWORD)ERROR_DIRECTORY, GetLastError());
    ASSERT_EQ(0, chdir(before));
}

TEST_F(Files, CurrentDirectoryTooLongForPathMaxIsError206) {
    char before[4096];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    ASSERT_EQ(0, chdir(root.c_str()));
    // 25 levels of a 200-character name with a separator each add 25 * 201 = 5025 bytes to the
    // root, past the 4096 of PATH_MAX on Linux. The tree is built by entering each level and using
    // relative names, because a path that long could not be passed to mkdir in one piece.
    std::string name(200, 'd');
    for (int depth = 0; depth < 25; ++depth) {
        ASSERT_EQ(0, mkdir(name.c_str(), 0777));
        ASSERT_EQ(0, chdir(name.c_str()));
    }
    WCHAR buf[MAX_PATH];
    EXPECT_EQ(0u, GetCurrentDirectoryW(MAX_PATH, buf));
    EXPECT_EQ((DWORD)ERROR_FILENAME_EXCED_RANGE, GetLastError());
    // Entering a directory whose path cannot be told fails the same way and
    // stays where it was: the home directory's rule needs that path.
    ASSERT_EQ(0, mkdir(name.c_str(), 0777));
    struct stat here, after;
    // The current directory has no path that can be read here, so its inode number serves to show
    // that the failed call did not move.
    ASSERT_EQ(0, stat(".", &here));
    EXPECT_FALSE(SetCurrentDirectoryW(layer::fromAcp(name.data(), name.size()).c_str()));
    EXPECT_EQ((DWORD)ERROR_FILENAME_EXCED_RANGE, GetLastError());
    ASSERT_EQ(0, stat(".", &after));
    EXPECT_EQ(here.st_ino, after.st_ino);
    ASSERT_EQ(0, chdir(before));
}

// Reads the clock before and after GetLocalTime. If both readings fall in the same second,
// GetLocalTime saw that second too, and its fields can be compared exactly.
TEST(LocalTime, MatchesTheCalendarOfTheCLibrary) {
    // time() may read a coarser clock that lags the second GetLocalTime sees.
    SYSTEMTIME st;
    timespec t0, t1;
    clock_gettime(CLOCK_REALTIME, &t0);
    GetLocalTime(&st);
    clock_gettime(CLOCK_REALTIME, &t1);
    time_t before = t0.tv_sec, after = t1.tv_sec;
    struct tm local;
    localtime_r(&before, &local);
    if (before != after) return; // the second turned between the readings
    // struct tm counts years from 1900 and months from 0, SYSTEMTIME uses the calendar numbers:
    // tm_year 101 and tm_mon 8 are 2001 and 9. The weekday starts at 0 for Sunday in both.
    EXPECT_EQ(local.tm_year + 1900, st.wYear);
    EXPECT_EQ(local.tm_mon + 1, st.wMonth);
    EXPECT_EQ(local.tm_mday, st.wDay);
    EXPECT_EQ(local.tm_wday, st.wDayOfWeek);
    EXPECT_EQ(local.tm_hour, st.wHour);
    EXPECT_EQ(local.tm_min, st.wMinute);
    EXPECT_EQ(local.tm_sec, st.wSecond);
    EXPECT_LT(st.wMilliseconds, 1000);
}

TEST_F(Files, OpeningAFifoNeverWaitsForItsOtherEnd) {
    // A FIFO where a log or state file should be would otherwise stop the
    // caller until some other process opened the other end.
    ASSERT_EQ(0, mkfifo(osPath("fifo").c_str(), 0666));
    std::u16string fifo = winPath("fifo");
    // Should an open wait after all, the other end turns up after a bound.
    std::promise<void> done;
    // A safety net that turns a hang into a failed check. Every 3 seconds until the promise is set
    // it holds both ends open for 0.2 s, which releases an open that is waiting. If the layer does
    // not wait, the promise is normally set before the first round.
    std::thread rescuer([this, finished = done.get_future()] {
        while (finished.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            // The reader goes first: a non-blocking open for writing fails on a FIFO that has no
            // reader.
            int reader = ::open(osPath("fifo").c_str(), O_RDONLY | O_NONBLOCK);
            int writer = ::open(osPath("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            usleep(200000);
            close(writer);
            close(reader);
        }
    });
    HANDLE toWrite = open(fifo, GENERIC_WRITE, OPEN_EXISTING);
    // Saved at once, since the calls that follow may change the last error before it is checked.
    DWORD writeError = GetLastError();
    bool writeOpened = toWrite != INVALID_HANDLE_VALUE;
    if (writeOpened) CloseHandle(toWrite);
    HANDLE toRead = open(fifo, GENERIC_READ, OPEN_EXISTING);
    char byte;
    DWORD got = 7;
    // ReadFile is reached only with a valid handle; a failed open counts as a failed read, and the
    // ASSERT below tells the two apart.
    BOOL read = toRead != INVALID_HANDLE_VALUE && ReadFile(toRead, &byte, 1, &got, NULL);
    DWORD readError = GetLastError();
    int crt = -1;
    // The C runtime style open takes its own entry into the layer and must not wait either.
    errno_t crtOpened = _wsopen_s(&crt, fifo.c_str(), _O_RDONLY, _SH_DENYNO, _S_IREAD);
    // Everything is collected first and checked after the join. An ASSERT that returned earlier
    // would destroy a thread still joinable, which ends the process.
    done.set_value();
    rescuer.join();
    // Without a reader the open can succeed only if the rescuer supplied one, that is, after
    // waiting.
    EXPECT_FALSE(writeOpened) << "the open waited for a reader";
    EXPECT_EQ((DWORD)ERROR_PIPE_NOT_CONNECTED, writeError);
    ASSERT_NE(INVALID_HANDLE_VALUE, toRead);
    // No writer: the end of the pipe, as Windows reports it.
    EXPECT_FALSE(read);
    EXPECT_EQ((DWORD)ERROR_BROKEN_PIPE, readError);
    // The open must not wait, but the handle it returns is in blocking mode, so later reads wait
    // for data as usual.
    EXPECT_EQ(0, fcntl(layer::fdOf(toRead), F_GETFL) & O_NONBLOCK);
    CloseHandle(toRead);
    EXPECT_EQ(0, crtOpened);
    if (crt >= 0) _close(crt);
}
