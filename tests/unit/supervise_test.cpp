// Finding the instance behind a signalled handle, reading an instance's byte
// of the state file, and the back-off of instances that keep failing at once.
#include "core/core.h"
#include "launch/launch.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

typedef std::basic_string<WCHAR> WideText;

class SuperviseTest : public ::testing::Test {
protected:
    InstanceSlot rows[4];
    WideText statePath;

    void SetUp() override
    {
        memset(rows, 0, sizeof rows);
        for (InstanceSlot& row : rows) row.state = -1;
        instanceTable = rows;
        instanceCapacity = 4;
        liveInstanceCount = 0;
        std::string name = "vekunit-state-" + std::to_string(GetCurrentProcessId());
        statePath = WideText(name.begin(), name.end());
        stateFilePath = &statePath[0];
        stateFd = -1;
    }

    void TearDown() override
    {
        if (stateFd != -1) _close(stateFd);
        stateFd = -1;
        DeleteFileW(statePath.c_str());
        stateFilePath = NULL;
        instanceTable = NULL;
        instanceCapacity = 0;
    }

    void makeLive(int id, intptr_t handle)
    {
        rows[id].hProcess = (HANDLE)handle;
        rows[id].dwProcessId = 1000 + (DWORD)id;
        ++liveInstanceCount;
    }

    void writeState(const std::string& bytes)
    {
        HANDLE file = CreateFileW(statePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DWORD written = 0;
        if (!bytes.empty()) {
            ASSERT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL));
        }
        CloseHandle(file);
    }

    // readInstanceState's result, with what it printed on standard error.
    int readState(int id, std::string* printed)
    {
        ::testing::internal::CaptureStderr();
        int changed = readInstanceState(id);
        *printed = ::testing::internal::GetCapturedStderr();
        return changed;
    }
};

TEST_F(SuperviseTest, TheSignalledHandleBelongsToTheLiveRowHoldingIt)
{
    // Row 0 is free but still holds the value of a handle closed earlier,
    // which the system has since handed to row 2.
    rows[0].hProcess = (HANDLE)(intptr_t)7;
    makeLive(1, 5);
    makeLive(2, 7);
    HANDLE handles[] = {(HANDLE)(intptr_t)5, (HANDLE)(intptr_t)7, NULL};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, getIdFromHandle(0, handles));
    EXPECT_EQ(2, getIdFromHandle(1, handles));
    // Past the live handles, and past the table: no id, and nothing read.
    EXPECT_EQ(-1, getIdFromHandle(2, handles));
    EXPECT_EQ(-1, getIdFromHandle(9, handles));
    EXPECT_EQ(-1, getIdFromHandle(WAIT_FAILED, handles));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Getting ID from status, searching for handle=7"));
}

TEST_F(SuperviseTest, AMissingStateFileIsSilentAndOpenedOnceItExists)
{
    makeLive(0, 5);
    std::string printed;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, readState(0, &printed));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("", printed);
    EXPECT_EQ(-1, stateFd);

    writeState("\x07");
    EXPECT_EQ(1, readState(0, &printed));
    EXPECT_EQ(7, rows[0].state);
    EXPECT_EQ("id 0 state 7 current position is 0 num bytes read 1. chars 7  \n", printed);
    EXPECT_NE(-1, stateFd);
}

TEST_F(SuperviseTest, OnlyAChangedByteCountsAsAChange)
{
    for (int id = 0; id < 4; ++id) makeLive(id, 10 + id);
    // Offsets 0..3: 255, 32, a Ctrl+Z, and a CR directly followed by an LF.
    writeState(std::string("\xff\x20\x1a\r\n", 5));
    struct {
        int id;
        int changed;
        int state;
    } reads[] = {
        {0, 0, -1}, // 255 reads as -1, which the row already holds
        {1, 1, 32}, {1, 0, 32}, // the same byte again is no change
        {2, 0, -1}, // text mode: Ctrl+Z reads as nothing
        {3, 1, 10}, // text mode: CR LF reads as LF
    };
    for (const auto& r : reads) {
        SCOPED_TRACE("id " + std::to_string(r.id));
        std::string printed;
        EXPECT_EQ(r.changed, readState(r.id, &printed));
        EXPECT_EQ(r.state, rows[r.id].state);
    }
    // Beyond the end of the file there is no state for an id.
    rows[3].state = -1;
    std::string printed;
    writeState("\x01");
    EXPECT_EQ(0, readState(3, &printed));
    EXPECT_EQ("", printed);
}

TEST(Backoff, LaunchesWaitFromTheFourthFastEndInARowDoublingToAMinute)
{
    struct {
        ULONGLONG ran;  // how long the instance ran
        DWORD delay;    // how long the next launch waits then
    } ends[] = {
        {0, 0}, {5000, 0}, {9999, 0}, {0, 1000}, {0, 2000}, {0, 4000}, {0, 8000},
        {0, 16000}, {0, 32000}, {0, 60000}, {0, 60000},
        // A run of 10 s clears the count, which starts again from nothing.
        {10000, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1000},
    };
    int fastEnds = 0;
    int n = 0;
    for (const auto& end : ends) {
        fastEnds = countFastEnd(fastEnds, end.ran);
        EXPECT_EQ(end.delay, backoffDelayMillis(fastEnds)) << "end " << ++n << " after " << end.ran << " ms";
    }
    // However long a crash loop goes on, the wait stays a minute.
    for (int i = 0; i < 1000; ++i) fastEnds = countFastEnd(fastEnds, 0);
    EXPECT_EQ(60000u, backoffDelayMillis(fastEnds));
}

} // namespace
