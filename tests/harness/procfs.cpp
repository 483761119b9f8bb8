/*
 * Answers questions about processes, CPU times, load and TCP listeners, mostly by parsing the text
 * the kernel shows under /proc, and keeps no state between calls. The parsers of stat, status and
 * cmdline get their text from procText, so a vanished process reaches them as empty text and
 * becomes their own value for absent. scanProcesses applies procInfo to the numbered directories,
 * and processesWithArgument filters its list. isListening asks listeningAddresses, which gathers
 * rows from the IPv4 and IPv6 socket tables. Every answer is a snapshot that may be outdated once
 * it is returned.
 */
#include "procfs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {

std::string procCwd(pid_t pid) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    return ec ? std::string() : p.string();
}

// Skips "." and "..". For the calling process itself the count includes the descriptor opendir
// holds during the scan.
int fdCount(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

std::string procText(long pid, const char* name) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char chunk[4096];
    for (;;) {
        // Read to the end in chunks, because /proc files report no useful size in advance. An
        // error midway keeps the text read so far.
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, (size_t)n);
    }
    close(fd);
    return text;
}

std::optional<ProcInfo> procInfo(pid_t pid) {
    std::string stat = procText(pid, "stat");
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a) b) S 1 42 40" the rest is " S 1 42 40": state S, parent 1, group 42, session 40.
    std::istringstream rest(stat.substr(close + 1));
    ProcInfo info{pid, 0, 0, 0, 0};
    long ppid, pgrp, session;
    if (!(rest >> info.state >> ppid >> pgrp >> session)) return std::nullopt;
    info.ppid = (pid_t)ppid;
    info.pgrp = (pid_t)pgrp;
    info.session = (pid_t)session;
    return info;
}

std::vector<ProcInfo> scanProcesses() {
    std::vector<ProcInfo> all;
    DIR* d = opendir("/proc");
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // "self" stops strtol at its first letter and is passed over; "1234" is read to its end
        // and kept.
        if (*end || pid <= 0) continue;
        // A process that ended after readdir named it gives nullopt and is left out.
        if (auto info = procInfo((pid_t)pid)) all.push_back(*info);
    }
    closedir(d);
    return all;
}

std::vector<pid_t> processesWithArgument(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& info : scanProcesses()) {
        if (info.state == 'Z' || info.state == 'X') continue;
        // The arguments are separated by NUL bytes, so "a b" matches one argument holding the
        // blank, not the two arguments "a" and "b".
        if (procText(info.pid, "cmdline").find(text) != std::string::npos) found.push_back(info.pid);
    }
    return found;
}

// The key is matched as a prefix and needs its colon. With "VmRSS:", the line "VmRSS:   1234 kB"
// gives 1234, as atol skips the blanks and stops at the unit.
long procStatusField(pid_t pid, const char* key) {
    std::istringstream lines(procText(pid, "status"));
    std::string line;
    size_t n = strlen(key);
    while (std::getline(lines, line))
        if (line.compare(0, n, key) == 0) return atol(line.c_str() + n);
    return -1;
}

unsigned long long procStartTime(pid_t pid) {
    std::string stat = procText(pid, "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields from the state (3) on; the start time is field 22.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return strtoull(field.c_str(), nullptr, 10);
    return 0;
}

std::vector<std::pair<int, CpuTicks>> cpuTicks() {
    std::vector<std::pair<int, CpuTicks>> out;
    std::ifstream f("/proc/stat");
    std::string line;
    while (std::getline(f, line)) {
        int cpu;
        CpuTicks t{};
        if (sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &t.user, &t.nice,
                   &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal) == 9)
            out.push_back({cpu, t});
    }
    return out;
}

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string one, five;
    f >> one >> five;
    return one + " " + five;
}

bool pidAlive(pid_t pid) {
    auto info = procInfo(pid);
    // A zombie keeps its stat entry until its parent reaps it, so finding the entry is not enough.
    return info && info->state != 'Z' && info->state != 'X';
}
// ---- TCP listeners ------------------------------------------------------------------

namespace {
// Local addresses in LISTEN state on `port`, from one /proc/net table.
void listenersFrom(const char* table, int port, bool v6, std::vector<std::string>* out) {
    // A table that cannot be opened adds no addresses.
    std::ifstream f(table);
    std::string line;
    std::getline(f, line); // header
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st;
        if (!(ls >> sl >> local >> remote >> st)) continue;
        if (st != "0A") continue;
        size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port is in hex: in "0100007F:1F90", 1F90 is 8080, and on a little-endian machine the
        // address is 127.0.0.1.
        if ((int)strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        std::string hex = local.substr(0, colon);
        if (!v6) {
            uint32_t v = (uint32_t)strtoul(hex.c_str(), nullptr, 16);
            in_addr a;
            a.s_addr = v; // the table shows the address as the kernel stores it
            // inet_ntoa returns a static buffer that its next call overwrites; push_back copies it
            // into a string at once.
            out->push_back(inet_ntoa(a));
        } else {
            out->push_back("[" + hex + "]");
        }
    }
}
} // namespace

// IPv4 addresses come first. Each listening socket adds its row, so sockets sharing an address and
// port repeat it.
std::vector<std::string> listeningAddresses(int port) {
    std::vector<std::string> out;
    listenersFrom("/proc/net/tcp", port, false, &out);
    listenersFrom("/proc/net/tcp6", port, true, &out);
    return out;
}

bool isListening(int port) { return !listeningAddresses(port).empty(); }
} // namespace e2e
