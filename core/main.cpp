// Entry point: the start-up sequence in its fixed order.
#include "core/core.h"
#include "core/fatal.h"
#include "strings/strings.h"
#include "config/config.h"
#include "net/net.h"
#include "launch/launch.h"

extern "C" int wmain(int argc, WCHAR* argv[])
{
    if (argc < 2) {
        printOut(TEXT("Must supply path to App Home Directory\n"));
        fatalExit(EXIT_NO_HOME, MSG_NO_HOME_ARG);
    }
    enterAppDir(argv[1]);
    initProgCmd();
    allocListenerTable();
    allocInstanceTable();
    loadConfiguration();
    openListeners();
    runSupervisor();
}
