// Runtime files: the supervisor pid file, and the removal of the state left
// by an earlier run and by each instance that has exited.
#include "runtime/runtime.h"

#include "config/config.h"
#include "core/fatal.h"
#include "launch/launch.h"
#include "strings/strings.h"

WCHAR* stateFilePath = NULL;

const WCHAR pidFileSuffix[] = TEXT("\\.tarv\\private\\vek\\vek.pid");
static const WCHAR stateFileSuffix[] = TEXT("\\.tarv\\private\\state");
static const WCHAR instanceRootSuffix[] = TEXT("\\.tarv\\private\\instance");
static const WCHAR instanceDirSuffix[] = TEXT("\\.tarv\\private\\instance\\");

// Each buffer holds appDir, its suffix and a little to spare.
#define PID_FILE_PATH_EXTRA 29
#define STATE_FILE_PATH_EXTRA 22
#define INSTANCE_ROOT_PATH_EXTRA 25

static WCHAR* allocPath(int chars)
{
    return (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)chars * sizeof(WCHAR));
}

static BOOL composePath(WCHAR* buffer, size_t capacity, const WCHAR* suffix)
{
    return boundedCopy(buffer, capacity, appDir) == S_OK &&
           boundedConcat(buffer, capacity, suffix) == S_OK;
}

void cleanupAtStartup(void)
{
    int stateFilePathLen = appDirLen + STATE_FILE_PATH_EXTRA;
    int instanceDirPathLen = appDirLen + INSTANCE_ROOT_PATH_EXTRA;
    printOut(TEXT("stateFilePathLen=%d instanceDirPathLen=%d\n"), stateFilePathLen,
             instanceDirPathLen);

    stateFilePath = allocPath(stateFilePathLen);
    WCHAR* instanceDirPath = allocPath(instanceDirPathLen);
    if (stateFilePath == NULL || instanceDirPath == NULL)
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_CLEANUP);
    // Sized from appDirLen, so these only fail if appDir and its length disagree.
    if (!composePath(stateFilePath, (size_t)stateFilePathLen, stateFileSuffix) ||
        !composePath(instanceDirPath, (size_t)instanceDirPathLen, instanceRootSuffix))
        fatalExit(EXIT_BAD_PATH, MSG_INSTANCE_DIR_PATH);
    printOut(TEXT("stateFilePath=%s instanceDirPath=%s\n"), stateFilePath, instanceDirPath);

    if (!DeleteFileW(stateFilePath)) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            printOut(TEXT("Unable to delete file %s. Error %d\n"), stateFilePath, (int)error);
    }
    deleteTree(instanceDirPath);
    HeapFree(GetProcessHeap(), 0, instanceDirPath);
    flushAll();
}

void writePidFile(void)
{
    DWORD processId = GetCurrentProcessId();
    int pathChars = appDirLen + PID_FILE_PATH_EXTRA;
    // Published before it is filled: from here on fatalExit deletes the file.
    pidFilePath = allocPath(pathChars);
    if (pidFilePath == NULL) {
        printErr8("Error allocating space for pid file path. Error: %d", (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_PID_PATH);
    }
    if (!composePath(pidFilePath, (size_t)pathChars, pidFileSuffix))
        fatalExit(EXIT_BAD_PATH, MSG_OPEN_PID_FILE);

    char digits[DECIMAL_TEXT_SIZE];
    int digitCount = format8(digits, sizeof digits, "%u", (unsigned)processId);
    printOut(TEXT("Writing pid %d to %s\n"), (int)processId, pidFilePath);
    flushAll();

    HANDLE file = openOwnFile(pidFilePath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        printOut(TEXT("Unable to write to PID FILE with path: %s.  Error (error %d). \n"),
                 pidFilePath, (int)GetLastError());
        fatalExit(EXIT_FILE_OPEN, MSG_OPEN_PID_FILE);
    }
    DWORD written = 0;
    if (!WriteFile(file, digits, (DWORD)digitCount, &written, NULL)) {
        printOut(TEXT("Could not write to file (error %d)\n"), (int)GetLastError());
        fatalExit(EXIT_PID_WRITE, MSG_PID_WRITE);
    }
    if (!CloseHandle(file)) {
        printOut(TEXT("Error closing handle for %s. Error: %d\n"), pidFilePath,
                 (int)GetLastError());
        fatalExit(EXIT_PID_CLOSE, MSG_PID_CLOSE);
    }
}

static BOOL isDotEntry(const WCHAR* name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// A file that is gone already counts as deleted.
static void reportUndeleted(const WCHAR* path)
{
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;
    printOut(TEXT("Unable to delete %s Error %d\n"), path, (int)error);
    flushAll();
}

// A link or junction goes itself; what it points at lies outside the tree
// and stays.
static void removeLink(const WCHAR* path, DWORD attributes)
{
    BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path)
                                                           : DeleteFileW(path);
    if (!removed) reportUndeleted(path);
}

void deleteTree(const WCHAR* dirPath)
{
    WCHAR pattern[MAX_PATH];
    if (boundedCopy(pattern, MAX_PATH, dirPath) != S_OK ||
        boundedConcat(pattern, MAX_PATH, TEXT("\\*")) != S_OK)
        fatalExit(EXIT_BAD_PATH, MSG_PATTERN_PATH);

    // The directory to delete may itself be a link (an instance can replace
    // its own directory with one): then only the link goes.
    DWORD rootAttributes = GetFileAttributesW(dirPath);
    if (rootAttributes != INVALID_FILE_ATTRIBUTES && (rootAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        removeLink(dirPath, rootAttributes);
        return;
    }
    // Nothing there (the usual case after an instance that made no files):
    // the listing would only find the same and say nothing either.
    if (rootAttributes == INVALID_FILE_ATTRIBUTES &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
        return;

    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_PATH_NOT_FOUND) return;
        printOut(TEXT("FindFirstFile Error: %d \n"), (int)error);
        flushAll();
        return;
    }

    for (;;) {
        WCHAR fullName[MAX_PATH];
        if (boundedCopy(fullName, MAX_PATH, dirPath) != S_OK ||
            boundedConcat(fullName, MAX_PATH, TEXT("\\")) != S_OK ||
            boundedConcat(fullName, MAX_PATH, entry.cFileName) != S_OK)
            fatalExit(EXIT_BAD_PATH, MSG_ENTRY_PATH);

        DWORD attributes = entry.dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            removeLink(fullName, attributes);
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!isDotEntry(entry.cFileName)) deleteTree(fullName);
        } else if (!DeleteFileW(fullName)) {
            reportUndeleted(fullName);
        }

        if (!FindNextFileW(search, &entry)) {
            DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_FILES) {
                printOut(TEXT("Error traversing directory: %d \n"), (int)error);
                flushAll();
            }
            break;
        }
    }
    FindClose(search);
    // Fails quietly when something below could not be deleted.
    RemoveDirectoryW(dirPath);
}

