#include "platform/layer.h"
#include "tests/layer/scratch_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

TEST(ErrorTable, TranslatesErrnoToTheWindowsErrorsCallersTest) {
    struct Row {
        int e;
        DWORD win32;
        int wsa;
    } rows[] = {
        {0, ERROR_SUCCESS, 0},
        {ENOTDIR, ERROR_PATH_NOT_FOUND, 10107},
        {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
        {EPERM, ERROR_ACCESS_DENIED, WSAEACCES},
        {EROFS, ERROR_ACCESS_DENIED, 10107},
        {EISDIR, ERROR_ACCESS_DENIED, 10107},
        {EEXIST, ERROR_ALREADY_EXISTS, 10107},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, 10107},
        {EXDEV, ERROR_NOT_SAME_DEVICE, 10107},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, 10107},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
        {ENOSPC, ERROR_DISK_FULL, 10107},
        {EBADF, ERROR_INVALID_HANDLE, WSAEBADF},
        {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
        {EPIPE, ERROR_BROKEN_PIPE, 10107},
        {EADDRINUSE, ERROR_GEN_FAILURE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, ERROR_GEN_FAILURE, WSAEADDRNOTAVAIL},
        {ENOTSOCK, ERROR_GEN_FAILURE, WSAENOTSOCK},
        {EAGAIN, ERROR_GEN_FAILURE, WSAEWOULDBLOCK},
        {ECONNREFUSED, ERROR_GEN_FAILURE, WSAECONNREFUSED},
        {EOWNERDEAD, ERROR_GEN_FAILURE, 10107}, // no Windows counterpart: the defaults
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.win32, layer::win32ErrorFromErrno(row.e)) << "errno " << row.e;
        EXPECT_EQ(row.wsa, layer::wsaErrorFromErrno(row.e)) << "errno " << row.e;
    }
}

TEST(ErrorTable, MissingFileIsTwoOnlyWhenItsDirectoryExists) {
    layertest::ScratchDir dir("errors");
    ASSERT_FALSE(dir.path.empty());
    std::string base = dir.path;
    ASSERT_EQ(0, close(creat((base + "/file").c_str(), 0600)));
    struct Row {
        std::string path;
        DWORD expected;
    } rows[] = {
        {base + "/missing", ERROR_FILE_NOT_FOUND},
        {base + "/missing/", ERROR_FILE_NOT_FOUND},
        {base + "/nodir/missing", ERROR_PATH_NOT_FOUND},
        {base + "/file/missing", ERROR_PATH_NOT_FOUND}, // the parent is a file
        {"relative-missing-file-of-vek", ERROR_FILE_NOT_FOUND},
        {"/vek-no-such-dir/x", ERROR_PATH_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, layer::pathErrorFromErrno(ENOENT, row.path)) << row.path;
    EXPECT_EQ(ERROR_ACCESS_DENIED, layer::pathErrorFromErrno(EACCES, base + "/missing"));
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(1234);
    DWORD seenByOther = 0;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastError(77);
    });
    other.join();
    EXPECT_EQ(0u, seenByOther);
    EXPECT_EQ(1234u, GetLastError());
    layer::setLastErrorFromErrno(ENOTEMPTY);
    EXPECT_EQ((DWORD)ERROR_DIR_NOT_EMPTY, GetLastError());
}
