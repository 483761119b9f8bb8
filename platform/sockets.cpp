// Windows Sockets over POSIX sockets: a SOCKET holds the descriptor number.
#include "platform/layer.h"
#include "platform/posix_sockets.h"

#include <atomic>
#include <climits>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

// WSAStartup calls not yet matched by WSACleanup.
std::atomic<int> startupCount{0};

constexpr WORD grantedHighVersion = MAKEWORD(2, 2);

// The provider name this layer puts into the hand-off record.
const char16_t providerName[] = u"vek layer TCP/IP over POSIX";

// Fails a socket call with a Windows Sockets error.
int wsaFail(int wsaError) {
    WSASetLastError(wsaError);
    return SOCKET_ERROR;
}

int wsaFailFromErrno(int e) { return wsaFail(layer::wsaErrorFromErrno(e)); }

bool started() {
    if (startupCount.load() > 0) return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

// The descriptor behind s when s names an open socket. Windows answers
// WSAENOTSOCK for any value that is no socket, a closed descriptor included.
bool socketFd(SOCKET s, int* fd, int* domain = nullptr, int* type = nullptr,
              int* protocol = nullptr) {
    if (s > (SOCKET)INT_MAX) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    int d = AF_INET, t = SOCK_STREAM, p = IPPROTO_TCP;
    // The layer's own sockets are all of one kind; any other descriptor (one
    // inherited, or a socket's number reused for something else behind the
    // layer's back) is asked.
    layer::Descriptor row;
    bool known = layer::findDescriptor((int)s, &row);
    if (known && row.kind != layer::Kind::Socket) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    if (!known && px::socketKind((int)s, &d, &t, &p) != 0) {
        WSASetLastError(layer::socketLookupError(errno));
        return false;
    }
    *fd = (int)s;
    if (domain) *domain = d;
    if (type) *type = t;
    if (protocol) *protocol = p;
    return true;
}

// A milliseconds count for poll from a Windows timeval; NULL waits for ever.
int pollTimeout(const struct timeval* timeout) {
    if (!timeout) return -1;
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return 0;
    long long ms = (long long)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// One part of an inet_addr text: decimal, octal after a leading 0, hex after 0x.
// Returns false on a part with no digits, a bad digit or more than 32 bits.
bool parseAddressPart(const char*& p, uint32_t* value) {
    unsigned base = 10;
    if (*p == '0') {
        base = 8;
        ++p;
        if (*p == 'x' || *p == 'X') {
            base = 16;
            ++p;
            if (!isxdigit((unsigned char)*p)) return false;
        } else if (*p < '0' || *p > '9') {
            *value = 0;
            return true;
        }
    } else if (*p < '0' || *p > '9') {
        return false;
    }
    unsigned long long v = 0;
    for (;; ++p) {
        unsigned digit;
        char c = *p;
        if (c >= '0' && c <= '9') digit = (unsigned)(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = (unsigned)(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = (unsigned)(c - 'A' + 10);
        else break;
        if (digit >= base) return false;
        v = v * base + digit;
        if (v > 0xffffffffull) return false;
    }
    *value = (uint32_t)v;
    return true;
}

// Whether a process can still receive a socket. A child of the layer answers
// from its pidfd (an ended child that nobody has reaped yet counts as gone, as
// on Windows); this process is alive; any other pid is asked once.
bool processRunning(DWORD pid) {
    if (pid == 0 || pid > (DWORD)INT_MAX) return false;
    bool tracked = false;
    bool ended = layer::trackedProcessEnded(pid, &tracked);
    if (tracked) return !ended;
    if (pid == (DWORD)getpid()) return true;
    return !(kill((pid_t)pid, 0) != 0 && errno == ESRCH);
}

} // namespace

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    if (layer::failpoint("WSAStartup")) return (int)GetLastError();
    BYTE major = LOBYTE(wVersionRequested);
    BYTE minor = HIBYTE(wVersionRequested);
    // Below 1.0 nothing is offered; above 2.2 the caller gets 2.2; between,
    // what was asked, within the versions that exist (1.0, 1.1, 2.0-2.2).
    if (major == 0) return WSAVERNOTSUPPORTED;
    if (!lpWSAData) return WSAEFAULT;
    WORD granted;
    if (major > 2 || (major == 2 && minor >= 2)) granted = grantedHighVersion;
    else if (major == 2) granted = wVersionRequested;
    else granted = minor >= 1 ? MAKEWORD(1, 1) : MAKEWORD(1, 0);
    memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = granted;
    lpWSAData->wHighVersion = grantedHighVersion;
    snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "%s",
             "vek Windows Sockets layer");
    snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "%s", "Running");
    startupCount.fetch_add(1);
    return 0;
}

