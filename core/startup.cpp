// Entering the home directory every path is formed from, the start-up
// sequence in its fixed order, and the two main-loop modes.
#include "core/core.h"

#include "config/config.h"
#include "core/fatal.h"
#include "launch/launch.h"
#include "net/net.h"
#include "runtime/runtime.h"
#include "strings/strings.h"

void enterAppDir(const WCHAR* path)
{
    if (!SetCurrentDirectoryW(path)) {
        printOut(TEXT("Unable to change directory to application directory: %s. Error (%d)\n)"),
                 path, (int)GetLastError());
        fatalExit(EXIT_NO_HOME, MSG_NO_CHDIR);
    }
    DWORD got = GetCurrentDirectoryW(MAX_PATH, appDir);
    if (got >= MAX_PATH) {
        // The call answered with the size it needs and left appDir empty;
        // going on would form every path from an empty home directory.
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        got = 0;
    }
    if (got == 0) {
        printOut(TEXT("GetCurrentDirectory failed (%d)\n"), (int)GetLastError());
        fatalExit(EXIT_NO_CURRENT_DIR, MSG_NO_CURRENT_DIR);
    }
    size_t length = 0;
    boundedLength(appDir, MAX_PATH, &length);
    appDirLen = (int)length;
    printOut(TEXT("Application home directory is %s\n"), appDir);
    flushAll();
    createAppLogsDir();
}

[[noreturn]] void startSupervisor(const WCHAR* home)
{
    enterAppDir(home);
    serviceStarting();
    stopIfRequested();
    initProgCmd();
    allocListenerTable();
    allocInstanceTable();
    loadConfiguration();
    serviceStarting();
    stopIfRequested();
    openListeners();
    runSupervisor();
}

[[noreturn]] void runSupervisor(void)
{
    supervisorRunning();
    stopIfRequested();
    cleanupAtStartup();
    writePidFile();
    statusStarted();
    listenForControlRequests();
    printOut(TEXT("Wrote pid\n"));
    flushAll();
    notifyListening();
    serviceRunning();
    if (Settings.immediateStart != 0) {
        for (;;) superviseInstances();
    }
    waitForConnections();
}

[[noreturn]] void waitForConnections(void)
{
    printOut(TEXT("%s started\n"), appDir);
    flushAll();
    for (;;) {
        // select may change the time-out record, so it is set before every call.
        TIMEVAL timeout;
        timeout.tv_sec = 4;
        timeout.tv_usec = 0;
        // A status change not yet written shortens this one period.
        if (statusFlushPending()) {
            DWORD millis = statusWaitMillis(4000);
            timeout.tv_sec = (long)(millis / 1000);
            timeout.tv_usec = (long)(millis % 1000) * 1000;
        }
        int ready = select(0, &workingListenSet, NULL, NULL, &timeout);
        statusFlushDue();
        // On Linux a stop request ends the select at once, as if its time-out
        // had passed; the Windows select is not alertable and ends with it.
        noticeRequests();
        if (ready == SOCKET_ERROR) {
            printOut(TEXT("select() returned %d. Error= %d\n"), SOCKET_ERROR, (int)GetLastError());
            fatalExit(EXIT_LISTEN, MSG_SELECT);
        }
        if (ready > 0) {
            printOut(TEXT("Detected connection\n"));
            flushAll();
            workingListenSet = masterListenSet;
            superviseInstances();
        } else {
            workingListenSet = masterListenSet;
        }
    }
}
