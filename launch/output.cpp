// Instance output files: in the background with a low logging level, an
// instance writes its standard output and error into files under logs\.
#include "launch/launch.h"

#include "config/config.h"
#include "core/fatal.h"
#include "strings/strings.h"

#define REDIRECT_LOG_LEVEL 500

static BOOL markInheritable(HANDLE handle)
{
    return SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

void redirectInstanceOutput(int id, STARTUPINFOW* startupInfo)
{
    if (Settings.foregroundMode == 0 && Settings.logLevel <= REDIRECT_LOG_LEVEL) {
        printOut(TEXT("Redirecting program stdout and stderr to file\n"));
        openInstanceLogFiles(id, startupInfo);
        if (!markInheritable(startupInfo->hStdOutput) ||
            !markInheritable(startupInfo->hStdError)) {
            printOut(TEXT("Unable to set handle information for Error %d\n"),
                     (int)GetLastError());
        } else if (!markInheritable(startupInfo->hStdInput)) {
            printOut(TEXT("Unable to set handle information for  %d. Error %d\n"),
                     (int)(INT_PTR)startupInfo->hStdInput, (int)GetLastError());
        } else {
            startupInfo->dwFlags = STARTF_USESTDHANDLES;
        }
    }
    flushAll();
}

static HANDLE createLogFile(const WCHAR* path, DWORD* error)
{
    HANDLE file = openOwnFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
    *error = GetLastError();
    return file;
}

// The output of the launch before is kept beside the new file, one generation
// deep, so that what a crashed instance said survives its replacement. Only a
// plain file is moved: a link stays where it is (moving it would take away an
// administrator's link, and on Windows vek refuses links there anyway), and a
// directory is no output. A failure is said and not fatal: the new file is
// created all the same.
static void keepPreviousOutput(const WCHAR* path)
{
    WCHAR keptPath[MAX_PATH];
    DWORD error = ERROR_FILENAME_EXCED_RANGE;
    if (boundedCopy(keptPath, MAX_PATH, path) == S_OK &&
        boundedConcat(keptPath, MAX_PATH, TEXT(".1")) == S_OK) {
        DWORD attributes = GetFileAttributesW(path);
        error = GetLastError();
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Nothing there: nothing to keep.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            error = ERROR_ACCESS_DENIED;
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            return;
        } else if (MoveFileExW(path, keptPath, MOVEFILE_REPLACE_EXISTING)) {
            return;
        } else {
            error = GetLastError();
        }
    }
    printOut(TEXT("Unable to keep the previous output %s as %s.1. Error %d\n"), path, path, (int)error);
}

void openInstanceLogFiles(int id, STARTUPINFOW* startupInfo)
{
    char idText8[DECIMAL_TEXT_SIZE];
    format8(idText8, sizeof idText8, "%d", id);
    WCHAR idText[DECIMAL_TEXT_SIZE];
    toTCHAR(idText, DECIMAL_TEXT_SIZE, idText8);

    WCHAR outPath[MAX_PATH];
    if (boundedCopy(outPath, MAX_PATH, appDir) != S_OK ||
        boundedConcat(outPath, MAX_PATH, TEXT("\\logs\\")) != S_OK) {
        printOut(TEXT("Unable create instance logs directory string. Error %d\n"),
                 (int)GetLastError());
        fatalExit(EXIT_BAD_PATH, MSG_INSTANCE_LOGS_PATH);
    }
    if (Settings.reycleOnState) {
        if (boundedConcat(outPath, MAX_PATH, idText) != S_OK) {
            printOut(TEXT("Unable to create path for log directory instance. String thus far %s. ")
                     TEXT("Error %d\n"),
                     outPath, (int)GetLastError());
            fatalExit(EXIT_BAD_PATH, MSG_INSTANCE_LOG_DIR_PATH);
        }
        if (!CreateDirectoryW(outPath, NULL)) {
            DWORD error = GetLastError();
            if (error != ERROR_ALREADY_EXISTS) {
                printOut(TEXT("Unable to create directory %s. Error: %d"), outPath, (int)error);
                fatalExit(EXIT_NO_LOGS_DIR, MSG_LOGS_DIR);
            }
        }
        if (boundedConcat(outPath, MAX_PATH, TEXT("\\")) != S_OK) {
            printOut(TEXT("Unable to create path to stdout file for instance. Error %d\n"),
                     (int)GetLastError());
            fatalExit(EXIT_BAD_PATH, MSG_INSTANCE_STDOUT_PATH);
        }
    }
    WCHAR errPath[MAX_PATH];
    if (boundedCopy(errPath, MAX_PATH, outPath) != S_OK ||
        boundedConcat(outPath, MAX_PATH, TEXT("stdout.log")) != S_OK ||
        boundedConcat(errPath, MAX_PATH, TEXT("stderr.log")) != S_OK) {
        printOut(TEXT("Unable to create pid file for removal. Error %d\n"), (int)GetLastError());
        fatalExit(EXIT_BAD_PATH, MSG_INSTANCE_PID_PATH);
    }

    keepPreviousOutput(outPath);
    keepPreviousOutput(errPath);
    // Each error is taken from its own call: a later success may overwrite it
    // (CREATE_ALWAYS over an existing file leaves 183 behind).
    DWORD outError = 0, errError = 0;
    startupInfo->hStdOutput = createLogFile(outPath, &outError);
    startupInfo->hStdError = createLogFile(errPath, &errError);
    startupInfo->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    DWORD inError = GetLastError();

    if (startupInfo->hStdOutput == INVALID_HANDLE_VALUE) {
        printOut(TEXT("Unable to create file %s. Error %d\n"), outPath, (int)outError);
    } else if (startupInfo->hStdError == INVALID_HANDLE_VALUE) {
        printOut(TEXT("Unable to create file %s. Error %d\n"), errPath, (int)errError);
    } else if (startupInfo->hStdInput == INVALID_HANDLE_VALUE) {
        // A missing (0) handle on Windows is caught when it is marked; on
        // POSIX 0 is standard input itself.
        printOut(TEXT("Unable to set handle information for  stdin. Error %d\n"), (int)inError);
    }
    flushAll();
}
