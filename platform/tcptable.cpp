// GetExtendedTcpTable over /proc: the IPv4 endpoints /proc/net/tcp lists, each
// with the process that holds its socket.
//
// Linux keeps no owner with a socket, only descriptors that refer to it; the
// owner is found among the descriptors of every process this one may look into
// (/proc/<pid>/fd, whose links read "socket:[<inode>]"). Windows names the
// process that bound the socket; here, when several hold it (a parent and the
// children that inherited it), the one that started first is named, which is
// the one that made it whenever the others inherited it. A socket that only
// processes of other users hold has owner 0, as has a socket that nobody holds
// any more (TIME_WAIT), as on Windows.
//
// Only the owner-pid classes over IPv4 are provided, the ones the system uses;
// the basic and module classes and AF_INET6 fail with ERROR_NOT_SUPPORTED.
#include "platform/layer.h"

#include <algorithm>
#include <dirent.h>
#include <endian.h>
#include <errno.h>
#include <tuple>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

struct Endpoint {
    MIB_TCPROW_OWNER_PID row;
    unsigned long inode; // 0: no socket holds the endpoint any more
};

// Linux's TCP states, numbered as /proc/net/tcp prints them, in Windows' terms.
DWORD mibState(unsigned linuxState) {
    switch (linuxState) {
    case 1: return MIB_TCP_STATE_ESTAB;
    case 2: return MIB_TCP_STATE_SYN_SENT;
    case 3: return MIB_TCP_STATE_SYN_RCVD;
    case 4: return MIB_TCP_STATE_FIN_WAIT1;
    case 5: return MIB_TCP_STATE_FIN_WAIT2;
    case 6: return MIB_TCP_STATE_TIME_WAIT;
    case 7: return MIB_TCP_STATE_CLOSED;
    case 8: return MIB_TCP_STATE_CLOSE_WAIT;
    case 9: return MIB_TCP_STATE_LAST_ACK;
    case 10: return MIB_TCP_STATE_LISTEN;
    case 11: return MIB_TCP_STATE_CLOSING;
    case 12: return MIB_TCP_STATE_SYN_RCVD; // a request not yet a socket of its own
    default: return MIB_TCP_STATE_CLOSED;
    }
}

bool inClass(TCP_TABLE_CLASS tableClass, DWORD state) {
    switch (tableClass) {
    case TCP_TABLE_OWNER_PID_LISTENER: return state == MIB_TCP_STATE_LISTEN;
    case TCP_TABLE_OWNER_PID_CONNECTIONS: return state != MIB_TCP_STATE_LISTEN;
    default: return true;
    }
}

// A port as the row holds it: network byte order in the low 16 bits.
DWORD rowPort(unsigned port) { return (DWORD)htobe16((uint16_t)port); }

// The endpoints of the class. False with errno set when /proc/net/tcp cannot
// be read.
//
// Linux prints the listening sockets first, then everything else (the
// connections, and every TIME_WAIT, of which a busy host has tens of
// thousands): the listeners end at the first row in another state, and the
// listener class stops reading there. The file comes in several reads, and a
// socket that others open or close meanwhile can make the kernel show a row
// twice; a socket is kept once.
bool readEndpoints(TCP_TABLE_CLASS tableClass, std::vector<Endpoint>& endpoints) {
    FILE* table = fopen("/proc/net/tcp", "re");
    if (!table) return false;
    std::unordered_set<unsigned long> seen;
    char* line = nullptr;
    size_t capacity = 0;
    bool header = true;
    while (getline(&line, &capacity, table) >= 0) {
        if (header) { // the column names
            header = false;
            continue;
        }
        // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ...". The
        // kernel prints each address as this host reads its four bytes in
        // network order, so the number is the address as a row keeps it.
        unsigned localAddr, localPort, remoteAddr, remotePort, state;
        unsigned long inode;
        if (sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &localAddr,
                   &localPort, &remoteAddr, &remotePort, &state, &inode) != 6)
            continue;
        Endpoint endpoint;
        endpoint.row.dwState = mibState(state);
        if (tableClass == TCP_TABLE_OWNER_PID_LISTENER && endpoint.row.dwState != MIB_TCP_STATE_LISTEN)
            break;
        if (!inClass(tableClass, endpoint.row.dwState)) continue;
        if (inode != 0 && !seen.insert(inode).second) continue;
        endpoint.row.dwLocalAddr = localAddr;
        endpoint.row.dwLocalPort = rowPort(localPort);
        endpoint.row.dwRemoteAddr = remoteAddr;
        endpoint.row.dwRemotePort = rowPort(remotePort);
        endpoint.row.dwOwningPid = 0;
        endpoint.inode = inode;
        endpoints.push_back(endpoint);
    }
    int e = errno;
    bool failed = ferror(table);
    free(line);
    fclose(table);
    errno = e;
    return !failed;
}

