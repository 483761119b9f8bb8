// The C runtime's descriptor calls with its text mode on reads.
#include "platform/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned char ctrlZ = 26;
constexpr unsigned char cr = 13;
constexpr unsigned char lf = 10;

// Fails a runtime call: errno and the last error both say e.
int crtFail(int e) {
    errno = e;
    layer::setLastErrorFromErrno(e);
    return -1;
}

// The failpoint has set the last error; the runtime reports it as errno too.
int failAtFailpoint() {
    errno = (int)GetLastError();
    return -1;
}

// A read that failed; a number that is not open keeps no state.
int readFailure(int fd, int e) {
    if (e == EBADF) layer::forgetDescriptor(fd);
    return crtFail(e);
}

ssize_t readRetrying(int fd, void* buffer, size_t count) {
    ssize_t n;
    do {
        n = read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

errno_t _wsopen_s(int* pfh, const WCHAR* filename, int oflag, int shflag, int pmode) {
    if (!pfh) return EINVAL;
    *pfh = -1;
    if (layer::failpoint("_wsopen_s")) return (errno_t)GetLastError();
    if (!filename || (shflag != _SH_DENYRW && shflag != _SH_DENYWR && shflag != _SH_DENYRD &&
                      shflag != _SH_DENYNO)) {
        errno = EINVAL;
        return EINVAL;
    }
    // Sharing modes are not enforced, as with CreateFileW, and a FIFO does not
    // make the open wait for its other end.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (oflag & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_RDONLY: flags |= O_RDONLY; break;
    case _O_WRONLY: flags |= O_WRONLY; break;
    case _O_RDWR: flags |= O_RDWR; break;
    default: errno = EINVAL; return EINVAL;
    }
    if (oflag & _O_APPEND) flags |= O_APPEND;
    if (oflag & _O_CREAT) flags |= O_CREAT;
    if (oflag & _O_TRUNC) flags |= O_TRUNC;
    if (oflag & _O_EXCL) flags |= O_EXCL;
    // Without _S_IWRITE the runtime creates a read-only file.
    mode_t mode = (pmode & _S_IWRITE) ? 0666 : 0444;
    layer::PathAt at;
    // The resolver sets errno beside the last error for the runtime's sake.
    if (!layer::locatePath(layer::osPath(filename), at)) return errno;
    layer::OpenedLast opened = layer::openLast(at, flags, mode, false);
    if (opened.refused) return opened.err;
    if (opened.fd < 0) {
        layer::setLastErrorFromErrno(opened.err);
        return opened.err;
    }
    int fd = layer::fileDescriptorOf(opened.fd, false);
    if (fd < 0) {
        int err = errno;
        layer::setLastErrorFromErrno(err);
        return err;
    }
    layer::Descriptor row;
    row.kind = layer::Kind::File;
    row.crt = std::make_shared<layer::CrtState>();
    row.crt->binary = (oflag & _O_BINARY) != 0;
    layer::addDescriptor(fd, std::move(row));
    *pfh = fd;
    return 0;
}

long _lseek(int fd, long offset, int origin) {
    if (layer::failpoint("_lseek")) return failAtFailpoint();
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) return crtFail(EINVAL);
    layer::Descriptor row;
    std::shared_ptr<layer::CrtState> file = layer::findDescriptor(fd, &row) ? row.crt : nullptr;
    std::unique_lock<std::mutex> hold;
    if (file) hold = std::unique_lock<std::mutex>(file->lock);
    off_t target = offset;
    // A byte peeked but not yet delivered is still ahead of the position.
    if (origin == SEEK_CUR && file && file->lookahead >= 0) target -= 1;
    off_t at = lseek(fd, target, origin);
    if (at < 0) {
        int err = errno;
        SetLastError(layer::seekError(err));
        errno = err;
        return -1;
    }
    if (file) {
        file->atCtrlZ = false;
        file->lookahead = -1;
    }
    return (long)at;
}

int _read(int fd, void* buffer, unsigned int count) {
    if (layer::failpoint("_read")) return failAtFailpoint();
    if (count > (unsigned)INT_MAX || (!buffer && count > 0)) return crtFail(EINVAL);
    if (fd < 0) return crtFail(EBADF);
    // A descriptor the runtime did not open reads in its default mode, text.
    std::shared_ptr<layer::CrtState> state = layer::crtStateOf(fd);
    std::lock_guard<std::mutex> hold(state->lock);
    layer::CrtState& file = *state;
    if (count == 0) return 0;
    unsigned char* out = (unsigned char*)buffer;
    if (file.binary) {
        ssize_t n = readRetrying(fd, out, count);
        return n < 0 ? readFailure(fd, errno) : (int)n;
    }
    if (file.atCtrlZ) return 0;

    // Text mode: read raw bytes, then turn CR LF into LF in place and stop at
    // Ctrl+Z.
    size_t raw = 0;
    if (file.lookahead >= 0) {
        out[raw++] = (unsigned char)file.lookahead;
        file.lookahead = -1;
    }
    if (raw < count) {
        ssize_t n = readRetrying(fd, out + raw, count - raw);
        if (n < 0 && raw == 0) return readFailure(fd, errno);
        if (n > 0) raw += (size_t)n;
    }
    size_t kept = 0;
    for (size_t i = 0; i < raw; ++i) {
        unsigned char c = out[i];
        if (c == ctrlZ) {
            file.atCtrlZ = true;
            // Leave the position on the Ctrl+Z where the file allows it.
            lseek(fd, -(off_t)(raw - i), SEEK_CUR);
            break;
        }
        if (c != cr) {
            out[kept++] = c;
            continue;
        }
        if (i + 1 < raw) {
            if (out[i + 1] == lf) {
                out[kept++] = lf;
                ++i;
            } else {
                out[kept++] = cr;
            }
            continue;
        }
        // A CR at the end of what was read: the next byte decides.
        unsigned char next;
        ssize_t n = readRetrying(fd, &next, 1);
        if (n == 1 && next == lf) {
            out[kept++] = lf;
        } else {
            out[kept++] = cr;
            if (n == 1 && lseek(fd, -1, SEEK_CUR) < 0) file.lookahead = next;
        }
    }
    return (int)kept;
}

int _close(int fd) {
    if (!layer::closeDescriptor(fd)) return crtFail(errno);
    return 0;
}
