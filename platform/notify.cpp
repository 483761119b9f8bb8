// NotifyServiceManager: systemd's notify protocol. systemd names a datagram
// socket in NOTIFY_SOCKET (a path, or '@' and an abstract name) and reads
// KEY=VALUE lines from it; the sender is known to it by the credentials the
// kernel attaches, so nothing else identifies us. A socket of our own is
// made for each message and closed at once: messages are few, and no
// descriptor is left for an instance to inherit or for the handle table to
// know of.
#include "platform/layer.h"
#include "platform/posix_sockets.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

// How long a send may wait for room in the manager's queue: the supervisor
// is single-threaded and must not hang on a manager that stopped reading.
constexpr int sendTimeoutMillis = 1000;

bool hasLine(const std::string& text, const char* line) {
    size_t length = strlen(line);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end - at == length && text.compare(at, length, line) == 0) return true;
        at = end + 1;
    }
    return false;
}

bool hasKey(const std::string& text, const char* key) {
    size_t length = strlen(key);
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, length, key) == 0) return true;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// The manager matches a reload to the moment it asked for one on its own
// clock, CLOCK_MONOTONIC; the system's code has no name for that clock.
void addReloadTime(std::string& message) {
    if (!hasLine(message, "RELOADING=1") || hasKey(message, "MONOTONIC_USEC=")) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long micros =
        (unsigned long long)now.tv_sec * 1000000ull + (unsigned long long)now.tv_nsec / 1000;
    if (!message.empty() && message.back() != '\n') message += '\n';
    message += "MONOTONIC_USEC=" + std::to_string(micros);
}

} // namespace

BOOL NotifyServiceManager(LPCSTR lpState) {
    const char* socketName = getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || socketName[0] == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (lpState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = socketName;
    if ((name[0] != '/' && name[0] != '@') || name.size() < 2) {
        SetLastError(ERROR_BAD_PATHNAME);
        return FALSE;
    }
    // An abstract name is its bytes after a 0 in place of the '@'; a path
    // goes with its terminator.
    unsigned length = (unsigned)name.size();
    if (name[0] == '@') name[0] = 0;
    else length += 1;
    std::string message = lpState;
    addReloadTime(message);
    if (px::sendUnixDatagram(name.data(), length, message.data(), (unsigned)message.size(),
                             sendTimeoutMillis) != 0) {
        SetLastError(layer::notifyError(errno));
        return FALSE;
    }
    return TRUE;
}
