// vek-exec: runs an unmodified server as a vek instance. It adopts the
// listeners vek handed over, passes them to the server in a form the server
// already knows (a number in its arguments, systemd's LISTEN_FDS, standard
// input, a variable), and with --id turns vek's recycle request into vek's
// recycling: state byte 32, the old server serving until its replacement is
// ready, then a graceful stop of the old one.
//
// Instance-side code: it uses the platform's own API (POSIX on Linux, Win32
// on Windows), like the child library it is built on. The options are in
// exec_options.cpp, the recycle machine in exec_machine.cpp, and each
// system's runner and hand-over channel in its own files.
#include "child/exec_options.h"
#include "child/exec_runner.h"

int main(int argc, char** argv) {
    initProcess();
    parseOptions(programArguments(argc, argv));
    prepareToRun();
    adoptListeners();
    runServer();
}
