// Entry point: the options, then the run they ask for.
#include "core/core.h"
#include "core/fatal.h"
#include "strings/strings.h"
#include "config/config.h"
#include "net/net.h"
#include "launch/launch.h"

#ifndef VEK_VERSION
#define VEK_VERSION "0"
#endif


// "--help", "-h" and "--version" count only as the one argument; anything
// else there is a home directory, whatever it looks like.
static bool answerInfoOption(int argc, WCHAR* argv[])
{
    if (argc != 2) return false;
    if (sameText(argv[1], TEXT("--help")) || sameText(argv[1], TEXT("-h"))) {
        printOut8("Usage: vek [--restart-backoff] <application home directory>\n"
                  "       vek --status [--json] <home>\n"
                  "       vek --recycle [--wait[=SECONDS]] <home>\n"
                  "       vek --stop [--wait[=SECONDS]] <home>\n"
                  "       vek --service <name> [--restart-backoff] <home>\n"
                  "       vek --help | -h | --version\n"
                  "\n"
                  "Runs the instances of a server application and owns their listening sockets.\n"
                  "Reads <home>/.tarv/private/vek/vek.properties (ports, mode, recycling) and\n"
                  "<home>/.tarv/private/vek/progArgs.config (the instance's command line, one\n"
                  "piece per line), writes <home>/.tarv/private/vek/vek.pid, and leaves one line\n"
                  "in <home>/logs/vekExit.log when it ends. It stays in the foreground.\n"
                  "\n"
                  "  --restart-backoff  From the 4th instance in a row that ended less than 10 s\n"
                  "                     after its launch, each next launch waits: 1 s, doubling\n"
                  "                     up to 60 s. An instance that runs 10 s clears the count.\n"
                  "                     Connections queue meanwhile; a stop ends the wait at once.\n"
                  "                     Without it a replacement starts with no delay.\n"
                  "\n"
                  "  --status    what the vek serving <home> does: its instances, launches,\n"
                  "              exits, recycles; --json for programs\n"
                  "  --recycle   asks it to recycle every live instance; --wait returns 0 once\n"
                  "              each has been replaced (or, on demand, has ended for the next\n"
                  "              connection to start its successor), 1 when a replacement\n"
                  "              failed, 2 when not all was done within SECONDS (default 60)\n"
                  "  --stop      the orderly stop; --wait returns vek's own exit code\n"
                  "  These exit with 4 when no vek serves <home> (its pid file names no vek of\n"
                  "  <home> that listens there), 5 when its status or (after --stop --wait) its\n"
                  "  exit code cannot be read or was not written by that vek.\n"
                  "  --service   Windows: run by the service control manager as service <name>\n"
                  "              (sc create <name> binPath= \"<vek.exe> --service <name> <home>\");\n"
                  "              sc stop is the orderly stop, sc control <name> 128 a recycle;\n"
                  "              what vek prints goes to <home>/logs/vekService.log\n"
                  "              (--restart-backoff as for a console run)\n"
                  "\n"
                  "Exit codes: 0 orderly stop; 14 an instance failed (exited with 1); others\n"
                  "name a start-up failure, printed on the console. See vek(1).\n");
        flushAll();
        return true;
    }
    if (sameText(argv[1], TEXT("--version"))) {
        printOut8("vek %s\n", VEK_VERSION);
        flushAll();
        return true;
    }
    return false;
}

extern "C" int wmain(int argc, WCHAR* argv[])
{
    startConsole();
    // The service runs vek on a thread of the dispatcher's, which watches
    // for stop requests itself.
    if (argc >= 2 && sameText(argv[1], TEXT("--service"))) return runService(argc, argv);
    // Before anything is read: a stop request during the start-up ends vek
    // through the orderly stop, once there is a home directory to log it in.
    watchStopRequests();
    if (answerInfoOption(argc, argv)) return 0;
    // vek --status / --recycle / --stop HOME: a request to the vek of HOME.
    if (argc >= 2 && (sameText(argv[1], TEXT("--status")) || sameText(argv[1], TEXT("--recycle")) ||
                      sameText(argv[1], TEXT("--stop"))))
        return runControlCommand(argc, argv);
    // The one option of a run goes first; the argument after it is the home
    // directory, whatever it looks like.
    int home = 1;
    if (argc >= 2 && sameText(argv[1], TEXT("--restart-backoff"))) {
        restartBackoff = TRUE;
        home = 2;
    }
    if (argc < home + 1) {
        printOut(TEXT("Must supply path to App Home Directory\n"));
        fatalExit(EXIT_NO_HOME, MSG_NO_HOME_ARG);
    }
    startSupervisor(argv[home]);
}
