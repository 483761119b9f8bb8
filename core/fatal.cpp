// The one way out of the supervisor, the logs directory its exit log lives
// in, and the two paths it reads: the home directory and the pid file.
#include "core/fatal.h"

#include "core/core.h"

#include "strings/strings.h"

#define LOGS_SUFFIX TEXT("\\logs")

WCHAR appDir[MAX_PATH];
int appDirLen;
WCHAR* pidFilePath = NULL;

// Writes the exit log line; returns FALSE only when the write itself failed.
static BOOL writeExitLog(int code, const char* message)
{
    size_t pathChars = (size_t)appDirLen + 20;
    WCHAR* path = (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, pathChars * sizeof(WCHAR));
    if (path == NULL) return TRUE;
    if (boundedCopy(path, pathChars, appDir) != S_OK ||
        boundedConcat(path, pathChars, EXIT_LOG_SUFFIX) != S_OK) {
        HeapFree(GetProcessHeap(), 0, path);
        return TRUE;
    }
    HANDLE file = openOwnFile(path, GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS);
    HeapFree(GetProcessHeap(), 0, path);
    if (file == INVALID_HANDLE_VALUE) return TRUE;

    // Sized for any int, so that even -1 or a large code is recorded whole.
    char codeText[DECIMAL_TEXT_SIZE];
    format8(codeText, sizeof codeText, "%d", code);
    SYSTEMTIME now;
    GetLocalTime(&now);
    char timeText[16];
    format8(timeText, sizeof timeText, "%02d:%02d:%02d", (int)now.wHour, (int)now.wMinute,
            (int)now.wSecond);

    size_t lineSize = strlen(message) + 41;
    char* line = (char*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, lineSize);
    if (line == NULL) {
        CloseHandle(file);
        return TRUE;
    }
    int length = format8(line, lineSize, "%s %s.  ExitStatus: %s", timeText, message, codeText);
    if (length < 0 || (size_t)length >= lineSize) length = (int)strlen(line);

    DWORD written = 0;
    if (!WriteFile(file, line, (DWORD)length, &written, NULL)) {
        printOut(TEXT("Could not write to file (error %d)\n"), (int)GetLastError());
        flushAll();
        HeapFree(GetProcessHeap(), 0, line);
        return FALSE;
    }
    CloseHandle(file);
    HeapFree(GetProcessHeap(), 0, line);
    return TRUE;
}

[[noreturn]] void fatalExit(int code, const char* message)
{
    if (message == NULL) message = "";
    // First, while the pid file still names a vek that runs: what ended
    // instances left behind would otherwise keep the ports after vek is gone.
    // Live instances go on running.
    endInstancesInOrder(FALSE);
    if (pidFilePath != NULL && !DeleteFileW(pidFilePath)) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            printOut(TEXT("Unable to delete vek pid file: %s Error = %d\n"), pidFilePath, (int)error);
            flushAll();
        }
    }
    deleteStatusFile();
    if (!writeExitLog(code, message)) code = EXIT_LOG_UNWRITABLE;
    flushAll();
    // Last: once told, the service manager may end the process at any time.
    serviceStopped(code);
    exit(code);
}

void createAppLogsDir(void)
{
    size_t chars = (size_t)appDirLen + 8;
    WCHAR* logsDir = (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, chars * sizeof(WCHAR));
    if (logsDir == NULL) {
        printOut(TEXT("Unable to allocate memory for appLogsDir. Error %d\n"), (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_LOGS_DIR);
    }
    if (boundedCopy(logsDir, chars, appDir) != S_OK ||
        boundedConcat(logsDir, chars, LOGS_SUFFIX) != S_OK) {
        printOut(TEXT("Unable create application logs directory string. Error %d\n"),
                 (int)GetLastError());
        fatalExit(EXIT_BAD_PATH, MSG_LOGS_DIR);
    }
    if (!CreateDirectoryW(logsDir, NULL)) {
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            printOut(TEXT("Unable to create directory %s. Error: %d"), logsDir, (int)error);
            fatalExit(EXIT_NO_LOGS_DIR, MSG_LOGS_DIR);
        }
    }
    HeapFree(GetProcessHeap(), 0, logsDir);
}
