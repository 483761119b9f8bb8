#include "platform/layer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace {

std::u16string wide(const std::string& s) { return layer::fromAcp(s.data(), s.size()); }

// A fresh directory under /tmp, removed with everything in it afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vek-files-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(0, system(command.c_str()));
    }
    // The path in the form the system composes it: backslashes after the root.
    std::u16string winPath(const std::string& relative) const {
        std::string p = root + "\\" + relative;
        std::replace(p.begin() + (long)root.size(), p.end(), '/', '\\');
        return wide(p);
    }
    std::string osPath(const std::string& relative) const { return root + "/" + relative; }
    void writeText(const std::string& relative, const std::string& text) const {
        std::ofstream(osPath(relative), std::ios::binary) << text;
    }
    std::string readText(const std::string& relative) const {
        std::ifstream in(osPath(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& relative) const {
        struct stat st;
        return lstat(osPath(relative).c_str(), &st) == 0;
    }
    std::string root;
};

HANDLE open(const std::u16string& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ, NULL, disposition,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

struct Listing {
    std::string name;
    DWORD attributes;
    uint64_t size;
};

std::vector<Listing> list(const std::u16string& pattern, DWORD* error) {
    std::vector<Listing> entries;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return entries;
    }
    do {
        entries.push_back({layer::toAcp(data.cFileName), data.dwFileAttributes,
                           ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow});
    } while (FindNextFileW(search, &data));
    *error = GetLastError();
    EXPECT_TRUE(FindClose(search));
    return entries;
}

} // namespace

using Files = TempDir;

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
        std::string name = "f" + std::to_string(n++);
        if (row.fileExists) writeText(name, "old");
        SetLastError(12345);
        HANDLE h = open(winPath(name), GENERIC_READ | GENERIC_WRITE, row.disposition);
        EXPECT_EQ(row.succeeds, h != INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(row.error, GetLastError()) << name;
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
            EXPECT_EQ(row.contentAfter, readText(name)) << name;
        } else {
            EXPECT_EQ(row.fileExists, exists(name)) << name;
        }
    }
}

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
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE inherited = CreateFileW(winPath("b").c_str(), GENERIC_WRITE, 0, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, plain);
    ASSERT_NE(INVALID_HANDLE_VALUE, inherited);
    EXPECT_EQ(FD_CLOEXEC, fcntl(layer::fdOf(plain), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, fcntl(layer::fdOf(inherited), F_GETFD) & FD_CLOEXEC);
    CloseHandle(plain);
    CloseHandle(inherited);
}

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
    LONG high = 0;
    EXPECT_EQ(2u, SetFilePointer(h, 2, &high, FILE_BEGIN));
    EXPECT_EQ(0, high);

    // At the end a file reads successfully with nothing.
    SetFilePointer(h, 0, NULL, FILE_END);
    n = 99;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, NULL));
    EXPECT_EQ(0u, n);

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
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, NULL));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(Files, SetFilePointerCarriesTheHighPartBeyondFourGigabytes) {
    HANDLE h = open(winPath("sparse"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    LONG high = 1;
    EXPECT_EQ(16u, SetFilePointer(h, 16, &high, FILE_BEGIN));
    EXPECT_EQ(1, high);
    // Without a high part a position past 32 bits cannot be returned.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, 0, NULL, FILE_CURRENT));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    high = 0;
    EXPECT_EQ(16u, SetFilePointer(h, 0, &high, FILE_CURRENT));
    EXPECT_EQ(1, high);
    CloseHandle(h);
}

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
    EXPECT_EQ(0u, n);
    CloseHandle(reader);

    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    // The process would die of SIGPIPE here if the layer did not ignore it.
    EXPECT_FALSE(WriteFile(layer::handleOf(fds[1]), "z", 1, &n, NULL));
    EXPECT_EQ((DWORD)ERROR_BROKEN_PIPE, GetLastError());
    close(fds[1]);
}

TEST(Pipes, WriteFileWritesEverythingEvenBeyondThePipeBuffer) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::string big(1 << 20, 'q');
    std::string got;
    std::thread drain([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
    });
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(layer::handleOf(fds[1]), big.data(), (DWORD)big.size(), &n, NULL));
    EXPECT_EQ(big.size(), n);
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

    writeText("d/f", "x");
    struct Row {
        const char* what;
        BOOL result;
        DWORD error;
    };
    SetLastError(0);
    Row rows[] = {
        {"remove a non-empty directory", RemoveDirectoryW(winPath("d").c_str()),
         ERROR_DIR_NOT_EMPTY},
        {"remove a file as a directory", RemoveDirectoryW(winPath("d/f").c_str()),
         ERROR_DIRECTORY},
        {"delete a directory as a file", DeleteFileW(winPath("d").c_str()), ERROR_ACCESS_DENIED},
        {"delete a missing file", DeleteFileW(winPath("d/none").c_str()), ERROR_FILE_NOT_FOUND},
        {"delete in a missing directory", DeleteFileW(winPath("x/none").c_str()),
         ERROR_PATH_NOT_FOUND},
        {"remove a missing directory", RemoveDirectoryW(winPath("gone").c_str()),
         ERROR_FILE_NOT_FOUND},
    };
    (void)rows;
    // Each call must be checked right after it ran: repeat them one by one.
    struct Call {
        const char* what;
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
    EXPECT_TRUE(DeleteFileW(winPath("d/f").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(winPath("d").c_str()));
    EXPECT_FALSE(exists("d"));
}
