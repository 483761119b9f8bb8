// What each system's runner gives vek-exec's main.
#pragma once
#include <string>
#include <vector>

// Who started this process and where: set before anything can fail.
void initProcess();
// The arguments as received, in UTF-8.
std::vector<std::string> programArguments(int argc, char** argv);
// What must come before the hand-off is read (Linux: holding the signals
// that vek may send meanwhile).
void prepareToRun();
// Runs the server with the adopted listeners; never returns.
[[noreturn]] void runServer();
