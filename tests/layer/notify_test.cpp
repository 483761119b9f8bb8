// NotifyServiceManager: one datagram to the socket NOTIFY_SOCKET names, as a
// service manager reads it, and the errors of a name or a send that fails.
#include "platform/layer.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "loopback.h"
#include "scratch_dir.h"

namespace {

// NOTIFY_SOCKET for the length of a test.
struct NotifySocketVariable {
    // nullptr removes the variable, while "" sets it to an empty value; the error table tests the
    // two apart.
    explicit NotifySocketVariable(const char* value) {
        if (value != nullptr) setenv("NOTIFY_SOCKET", value, 1);
        else unsetenv("NOTIFY_SOCKET");
    }
    // Runs also when a failed ASSERT returns early, so no name leaks into the next test. A value
    // set before the test is not restored.
    ~NotifySocketVariable() { unsetenv("NOTIFY_SOCKET"); }
};

// A failed read becomes the text "(nothing)", which shows up in the comparison that fails; an
// empty datagram gives "".
std::string receive(int fd) {
    char buffer[1024];
    int got = loopback::receiveDatagram(fd, buffer, sizeof buffer, 5000);
    return got < 0 ? std::string("(nothing)") : std::string(buffer, (size_t)got);
}

// Whole microseconds, rounded down: 12 s and 345678901 ns give 12345678.
unsigned long long monotonicMicros() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000000ull + (unsigned long long)now.tv_nsec / 1000;
}

} // namespace

TEST(NotifyServiceManager, SendsTheMessageToAPathOrAnAbstractName) {
    layertest::ScratchDir dir("notify");
    ASSERT_FALSE(dir.path.empty());
    // Abstract names live outside the scratch directory, so the process id keeps test runs at the
    // same time from colliding.
    std::string abstractName = "@vek-layer-notify-" + std::to_string(getpid());
    for (std::string name : {dir.path + "/notify", abstractName}) {
        SCOPED_TRACE(name);
        int fd = loopback::bindDatagram(name.c_str());
        ASSERT_GE(fd, 0) << errno;
        NotifySocketVariable variable(name.c_str());
        EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=Serving on port 8080")) << GetLastError();
        EXPECT_EQ(receive(fd), "READY=1\nSTATUS=Serving on port 8080");
        close(fd);
    }
}

TEST(NotifyServiceManager, AReloadCarriesTheManagersClock) {
    layertest::ScratchDir dir("notify");
    std::string name = dir.path + "/notify";
    int fd = loopback::bindDatagram(name.c_str());
    ASSERT_GE(fd, 0) << errno;
    NotifySocketVariable variable(name.c_str());
    // The two readings enclose the call, so a stamp taken from the same clock during it must lie
    // between them, ends included.
    unsigned long long before = monotonicMicros();
    ASSERT_TRUE(NotifyServiceManager("RELOADING=1\nSTATUS=Recycling")) << GetLastError();
    unsigned long long after = monotonicMicros();
    std::string got = receive(fd);
    const std::string head = "RELOADING=1\nSTATUS=Recycling\nMONOTONIC_USEC=";
    // Must stop the test on a mismatch: substr below throws when the message is shorter than head.
    ASSERT_EQ(got.compare(0, head.size(), head), 0) << got;
    unsigned long long stamp = std::stoull(got.substr(head.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Other messages go as they are.
    ASSERT_TRUE(NotifyServiceManager("READY=1\nSTATUS=RELOADING=1 is not a line here"));
    // Here RELOADING=1 stands inside the STATUS line, not at the start of a line. Comparing the
    // whole text shows that no MONOTONIC_USEC was appended.
    EXPECT_EQ(receive(fd), "READY=1\nSTATUS=RELOADING=1 is not a line here");
    close(fd);
}

TEST(NotifyServiceManager, FailsWithTheErrorOfTheNameOrTheSend) {
    layertest::ScratchDir dir("notify");
    // A socket file whose reader has gone: what a manager that died leaves.
    std::string stale = dir.path + "/stale";
    int fd = loopback::bindDatagram(stale.c_str());
    ASSERT_GE(fd, 0) << errno;
    // Closing does not unlink the path, so the file stays with no socket behind it and a send to
    // it is refused.
    close(fd);
    struct Row {
        const char* name;
        const char* value; // nullptr: unset
        DWORD error;
    };
    // The rows keep only pointers into these strings, so the strings must outlive the table and
    // stay unchanged.
    std::string missing = dir.path + "/missing";
    // The 120 letters alone exceed the 108 bytes of sun_path on Linux, however short the scratch
    // path is.
    std::string tooLong = dir.path + "/" + std::string(120, 'n');
    Row rows[] = {
        {"unset: no manager asked", nullptr, ERROR_NOT_SUPPORTED},
        {"empty: the same", "", ERROR_NOT_SUPPORTED},
        {"neither a path nor an abstract name", "run/notify", ERROR_BAD_PATHNAME},
        {"an '@' alone", "@", ERROR_BAD_PATHNAME},
        {"no socket there", missing.c_str(), ERROR_FILE_NOT_FOUND},
        {"longer than a socket address holds", tooLong.c_str(), ERROR_FILENAME_EXCED_RANGE},
        {"nobody reads it", stale.c_str(), ERROR_CONNECTION_REFUSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NotifySocketVariable variable(row.value);
        // Clears the previous row's error. Neighbouring rows expect the same code, so a call that
        // failed without setting one could otherwise pass.
        SetLastError(0);
        EXPECT_FALSE(NotifyServiceManager("READY=1"));
        EXPECT_EQ(GetLastError(), row.error);
    }
}
