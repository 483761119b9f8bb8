// The port picker the tests share: what VEK_TEST_PORTS allows and refuses.
#include "ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

// Sets VEK_TEST_PORTS for one test and puts back what the run had.
class TestPorts : public ::testing::Test {
protected:
    void SetUp() override {
        const char* v = getenv("VEK_TEST_PORTS");
        had = v != nullptr;
        if (had) saved = v;
    }
    void TearDown() override {
        if (had) setenv("VEK_TEST_PORTS", saved.c_str(), 1);
        else unsetenv("VEK_TEST_PORTS");
    }
    void setRange(int low, int high) {
        setenv("VEK_TEST_PORTS", (std::to_string(low) + "-" + std::to_string(high)).c_str(), 1);
    }
    bool had = false;
    std::string saved;
};

TEST_F(TestPorts, EveryPortTakenLiesInTheRangeAndNoneTwice) {
    int low, high;
    if (!e2e::testPortRange(&low, &high)) {
        // Forty ports beside one free now; the picker passes over any taken.
        low = e2e::freePort() + 1;
        high = low + 39;
        setRange(low, high);
    }
    std::set<int> taken;
    for (int i = 0; i < 5; ++i) {
        int port = e2e::freePort();
        EXPECT_GE(port, low);
        EXPECT_LE(port, high);
        EXPECT_TRUE(taken.insert(port).second) << port << " was given twice";
    }
    int bound = e2e::portToBind();
    EXPECT_GE(bound, low);
    EXPECT_LE(bound, high);
}

TEST_F(TestPorts, ARangeWhosePortsAreAllTakenGivesNone) {
    int port = e2e::freePort(); // held by this program from now on
    setRange(port, port);
    EXPECT_EQ(e2e::freePort(), -1);
}

TEST_F(TestPorts, WithoutARangeTheSystemChoosesWhatATestBinds) {
    unsetenv("VEK_TEST_PORTS");
    EXPECT_EQ(e2e::portToBind(), 0);
    EXPECT_GT(e2e::freePort(), 0);
}

TEST_F(TestPorts, AValueThatIsNoRangeEndsTheProgram) {
    for (const char* value : {"20000", "20010-20000", "80-90", "20000-70000", "a-b", "20000-20010x", "-"}) {
        setenv("VEK_TEST_PORTS", value, 1);
        int low, high;
        EXPECT_EXIT(e2e::testPortRange(&low, &high), ::testing::ExitedWithCode(2),
                    "VEK_TEST_PORTS=" + std::string(value) + " is no range LOW-HIGH")
            << value;
    }
}

} // namespace
