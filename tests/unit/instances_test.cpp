// The instance table's ids and growth, and the removal of a runtime tree.
#include "platform/winapi.h"

#include "launch/launch.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string withoutCR(std::string text)
{
    std::string out;
    for (char c : text)
        if (c != '\r') out.push_back(c);
    return out;
}

class InstanceTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        liveInstanceCount = 0;
        allocInstanceTable();
    }
    void TearDown() override
    {
        HeapFree(GetProcessHeap(), 0, instanceTable);
        instanceTable = NULL;
        instanceCapacity = 0;
        liveInstanceCount = 0;
    }

    // Marks a row live the way a launch does.
    void makeLive(int id)
    {
        instanceTable[id].dwProcessId = (DWORD)(1000 + id);
        instanceTable[id].launchCount += 1;
        liveInstanceCount += 1;
    }

    int next(std::string* lines)
    {
        testing::internal::CaptureStderr();
        int id = nextInstanceId();
        *lines = withoutCR(testing::internal::GetCapturedStderr());
        return id;
    }

    void expectFreeRows(int from, int to)
    {
        for (int id = from; id < to; ++id) {
            EXPECT_EQ(0u, instanceTable[id].dwProcessId) << id;
            EXPECT_EQ(-1, instanceTable[id].state) << id;
            EXPECT_EQ(0, instanceTable[id].launchCount) << id;
        }
    }
};

TEST_F(InstanceTable, StartsWithThreeFreeRowsAndHandsOutIdZero)
{
    EXPECT_EQ(3, instanceCapacity);
    EXPECT_EQ(0, liveInstanceCount);
    expectFreeRows(0, 3);

    std::string lines;
    EXPECT_EQ(0, next(&lines));
    EXPECT_EQ("0 dwProcessid==0\nNext id=0\n", lines);
    // Choosing an id does not take the row.
    EXPECT_EQ(0u, instanceTable[0].dwProcessId);
}

TEST_F(InstanceTable, TakesTheLowestFreeId)
{
    makeLive(0);
    makeLive(1);
    std::string lines;
    EXPECT_EQ(2, next(&lines));
    EXPECT_EQ("0 dwProcessid==1000\n1 dwProcessid==1001\n2 dwProcessid==0\nNext id=2\n", lines);

    // Id 1's instance has exited and been cleaned up: the hole is reused.
    makeLive(2);
    instanceTable[1].dwProcessId = 0;
    liveInstanceCount -= 1;
    EXPECT_EQ(1, next(&lines));
    EXPECT_EQ("0 dwProcessid==1000\n1 dwProcessid==0\nNext id=1\n", lines);
    EXPECT_EQ(1, instanceTable[1].launchCount) << "a reused id is not a first run";
}

TEST_F(InstanceTable, DoublesWhenEveryRowIsLiveAndKeepsTheRows)
{
    for (int id = 0; id < 3; ++id) makeLive(id);
    instanceTable[1].state = 7;

    std::string lines;
    EXPECT_EQ(3, next(&lines));
    EXPECT_EQ("Reallocating memory for instances.\n0 dwProcessid==1000\n1 dwProcessid==1001\n"
              "2 dwProcessid==1002\n3 dwProcessid==0\nNext id=3\n",
              lines);
    EXPECT_EQ(6, instanceCapacity);
    for (int id = 0; id < 3; ++id) {
        EXPECT_EQ((DWORD)(1000 + id), instanceTable[id].dwProcessId);
        EXPECT_EQ(1, instanceTable[id].launchCount);
    }
    EXPECT_EQ(7, instanceTable[1].state);
    expectFreeRows(3, 6);

    for (int id = 3; id < 6; ++id) makeLive(id);
    EXPECT_EQ(6, next(&lines));
    EXPECT_EQ(12, instanceCapacity);
    expectFreeRows(6, 12);

    // The table never shrinks.
    for (int id = 0; id < 6; ++id) instanceTable[id].dwProcessId = 0;
    liveInstanceCount = 0;
    EXPECT_EQ(0, next(&lines));
    EXPECT_EQ(12, instanceCapacity);
}

// ---- deleteTree -----------------------------------------------------------------

typedef std::basic_string<WCHAR> Wide;

Wide toWide(const std::string& text)
{
    int chars = MultiByteToWideChar(CP_ACP, 0, text.c_str(), (int)text.size() + 1, NULL, 0);
    Wide out((size_t)chars, (WCHAR)0);
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), (int)text.size() + 1, &out[0], chars);
    out.resize((size_t)chars - 1);
    return out;
}

void writeFile(const fs::path& path, const char* text)
{
    std::ofstream(path) << text;
}

class DeleteTree : public ::testing::Test {
protected:
    fs::path base;

    void SetUp() override
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = fs::temp_directory_path() /
               ("vek-unit-" + std::to_string(GetCurrentProcessId()) + "-" + info->name());
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Runs deleteTree on the path and returns what it printed.
    std::string run(const fs::path& dir)
    {
        Wide path = toWide(dir.string());
        testing::internal::CaptureStdout();
        deleteTree(path.c_str());
        return withoutCR(testing::internal::GetCapturedStdout());
    }
};

TEST_F(DeleteTree, RemovesANestedTreeWithItsRoot)
{
    fs::path root = base / "instance";
    fs::create_directories(root / "0" / "work" / "deep" / "deeper");
    fs::create_directories(root / "12" / "empty");
    writeFile(root / "top.txt", "x");
    writeFile(root / "0" / "a.lock", "x");
    writeFile(root / "0" / "work" / "b", "x");
    writeFile(root / "0" / "work" / "deep" / "deeper" / "c.dat", "x");
    writeFile(root / "12" / ".hidden", "x");

    EXPECT_EQ("", run(root));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(base));
}

TEST_F(DeleteTree, AMissingDirectoryIsSilent)
{
    EXPECT_EQ("", run(base / "absent"));
    EXPECT_EQ("", run(base / "absent" / "below"));
    EXPECT_TRUE(fs::exists(base));
}

TEST_F(DeleteTree, RemovesLinksWithoutTouchingTheirTargets)
{
    fs::path outside = base / "outside";
    fs::create_directories(outside / "sub");
    writeFile(outside / "keep.txt", "keep");
    writeFile(outside / "sub" / "keep2.txt", "keep");
    fs::path root = base / "instance";
    fs::create_directories(root / "3");

    std::error_code linkError;
    fs::create_directory_symlink(outside, root / "3" / "dirlink", linkError);
    if (!linkError) fs::create_symlink(outside / "keep.txt", root / "filelink", linkError);
    if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();

    EXPECT_EQ("", run(root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "3" / "dirlink")));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "sub" / "keep2.txt"));
}

TEST_F(DeleteTree, ADirectoryThatIsItselfALinkLosesOnlyTheLink)
{
    fs::path outside = base / "outside";
    fs::create_directories(outside / "sub");
    writeFile(outside / "keep.txt", "keep");
    writeFile(outside / "sub" / "keep2.txt", "keep");
    fs::path root = base / "instance";
    fs::create_directories(root);

    std::error_code linkError;
    fs::create_directory_symlink(outside, root / "5", linkError);
    if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();

    // As cleanupInstance does for an instance that replaced its directory.
    EXPECT_EQ("", run(root / "5"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "5")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "sub" / "keep2.txt"));
}

} // namespace
