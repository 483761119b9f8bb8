// Reading /proc: processes, their descriptors and working directories, and
// the TCP sockets in LISTEN state. Plain POSIX with no test framework, so
// that any test or measuring program can link it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The text of /proc/<pid>/<name>, or "" when the process is gone (a process can
// vanish in the middle of the read; that is no error here).
std::string procText(long pid, const char* name);

// The working directory of a native pid, "" when it is gone or unreadable.
std::string procCwd(pid_t pid);

// Number of open descriptors of a native pid (/proc/<pid>/fd), -1 if unreadable.
int fdCount(pid_t pid);
// True while a native pid exists and is not a zombie.
bool pidAlive(pid_t pid);

// A native process as /proc/<pid>/stat describes it.
struct ProcInfo {
    pid_t pid, ppid, pgrp, session;
    char state; // 'R', 'S', 'Z', ...
};
// The process, or nullopt when it is gone.
std::optional<ProcInfo> procInfo(pid_t pid);
// Every process on the machine.
std::vector<ProcInfo> scanProcesses();
// The live processes whose command line holds `text` in one of its arguments
// (under Wine too: the Unix process of a Windows program shows its Windows
// command line).
std::vector<pid_t> processesWithArgument(const std::string& text);

// A number field of /proc/<pid>/status ("VmRSS:", "voluntary_ctxt_switches:"),
// -1 when the process or the field is not there.
long procStatusField(pid_t pid, const char* key);
// When the process started, in clock ticks since boot (field 22 of its stat),
// to tell it from a later process that got its pid; 0 when it is gone.
unsigned long long procStartTime(pid_t pid);

// One CPU's times from /proc/stat, in clock ticks.
struct CpuTicks {
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
};
// Every CPU by its number ("cpuN" lines; the total line is left out).
std::vector<std::pair<int, CpuTicks>> cpuTicks();
// The 1- and 5-minute load averages as /proc/loadavg gives them ("1.22 10.69").
std::string loadAverage();

// True when a socket on this machine is in LISTEN state on TCP port `port`
// (read from /proc/net/tcp, so no connection is made).
bool isListening(int port);
// The local IPv4 addresses ("127.0.0.1", "0.0.0.0", ...) listening on `port`;
// IPv6 ones as "[<hex as the kernel shows it>]".
std::vector<std::string> listeningAddresses(int port);

} // namespace e2e