int WSACleanup(void) {
    int count = startupCount.load();
    while (count > 0 && !startupCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) return wsaFail(WSANOTINITIALISED);
    return 0;
}

int WSAGetLastError(void) { return (int)GetLastError(); }

void WSASetLastError(int iError) { SetLastError((DWORD)iError); }

namespace {

// socket() and WSASocketW without a record. A socket that must not be
// inherited is close-on-exec from its creation, so a child started by another
// thread in between cannot take it.
SOCKET createSocket(int af, int type, int protocol, bool inheritable) {
    if (layer::failpoint("socket")) return INVALID_SOCKET;
    if (!started()) return INVALID_SOCKET;
    if (af != AF_INET) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM) {
        WSASetLastError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != IPPROTO_TCP) {
        WSASetLastError(WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    int fd = px::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, !inheritable);
    if (fd >= 0) fd = layer::liftAboveStdio(fd, inheritable);
    if (fd < 0) {
        wsaFailFromErrno(errno);
        return INVALID_SOCKET;
    }
    layer::addDescriptor(fd, layer::rowOf(layer::Kind::Socket));
    return (SOCKET)fd;
}

} // namespace

// Windows sockets are inheritable: no close-on-exec.
SOCKET socket(int af, int type, int protocol) { return createSocket(af, type, protocol, true); }

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
    if (layer::failpoint("bind")) return SOCKET_ERROR;
    if (!started()) return SOCKET_ERROR;
    int fd, type;
    if (!socketFd(s, &fd, nullptr, &type)) return SOCKET_ERROR;
    if (!name || namelen < (int)sizeof(struct sockaddr_in)) return wsaFail(WSAEFAULT);
    // Windows lets a port be bound again while old connections sit in
    // TIME_WAIT; on Linux that takes SO_REUSEADDR, which still refuses a port
    // that a live socket holds.
    if (type == SOCK_STREAM && px::setReuseAddress(fd) != 0) return wsaFailFromErrno(errno);
    if (px::bind(fd, name, sizeof(struct sockaddr_in)) != 0) return wsaFailFromErrno(errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (layer::failpoint("listen")) return SOCKET_ERROR;
    if (!started()) return SOCKET_ERROR;
    int fd;
    if (!socketFd(s, &fd)) return SOCKET_ERROR;
    // Linux would bind an unbound socket to a random port here; Windows
    // refuses with WSAEINVAL.
    uint32_t address;
    uint16_t port;
    if (px::localAddress(fd, &address, &port) != 0) return wsaFailFromErrno(errno);
    if (port == 0) return wsaFail(WSAEINVAL);
    if (px::listen(fd, backlog) != 0) return wsaFailFromErrno(errno);
    return 0;
}

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout) {
    (void)nfds; // ignored, as on Windows
    if (layer::failpoint("select")) return SOCKET_ERROR;
    if (!started()) return SOCKET_ERROR;
    fd_set* sets[3] = {readfds, writefds, exceptfds};
    const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
    std::vector<struct pollfd> polls;
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k]) continue;
        if (sets[k]->fd_count > FD_SETSIZE) return wsaFail(WSAEINVAL);
        for (u_int i = 0; i < sets[k]->fd_count; ++i) {
            int fd;
            if (!socketFd(sets[k]->fd_array[i], &fd)) return SOCKET_ERROR;
            any = true;
            bool merged = false;
            for (auto& p : polls)
                if (p.fd == fd) {
                    p.events |= wanted[k];
                    merged = true;
                }
            if (!merged) polls.push_back({fd, wanted[k], 0});
        }
    }
    if (!any) return wsaFail(WSAEINVAL);

    // The layer's select is alertable: a queued APC (a stop request's wake-up)
    // ends it at once, as if the time-out had passed.
    size_t sockets = polls.size();
    int wakeFd = layer::apcWakeFd();
    if (wakeFd >= 0) polls.push_back({wakeFd, POLLIN, 0});
    // An adopted process that ended is reaped meanwhile; it ends no select.
    int childFd = layer::childWakeFd();
    if (childFd >= 0) polls.push_back({childFd, POLLIN, 0});
    int waitMs = pollTimeout(timeout);
    long long deadline = waitMs < 0 ? 0 : layer::nowMillis() + waitMs;
    int ready;
    for (;;) {
        if (waitMs != 0) layer::settleChildren();
        ready = poll(polls.data(), polls.size(), waitMs);
        if (ready < 0 && errno != EINTR) return wsaFailFromErrno(errno);
        if (ready > 0 && wakeFd >= 0 && (polls[sockets].revents & POLLIN) && layer::runQueuedApcs()) {
            for (fd_set* set : sets)
                if (set) set->fd_count = 0;
            return 0;
        }
        bool onlyReaped = false;
        if (ready > 0 && childFd >= 0 && (polls.back().revents & POLLIN)) {
            layer::reapWoken();
            polls.back().revents = 0;
            onlyReaped = --ready == 0;
        }
        if (ready >= 0 && !onlyReaped) break;
        if (waitMs >= 0) {
            long long left = deadline - layer::nowMillis();
            waitMs = left > 0 ? (int)left : 0;
        }
    }

    // Keep in each set only its ready sockets, in their order. A closed or
    // failed connection reads as readable, as Windows reports it.
    int total = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k]) continue;
        u_int kept = 0;
        for (u_int i = 0; i < sets[k]->fd_count; ++i) {
            SOCKET s = sets[k]->fd_array[i];
            short revents = 0;
            for (auto& p : polls)
                if (p.fd == (int)s) revents = p.revents;
            bool isReady;
            if (k == 0) isReady = revents & (POLLIN | POLLHUP | POLLERR);
            else if (k == 1) isReady = revents & (POLLOUT | POLLHUP);
            else isReady = revents & (POLLPRI | POLLERR);
            if (isReady) sets[k]->fd_array[kept++] = s;
        }
        sets[k]->fd_count = kept;
        total += (int)kept;
    }
    return total;
}

