#include "platform/layer.h"
#include "tests/layer/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

// A scratch directory with one file holding "a\r\nb" (4 bytes; 3 in text mode).
class Reuse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        path = dir + "/crlf";
        std::ofstream(path, std::ios::binary) << "a\r\nb";
        wide = layer::fromAcp(path.data(), path.size());
    }
    int openCrt(int mode) {
        int fd = -1;
        EXPECT_EQ(0, _wsopen_s(&fd, wide.c_str(), _O_RDONLY | mode, _SH_DENYNO, _S_IREAD));
        return fd;
    }
    HANDLE openFile() {
        return CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    }
    layertest::ScratchDir scratch{"handles"};
    std::string dir, path;
    std::u16string wide;
};

int readAll(int fd) {
    char buffer[16];
    return _read(fd, buffer, sizeof buffer);
}

} // namespace

// A number's mode goes with the descriptor, however it was closed: the next
// file at that number reads in text mode, the default.
TEST_F(Reuse, AFileAtTheNumberOfAClosedBinaryOneReadsInTextMode) {
    struct Row {
        const char* closedBy;
        bool (*close)(int fd);
    } rows[] = {
        {"CloseHandle", [](int fd) { return CloseHandle(layer::handleOf(fd)) != FALSE; }},
        {"_close", [](int fd) { return _close(fd) == 0; }},
    };
    for (const Row& row : rows) {
        int binary = openCrt(_O_BINARY);
        ASSERT_GE(binary, 3);
        EXPECT_EQ(4, readAll(binary)) << row.closedBy;
        ASSERT_TRUE(row.close(binary)) << row.closedBy;

        HANDLE next = openFile();
        ASSERT_EQ(binary, layer::fdOf(next)) << "the number is reused";
        EXPECT_EQ(3, readAll(layer::fdOf(next))) << "after " << row.closedBy;
        CloseHandle(next);

        int text = openCrt(0);
        ASSERT_EQ(binary, text);
        EXPECT_EQ(3, readAll(text)) << "after " << row.closedBy;
        _close(text);
    }
}

// A text-mode read that met a Ctrl+Z stops reading the number; a pipe at that
// number afterwards reads what is written to it.
TEST_F(Reuse, AnEndOfFileMetInTextModeDoesNotOutliveTheDescriptor) {
    std::ofstream(path, std::ios::binary) << "x\x1az";
    int fd = openCrt(0);
    EXPECT_EQ(1, readAll(fd));
    EXPECT_EQ(0, readAll(fd));
    ASSERT_TRUE(CloseHandle(layer::handleOf(fd)));
    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    ASSERT_EQ(fd, layer::fdOf(r));
    DWORD n;
    ASSERT_TRUE(WriteFile(w, "pq", 2, &n, NULL));
    EXPECT_EQ(2, readAll(fd));
    CloseHandle(r);
    CloseHandle(w);
}

// One number, given out in turn as a file, a socket, a pipe, a job and a
// listing: each call sees only what the number is now.
TEST_F(Reuse, ANumberReusedAcrossKindsIsOnlyWhatItIsNow) {
    WSADATA wsa;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
    int number = openCrt(_O_BINARY);
    ASSERT_GE(number, 3);
    ASSERT_TRUE(CloseHandle(layer::handleOf(number)));

    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ((SOCKET)number, s);
    WSAPROTOCOL_INFOW info;
    EXPECT_EQ(0, WSADuplicateSocketW(s, GetCurrentProcessId(), &info));
    EXPECT_EQ((DWORD)WAIT_FAILED, WaitForSingleObject(layer::handleOf(number), 0));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    ASSERT_EQ(0, closesocket(s));

    HANDLE r, w;
    ASSERT_TRUE(CreatePipe(&r, &w, NULL, 0));
    ASSERT_EQ(number, layer::fdOf(r));
    // No longer a socket, though the number was one.
    EXPECT_EQ(SOCKET_ERROR, WSADuplicateSocketW((SOCKET)number, GetCurrentProcessId(), &info));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    fd_set set;
    FD_ZERO(&set);
    FD_SET((SOCKET)number, &set);
    struct timeval none = {0, 0};
    EXPECT_EQ(SOCKET_ERROR, select(0, &set, NULL, NULL, &none));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    DWORD n;
    ASSERT_TRUE(WriteFile(w, "a\r\nb", 4, &n, NULL));
    CloseHandle(w);
    EXPECT_EQ(3, readAll(number)) << "a pipe reads in text mode, not the closed file's binary";
    ASSERT_TRUE(CloseHandle(r));

    HANDLE job = CreateJobObjectW(NULL, NULL);
    EXPECT_EQ(-1, layer::fdOf(job)) << "a job holds no descriptor";
    WIN32_FIND_DATAW data;
    EXPECT_FALSE(FindNextFileW(job, &data));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    ASSERT_TRUE(CloseHandle(job));

    std::u16string pattern = layer::fromAcp(dir.data(), dir.size()) + u"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    ASSERT_EQ(number, layer::fdOf(search));
    EXPECT_FALSE(TerminateJobObject(search, 1));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    // Closing a listing through CloseHandle ends it; the number is free again.
    ASSERT_TRUE(CloseHandle(search));
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    HANDLE file = openFile();
    EXPECT_EQ(number, layer::fdOf(file));
    CloseHandle(file);
    WSACleanup();
}

// A copy of a process handle is a process handle; a copy of a listing's
// descriptor is not a listing, and closing it leaves the listing alone.
TEST_F(Reuse, CopiesAreWhatTheirSourceIs) {
    std::u16string pattern = layer::fromAcp(dir.data(), dir.size()) + u"\\*";
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    HANDLE copy;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), search, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_FALSE(FindNextFileW(copy, &data));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    ASSERT_TRUE(CloseHandle(copy));
    int entries = 1;
    while (FindNextFileW(search, &data)) ++entries;
    EXPECT_EQ((DWORD)ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_EQ(3, entries) << ". .. crlf";
    EXPECT_TRUE(FindClose(search));

    std::u16string line = u"/bin/sleep 5";
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi));
    HANDLE process;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &process, 0,
                                FALSE, DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(process, 0));
    EXPECT_TRUE(TerminateProcess(process, 7));
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(pi.hThread, 10000));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(7u, code);
    CloseHandle(process);
    CloseHandle(pi.hThread);
}
