// The settings file, the shared line reader and the start-up step that reads
// both configuration files.
#include "config/config.h"

#include "core/core.h"
#include "core/fatal.h"
#include "net/net.h"
#include "strings/strings.h"

#include <climits>

SettingsRecord Settings = {0, NULL, 0, 0, 1000};

#define SETTINGS_SUFFIX TEXT("\\.tarv\\private\\vek\\vek.properties")
#define PROGARGS_SUFFIX TEXT("\\.tarv\\private\\vek\\progArgs.config")

enum SettingKey {
    KEY_HTTP_PORT,
    KEY_HTTPS_PORT,
    KEY_IMMEDIATE_START,
    KEY_IP_ADDRESS,
    KEY_RECYCLE_PAUSE,
    KEY_FOREGROUND,
    KEY_LOGGING_LEVEL,
    KEY_COUNT,
    KEY_NONE = KEY_COUNT,
};
// Reading stops once every key before KEY_LOGGING_LEVEL has been met.
#define STOP_RULE_KEYS KEY_LOGGING_LEVEL

static const char* const settingKeys[KEY_COUNT] = {
    "/config/http/port",
    "/config/https/port",
    "/config/vek/immediateStart",
    "/config/http/ipAddress",
    "/config/vek/recycle/pauseTime",
    "/config/vek/foreground",
    "/config/vek/loggingLevel",
};

static char settingsLine[LINE_READ_SIZE + 1];

void loadConfiguration(void)
{
    HANDLE file = openConfigFile(SETTINGS_SUFFIX, 34);
    readSettings(file);
    CloseHandle(file);

    file = openConfigFile(PROGARGS_SUFFIX, 35);
    readProgramCommands(file);
    CloseHandle(file);

    // The end mark counts its 2 bytes in progCmdBytes; its buffer is not used.
    addProgCmdEntry(1);
    HeapFree(GetProcessHeap(), 0, progCmd[progCmdCount]);
    progCmd[progCmdCount] = NULL;
}