int vekFdIsSet(SOCKET fd, fd_set* set) {
    if (!set) return 0;
    u_int count = set->fd_count > FD_SETSIZE ? FD_SETSIZE : set->fd_count;
    for (u_int i = 0; i < count; ++i)
        if (set->fd_array[i] == fd) return 1;
    return 0;
}

// The classic forms a.b.c.d, a.b.c (c 16 bits), a.b (b 24 bits) and a (32
// bits), each part decimal, octal or hex. Windows ends the text at a blank:
// " " reads as 0 (INADDR_ANY) and "1.2.3.4 x" as 1.2.3.4. A blank before an
// address is refused rather than read as "every address".
unsigned long inet_addr(const char* cp) {
    if (!cp || *cp == '\0') return INADDR_NONE;
    uint32_t parts[4];
    int count = 0;
    const char* p = cp;
    if (*p == ' ') {
        while (*p == ' ') ++p;
        return *p == '\0' ? 0 : INADDR_NONE;
    }
    for (;;) {
        if (count == 4) return INADDR_NONE;
        if (!parseAddressPart(p, &parts[count])) return INADDR_NONE;
        ++count;
        if (*p == '.') {
            ++p;
            continue;
        }
        if (*p == '\0' || *p == ' ') break;
        return INADDR_NONE;
    }
    for (int i = 0; i < count - 1; ++i)
        if (parts[i] > 0xff) return INADDR_NONE;
    static const uint32_t lastMax[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    uint32_t last = parts[count - 1];
    if (last > lastMax[count - 1]) return INADDR_NONE;
    uint32_t host = last;
    for (int i = 0; i < count - 1; ++i) host |= parts[i] << (24 - 8 * i);
    return htonl(host);
}

u_short htons(u_short hostshort) { return __builtin_bswap16(hostshort); }

u_long htonl(u_long hostlong) { return __builtin_bswap32((uint32_t)hostlong); }

u_short ntohs(u_short netshort) { return __builtin_bswap16(netshort); }

int closesocket(SOCKET s) {
    if (layer::failpoint("closesocket")) return SOCKET_ERROR;
    if (!started()) return SOCKET_ERROR;
    int fd;
    if (!socketFd(s, &fd)) return SOCKET_ERROR;
    if (!layer::closeDescriptor(fd)) return wsaFailFromErrno(errno);
    return 0;
}

int WSADuplicateSocketW(SOCKET s, DWORD dwProcessId, LPWSAPROTOCOL_INFOW lpProtocolInfo) {
    if (layer::failpoint("WSADuplicateSocketW")) return SOCKET_ERROR;
    if (!started()) return SOCKET_ERROR;
    if (!lpProtocolInfo) return wsaFail(WSAEFAULT);
    int fd, domain, type, protocol;
    if (!socketFd(s, &fd, &domain, &type, &protocol)) return SOCKET_ERROR;
    // The target gets the descriptor by inheritance, at the same number, so
    // all that can be checked here is that the target exists.
    if (!processRunning(dwProcessId)) return wsaFail(WSAEINVAL);
    memset(lpProtocolInfo, 0, sizeof *lpProtocolInfo);
    lpProtocolInfo->iVersion = 2;
    lpProtocolInfo->iAddressFamily = domain;
    lpProtocolInfo->iMaxSockAddr = (int)sizeof(struct sockaddr_in);
    lpProtocolInfo->iMinSockAddr = (int)sizeof(struct sockaddr_in);
    lpProtocolInfo->iSocketType = type;
    lpProtocolInfo->iProtocol = protocol;
    lpProtocolInfo->iProtocolMaxOffset = 0;
    lpProtocolInfo->dwProviderReserved = (DWORD)fd;
    static_assert(sizeof providerName / sizeof providerName[0] <= WSAPROTOCOL_LEN + 1,
                  "provider name fits the record");
    memcpy(lpProtocolInfo->szProtocol, providerName, sizeof providerName);
    return 0;
}

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g,
                  DWORD dwFlags) {
    (void)g;
    if (layer::failpoint("WSASocketW")) return INVALID_SOCKET;
    if (!started()) return INVALID_SOCKET;
    bool inheritable = !(dwFlags & WSA_FLAG_NO_HANDLE_INHERIT);
    if (!lpProtocolInfo) {
        if (af == FROM_PROTOCOL_INFO || type == FROM_PROTOCOL_INFO ||
            protocol == FROM_PROTOCOL_INFO) {
            WSASetLastError(WSAEINVAL);
            return INVALID_SOCKET;
        }
        return createSocket(af, type, protocol, inheritable);
    }
    // Adopting a record: the descriptor it names must be a socket of the
    // recorded kind, and any kind the caller names must agree with it.
    const WSAPROTOCOL_INFOW& info = *lpProtocolInfo;
    if ((af != FROM_PROTOCOL_INFO && af != info.iAddressFamily) ||
        (type != FROM_PROTOCOL_INFO && type != info.iSocketType) ||
        (protocol != FROM_PROTOCOL_INFO && protocol != info.iProtocol) ||
        info.dwProviderReserved > (DWORD)INT_MAX) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    int fd, domain, kind, proto;
    if (!socketFd((SOCKET)info.dwProviderReserved, &fd, &domain, &kind, &proto))
        return INVALID_SOCKET;
    if (domain != info.iAddressFamily || kind != info.iSocketType || proto != info.iProtocol) {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    int copy = layer::dupAbove(fd, inheritable);
    if (copy < 0) {
        wsaFailFromErrno(errno);
        return INVALID_SOCKET;
    }
    layer::addDescriptor(copy, layer::rowOf(layer::Kind::Socket));
    return (SOCKET)copy;
}
