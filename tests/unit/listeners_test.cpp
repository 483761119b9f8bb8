// The listener table as start-up leaves it, and the decimal text with which a
// handle or socket value is published in the environment.
#include "platform/winapi.h"

#include "net/net.h"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace {

// The variable as a child created now would see it.
std::string environmentValue(const char* name)
{
#ifdef _WIN32
    // The C runtime's copy of the environment does not follow the process's.
    char value[64];
    DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length == 0 || length >= sizeof value ? "<unset>" : std::string(value, length);
#else
    const char* value = getenv(name);
    return value == NULL ? "<unset>" : value;
#endif
}

TEST(ListenerTable, StartsWithBothRowsUnset)
{
    ListenerSlot* saved = listenerTable;
    allocListenerTable();
    ASSERT_NE(listenerTable, nullptr);
    for (int row = 0; row < LISTENER_ROWS; ++row) {
        EXPECT_EQ(INVALID_SOCKET, listenerTable[row].listenSocket) << row;
        EXPECT_EQ(-1, listenerTable[row].port) << row;
    }
    HeapFree(GetProcessHeap(), 0, listenerTable);
    listenerTable = saved;
    WSACleanup();
}

TEST(SetHandleEnv, PublishesTheValueAsSignedDecimalText)
{
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {123, "123"},
        {-1, "-1"},
        {0, "0"},
        // Wider than a handle ever is, but still not cut short.
        {12345678, "12345678"},
        {2147483647, "2147483647"},
        {-2147483647 - 1, "-2147483648"},
    };
    for (const auto& c : cases) {
        setHandleEnv(TEXT("VEK_UNIT_HANDLE"), c.value);
        EXPECT_EQ(c.text, environmentValue("VEK_UNIT_HANDLE")) << c.value;
    }
    SetEnvironmentVariableW(TEXT("VEK_UNIT_HANDLE"), NULL);
}

} // namespace
