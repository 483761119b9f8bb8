// The line reader and the settings reader over arbitrary file contents.
#include "config/config.h"
#include "net/net.h"
#include "strings/strings.h"
#include "input_file.h"

#include <string>

// Every line is the input's bytes at the reader's position, nothing is
// written past the buffer, and reading always moves forward to the end.
static void checkLines(HANDLE file, const uint8_t* data, size_t size)
{
    static char buffer[LINE_READ_SIZE + 2];
    buffer[LINE_READ_SIZE + 1] = 'G';
    size_t position = 0;
    while (readLine(file, buffer, LINE_READ_SIZE)) {
        size_t length = strlen(buffer);
        if (length > LINE_READ_SIZE || buffer[LINE_READ_SIZE + 1] != 'G') __builtin_trap();
        if (position + length > size || memcmp(buffer, data + position, length) != 0) __builtin_trap();
        DWORD next = SetFilePointer(file, 0, NULL, FILE_CURRENT);
        if (next == INVALID_SET_FILE_POINTER || next <= position || next > size) __builtin_trap();
        position = next;
    }
    if (position != size || GetLastError() != ERROR_HANDLE_EOF) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ListenerSlot rows[LISTENER_ROWS];
    static FuzzPath path = fuzzFilePath("settings");
    for (ListenerSlot& row : rows) {
        row.listenSocket = INVALID_SOCKET;
        row.port = -1;
    }
    listenerTable = rows;
    if (Settings.ipAddress != NULL) HeapFree(GetProcessHeap(), 0, Settings.ipAddress);
    Settings = SettingsRecord{0, NULL, 0, 0, 1000};

    HANDLE file = fileHolding(path, data, size);
    checkLines(file, data, size);
    SetFilePointer(file, 0, NULL, FILE_BEGIN);
    readSettings(file);
    CloseHandle(file);

    if (Settings.reycleOnState != 0 && Settings.reycleOnState != 1) __builtin_trap();
    if (Settings.ipAddress != NULL && strlen(Settings.ipAddress) > LINE_READ_SIZE) __builtin_trap();
    DeleteFileW(path.c_str());
    return 0;
}