// When a process started, in clock ticks since boot (field 22 of its stat);
// the largest value when that cannot be read, so that it loses every choice.
unsigned long long startTimeOf(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* stat = fopen(path.c_str(), "re");
    unsigned long long start = ~0ull;
    if (!stat) return start;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    text[n] = 0;
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const char* p = strrchr(text, ')');
    if (!p) return start;
    ++p;
    for (int field = 3; field < 22 && *p; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    if (*p) start = strtoull(p, nullptr, 10);
    return start;
}

// The inode of a socket from a descriptor link "socket:[<inode>]", or 0.
unsigned long socketInode(const char* link) {
    if (strncmp(link, "socket:[", 8) != 0) return 0;
    return strtoul(link + 8, nullptr, 10);
}

struct Holder {
    pid_t pid = 0;
    unsigned long long start = 0;
};

// Names the owner of each endpoint among the processes this one may look into.
void findOwners(std::vector<Endpoint>& endpoints) {
    std::unordered_map<unsigned long, Holder> holders;
    for (const auto& endpoint : endpoints)
        if (endpoint.inode != 0) holders[endpoint.inode];
    if (holders.empty()) return;
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (struct dirent* entry = readdir(proc)) {
        char* end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != 0 || pid <= 0) continue;
        std::string fdPath = std::string("/proc/") + entry->d_name + "/fd";
        // Another user's process, or one that has just ended: nothing to see.
        DIR* fds = opendir(fdPath.c_str());
        if (!fds) continue;
        unsigned long long start = 0;
        bool startRead = false;
        while (struct dirent* fd = readdir(fds)) {
            char link[64];
            ssize_t n = readlinkat(dirfd(fds), fd->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = 0;
            auto it = holders.find(socketInode(link));
            if (it == holders.end()) continue;
            if (!startRead) {
                start = startTimeOf((pid_t)pid);
                startRead = true;
            }
            Holder& holder = it->second;
            if (holder.pid == 0 || start < holder.start ||
                (start == holder.start && pid < holder.pid)) {
                holder.pid = (pid_t)pid;
                holder.start = start;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    for (auto& endpoint : endpoints)
        if (endpoint.inode != 0) endpoint.row.dwOwningPid = (DWORD)holders[endpoint.inode].pid;
}

// The order Windows documents: local address, local port, remote address,
// remote port, each compared as a number.
bool comesBefore(const Endpoint& a, const Endpoint& b) {
    auto key = [](const MIB_TCPROW_OWNER_PID& r) {
        return std::make_tuple(be32toh(r.dwLocalAddr), be16toh((uint16_t)r.dwLocalPort),
                               be32toh(r.dwRemoteAddr), be16toh((uint16_t)r.dwRemotePort));
    };
    return key(a.row) < key(b.row);
}

} // namespace

DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf,
                          TCP_TABLE_CLASS TableClass, ULONG Reserved) {
    if (layer::failpoint("GetExtendedTcpTable")) return GetLastError();
    if (!pdwSize || Reserved != 0 || (ulAf != AF_INET && ulAf != AF_INET6) ||
        (unsigned)TableClass > (unsigned)TCP_TABLE_OWNER_MODULE_ALL)
        return ERROR_INVALID_PARAMETER;
    if (ulAf != AF_INET || TableClass < TCP_TABLE_OWNER_PID_LISTENER ||
        TableClass > TCP_TABLE_OWNER_PID_ALL)
        return ERROR_NOT_SUPPORTED;
    std::vector<Endpoint> endpoints;
    if (!readEndpoints(TableClass, endpoints)) return layer::win32ErrorFromErrno(errno);
    // Never less than the record itself, so that a table of no rows still has
    // the room its declaration promises.
    size_t needed = std::max(sizeof(MIB_TCPTABLE_OWNER_PID),
                             offsetof(MIB_TCPTABLE_OWNER_PID, table) +
                                 endpoints.size() * sizeof(MIB_TCPROW_OWNER_PID));
    if (needed > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
    if (!pTcpTable || *pdwSize < needed) {
        *pdwSize = (DWORD)needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // Only a table that is filled needs its owners: the look through every
    // process is the costly part.
    findOwners(endpoints);
    if (bOrder) std::stable_sort(endpoints.begin(), endpoints.end(), comesBefore);
    auto table = static_cast<PMIB_TCPTABLE_OWNER_PID>(pTcpTable);
    table->dwNumEntries = (DWORD)endpoints.size();
    MIB_TCPROW_OWNER_PID* rows = table->table; // as many as the caller made room for
    for (size_t i = 0; i < endpoints.size(); ++i) rows[i] = endpoints[i].row;
    return NO_ERROR;
}
