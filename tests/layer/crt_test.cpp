#include "platform/layer.h"
#include "tests/layer/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace {

class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        path = dir + "/state";
    }
    void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    int openState(int extraFlags = 0) {
        std::u16string wide = layer::fromAcp(path.data(), path.size());
        int fd = 12345;
        EXPECT_EQ(0, _wsopen_s(&fd, wide.c_str(), _O_RDONLY | extraFlags, _SH_DENYNO,
                               _S_IREAD | _S_IWRITE));
        return fd;
    }
    // Reads one byte at offset `at`, as the supervisor polls its state byte.
    std::string readAt(int fd, long at) {
        EXPECT_EQ(at, _lseek(fd, at, SEEK_SET));
        unsigned char byte = 0;
        int n = _read(fd, &byte, 1);
        return n == 1 ? std::to_string(byte) : "n=" + std::to_string(n);
    }
    layertest::ScratchDir scratch{"crt"};
    std::string dir, path;
};

} // namespace

TEST_F(StateFile, OneByteReadsSeeTheTextModeOfTheCRuntime) {
    const char bytes[] = "A\x1a" "B\r\nC\rD\r";
    write(std::string(bytes, sizeof bytes - 1));
    int fd = openState();
    struct Row {
        long at;
        std::string seen;
    } rows[] = {
        {0, "65"}, {1, "n=0"}, // Ctrl+Z reads as nothing
        {2, "66"}, {3, "10"},  // CR directly followed by LF reads as one LF
        {4, "10"}, {5, "67"},
        {6, "13"},             // a lone CR stays CR
        {8, "13"},             // so does a CR at the end of the file
        {9, "n=0"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.seen, readAt(fd, row.at)) << "offset " << row.at;
    EXPECT_EQ(0, _close(fd));
}

TEST_F(StateFile, TextReadsStopAtCtrlZAndPeekPastAFinalCr) {
    const char bytes[] = "a\r\nb\rx\r\nc\x1a" "after";
    write(std::string(bytes, sizeof bytes - 1));
    int fd = openState();
    char buf[32];
    int n = _read(fd, buf, sizeof buf);
    EXPECT_EQ(std::string("a\nb\rx\nc"), std::string(buf, (size_t)(n < 0 ? 0 : n)));
    EXPECT_EQ(0, _read(fd, buf, sizeof buf)) << "stays at end of file until a seek";
    EXPECT_EQ(10, _lseek(fd, 10, SEEK_SET));
    n = _read(fd, buf, sizeof buf);
    EXPECT_EQ(std::string("after"), std::string(buf, (size_t)(n < 0 ? 0 : n)));

    // A CR that ends the read buffer decides by the next byte, and a peeked
    // byte that is no LF is read again next time.
    struct Step {
        char seen;
    } steps[] = {{'\n'}, {'b'}, {'\r'}, {'x'}, {'\n'}, {'c'}};
    ASSERT_EQ(1, _lseek(fd, 1, SEEK_SET));
    for (const Step& step : steps) {
        ASSERT_EQ(1, _read(fd, buf, 1));
        EXPECT_EQ(step.seen, buf[0]);
    }
    EXPECT_EQ(0, _read(fd, buf, 1));
    EXPECT_EQ(0, _close(fd));
}

TEST_F(StateFile, BinaryModeReadsBytesAsTheyAre) {
    write(std::string("\r\n\x1a", 3));
    int fd = openState(_O_BINARY);
    char buf[8];
    EXPECT_EQ(3, _read(fd, buf, sizeof buf));
    EXPECT_EQ(std::string("\r\n\x1a", 3), std::string(buf, 3));
    _close(fd);
}

TEST_F(StateFile, OpenAndSeekFailuresAreReported) {
    std::u16string missing = layer::fromAcp(path.data(), path.size());
    int fd = 7;
    EXPECT_EQ(2, _wsopen_s(&fd, missing.c_str(), _O_RDONLY, _SH_DENYNO, _S_IREAD | _S_IWRITE));
    EXPECT_EQ(-1, fd);
    std::u16string directory = layer::fromAcp(dir.data(), dir.size());
    EXPECT_EQ(EACCES, _wsopen_s(&fd, directory.c_str(), _O_RDONLY, _SH_DENYNO, _S_IREAD));
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EINVAL, _wsopen_s(&fd, missing.c_str(), _O_RDONLY, 0, _S_IREAD));

    write("x");
    fd = openState();
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(-1L, _lseek(fd, -1, SEEK_SET));
    EXPECT_EQ((DWORD)ERROR_NEGATIVE_SEEK, GetLastError());
    EXPECT_EQ(0, _close(fd));
    EXPECT_EQ(-1L, _lseek(fd, 0, SEEK_SET));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    char c;
    EXPECT_EQ(-1, _read(fd, &c, 1));
    EXPECT_EQ(EBADF, errno);
}

TEST(Heap, AllocationsAreZeroedAndGrowthIsZeroedToo) {
    HANDLE heap = GetProcessHeap();
    unsigned char* p = (unsigned char*)HeapAlloc(heap, HEAP_ZERO_MEMORY, 100);
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, p[i]);
    memset(p, 0xAB, 100);
    // Grow far enough that the block has to move, with garbage left behind.
    for (size_t size : {size_t(200), size_t(1) << 20}) {
        p = (unsigned char*)HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, size);
        ASSERT_NE(nullptr, p);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(0xAB, p[i]) << "kept byte " << i;
        for (size_t i = 100; i < size; ++i) ASSERT_EQ(0, p[i]) << "new byte " << i;
        memset(p + 100, 0, size - 100);
    }
    // Shrink, then grow again: the bytes beyond the shrunk size are new.
    p = (unsigned char*)HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 10);
    ASSERT_NE(nullptr, p);
    memset(p, 0xCD, 10);
    p = (unsigned char*)HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 50);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0xCD, p[9]);
    for (int i = 10; i < 50; ++i) ASSERT_EQ(0, p[i]);
    EXPECT_TRUE(HeapFree(heap, 0, p));
}

TEST(Heap, FailuresReturnNullWithNotEnoughMemory) {
    HANDLE heap = GetProcessHeap();
    SetLastError(0);
    EXPECT_EQ(nullptr, HeapAlloc(heap, HEAP_ZERO_MEMORY, SIZE_MAX - 8));
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    void* p = HeapAlloc(heap, 0, 16);
    ASSERT_NE(nullptr, p);
    memset(p, 7, 16);
    EXPECT_EQ(nullptr, HeapReAlloc(heap, 0, p, SIZE_MAX - 8));
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    EXPECT_EQ(7, ((unsigned char*)p)[15]) << "the old block survives a failed growth";
    EXPECT_TRUE(HeapFree(heap, 0, p));
    EXPECT_EQ(nullptr, HeapReAlloc(heap, 0, NULL, 8));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(StateFile, AReadWaitingOnAPipeHoldsUpNoOtherDescriptor) {
    write("x");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::thread reader([&] {
        char c;
        _read(fds[0], &c, 1);
    });
    Sleep(100); // let the reader settle into its read
    auto others = std::async(std::launch::async, [this] {
        int fd = openState();
        std::string byte = readAt(fd, 0);
        _close(fd);
        return byte;
    });
    bool finished = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ASSERT_EQ(1, ::write(fds[1], "z", 1)); // releases the reader either way
    reader.join();
    EXPECT_TRUE(finished) << "the state file waited for the pipe";
    EXPECT_EQ(std::to_string('x'), others.get());
    close(fds[0]);
    close(fds[1]);
}
