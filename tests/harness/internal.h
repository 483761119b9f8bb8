// What the harness's own files share and the tests do not see.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

using Clock = std::chrono::steady_clock;

// The variable's value, or `dflt` when it is not set.
std::string envOr(const char* name, const std::string& dflt = "");
// Now plus the bound; a bound below 0 means defaultTimeoutMs().
Clock::time_point deadlineAfter(int timeoutMs);
void sleepMs(int ms);
// The program found on PATH, or the name itself when none is.
std::string findOnPath(const std::string& name);
// True when `path` is `prefix` or lies below it.
bool startsWithPath(const std::string& path, const std::string& prefix);
// Runs a helper command to its end (bounded), its output thrown away;
// extraEnv holds NAME=value entries that replace or add to ours. Gives its
// exit status, -1 when it was killed, ended by a signal or could not start.
int runQuiet(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             int timeoutMs);

} // namespace e2e