// The freed id's byte goes back to 0, so that a 32 its last holder left there
// cannot ask for the replacement of the next instance under the id. A file
// that is missing or too short holds no byte for the id; the file is never
// created or grown here. With recycling off nothing reads the file, so it is
// left alone.
static void resetStateByte(int id)
{
    if (stateFilePath == NULL) return;
    // vek's only write to the file: never through a link someone planted.
    HANDLE file = openOwnFile(stateFilePath, GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            printOut(TEXT("Unable to reset state for id %d with path %s. Error %d\n"), id,
                     stateFilePath, (int)error);
            flushAll();
        }
        return;
    }
    DWORD size = SetFilePointer(file, 0, NULL, FILE_END);
    BYTE zero = 0;
    DWORD written = 0;
    if (size != INVALID_SET_FILE_POINTER && size > (DWORD)id &&
        (SetFilePointer(file, (LONG)id, NULL, FILE_BEGIN) != (DWORD)id ||
         !WriteFile(file, &zero, 1, &written, NULL))) {
        printOut(TEXT("Unable to reset state for id %d with path %s. Error %d\n"), id,
                 stateFilePath, (int)GetLastError());
        flushAll();
    }
    CloseHandle(file);
}

void cleanupInstance(int id)
{
    freeInstanceRow(id);
    if (Settings.reycleOnState) resetStateByte(id);

    char idText8[DECIMAL_TEXT_SIZE];
    format8(idText8, sizeof idText8, "%d", id);
    WCHAR idText[DECIMAL_TEXT_SIZE];
    toTCHAR(idText, DECIMAL_TEXT_SIZE, idText8);

    WCHAR instanceDir[MAX_PATH];
    if (!composePath(instanceDir, MAX_PATH, instanceDirSuffix) ||
        boundedConcat(instanceDir, MAX_PATH, idText) != S_OK) {
        printOut(TEXT("Unable create application instance directory string. Error %d\n"),
                 (int)GetLastError());
        fatalExit(EXIT_BAD_PATH, MSG_INSTANCE_DIR_PATH);
    }
    deleteTree(instanceDir);

    // Always shorter than the instance directory, so it fits once that did.
    WCHAR pidFile[MAX_PATH];
    BOOL composed = composePath(pidFile, MAX_PATH, TEXT("\\logs\\"));
    if (Settings.reycleOnState) {
        composed = composed && boundedConcat(pidFile, MAX_PATH, idText) == S_OK &&
                   boundedConcat(pidFile, MAX_PATH, TEXT("\\")) == S_OK;
    }
    composed = composed && boundedConcat(pidFile, MAX_PATH, TEXT("tarv.pid")) == S_OK;
    if (!composed) {
        printOut(TEXT("Unable create application instance directory string. Error %d\n"),
                 (int)GetLastError());
        fatalExit(EXIT_BAD_PATH, MSG_INSTANCE_DIR_PATH);
    }
    if (!DeleteFileW(pidFile)) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            printOut(TEXT("Unable to delete file %s. Error %d\n"), pidFile, (int)error);
            flushAll();
        }
    }
}