HANDLE openConfigFile(const WCHAR* suffix, int suffixCount)
{
    size_t capacity = (size_t)appDirLen + (size_t)(suffixCount > 0 ? suffixCount : 0) + 2;
    WCHAR* path = (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, capacity * sizeof(WCHAR));
    if (path == NULL) {
        printOut(TEXT("Unable to allocate memory for full path with suffix of: %s. Error %d\n"), suffix,
                 (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_FILE_PATH);
    }
    if (boundedCopy(path, capacity, appDir) != S_OK || boundedConcat(path, capacity, suffix) != S_OK) {
        printOut(TEXT("Error trying to construct to fully qualified path for file for %s. Error = %d\n"),
                 suffix, (int)GetLastError());
        fatalExit(EXIT_BAD_PATH, MSG_CONFIG_PATH);
    }
    HANDLE file = openOwnFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // An open that waited (a FIFO nobody writes yet) and was cancelled by a
    // stop request: that stop, not a missing file.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_OPERATION_ABORTED) stopIfRequested();
    if (file == INVALID_HANDLE_VALUE) {
        printOut(TEXT("Error. Unable to open file %s. \n"), path);
        fatalExit(EXIT_FILE_OPEN, MSG_OPEN_FILE);
    }
    HeapFree(GetProcessHeap(), 0, path);
    return file;
}

BOOL readLine(HANDLE file, char* buffer, DWORD bufferSize)
{
    if (buffer == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD got = 0;
    BOOL ok = ReadFile(file, buffer, bufferSize, &got, NULL);
    // A read that waited (a FIFO whose writer sends nothing yet) and was
    // cancelled by a stop request: that stop, not the end of the file.
    if (!ok && GetLastError() == ERROR_OPERATION_ABORTED) stopIfRequested();
    if (!ok || got == 0) {
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    DWORD next = got;
    DWORD i = 0;
    for (; i < got; ++i) {
        if (buffer[i] == '\n') {
            next = i + 1;
            break;
        }
        if (buffer[i] == '\r') {
            next = i + 1 < got && buffer[i + 1] == '\n' ? i + 2 : i + 1;
            break;
        }
    }
    // Without a terminator this lands at buffer[got], the byte the caller
    // keeps beyond the read size.
    buffer[i] = 0;
    LONG back = (LONG)next - (LONG)got;
    if (back != 0) SetFilePointer(file, back, NULL, FILE_CURRENT);
    return TRUE;
}

// Decimal number as strtol reads it, saturated to the int range, without a
// locale and without reading past the terminator.
static int parseNumber(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    const long long limit = negative ? -(long long)INT_MIN : (long long)INT_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value < limit) value = value * 10 + (*p - '0');
        if (value > limit) value = limit;
    }
    return negative ? (int)-value : (int)value;
}

static SettingKey findKey(const char* line, const char** value)
{
    const char* equals = strchr(line, '=');
    // A key with no "=" carries no value: such a line is not a setting.
    if (equals == NULL) return KEY_NONE;
    size_t keyLength = (size_t)(equals - line);
    for (int key = 0; key < KEY_COUNT; ++key) {
        if (strlen(settingKeys[key]) == keyLength && memcmp(settingKeys[key], line, keyLength) == 0) {
            *value = equals + 1;
            return (SettingKey)key;
        }
    }
    return KEY_NONE;
}

static void setIpAddress(const char* value)
{
    size_t length = strlen(value);
    printOut8("Found ipAddress %s with a len of %d \n", value, (int)length);
    char* copy = (char*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length + 1);
    if (copy == NULL) {
        printOut(TEXT("Error allocationg space for ipAddress. Error: %d\n"), (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_IPADDRESS);
    }
    memcpy(copy, value, length + 1);
    if (Settings.ipAddress != NULL) HeapFree(GetProcessHeap(), 0, Settings.ipAddress);
    Settings.ipAddress = copy;
}

static void setRecycle(const char* value)
{
    int pause = parseNumber(value);
    int recycle = pause >= 0 ? 1 : 0;
    if (pause == INT_MAX || pause == INT_MIN) {
        // The value is 8-bit text; it goes out as the bytes it is.
        printOut(TEXT("Invalid value given for/config/recyclePauseTime . Value Must be an int. Value given "));
        printOut8("%s", value);
        printOut(TEXT("\n"));
        flushAll();
        recycle = 0;
    }
    Settings.reycleOnState = recycle;
    printOut(TEXT("reycleOnState=%d because reyclePause=%d \n"), recycle, pause);
}

static void applySetting(SettingKey key, const char* value)
{
    switch (key) {
    case KEY_HTTP_PORT:
        listenerTable[HTTP_ROW].port = parseNumber(value);
        break;
    case KEY_HTTPS_PORT:
        listenerTable[HTTPS_ROW].port = parseNumber(value);
        break;
    case KEY_IMMEDIATE_START: {
        int start = parseNumber(value);
        if (start == INT_MAX || start == INT_MIN) {
            printOut(TEXT("Error converting specified value for %s to integer. Setting immediateStart to false\n"),
                     TEXT("/config/vek/immediateStart"));
            flushAll();
            start = 0;
        }
        Settings.immediateStart = start;
        break;
    }
    case KEY_IP_ADDRESS:
        setIpAddress(value);
        break;
    case KEY_RECYCLE_PAUSE:
        setRecycle(value);
        break;
    case KEY_FOREGROUND:
        Settings.foregroundMode = parseNumber(value);
        printOut(TEXT("foreground mode set to: %d\n"), Settings.foregroundMode);
        break;
    case KEY_LOGGING_LEVEL:
        Settings.logLevel = parseNumber(value);
        printOut(TEXT("logLevel set to: %d\n"), Settings.logLevel);
        break;
    case KEY_NONE:
        break;
    }
}

void readSettings(HANDLE file)
{
    bool seen[STOP_RULE_KEYS] = {};
    int seenCount = 0;
    while (seenCount < STOP_RULE_KEYS && readLine(file, settingsLine, LINE_READ_SIZE)) {
        const char* value = NULL;
        SettingKey key = findKey(settingsLine, &value);
        if (key == KEY_NONE) continue;
        applySetting(key, value);
        if (key < STOP_RULE_KEYS && !seen[key]) {
            seen[key] = true;
            ++seenCount;
        }
    }
    flushAll();
}
