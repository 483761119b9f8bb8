// Resolving paths below the home directory without following links that
// someone else planted.
//
// vek often runs as root (to bind ports below 1024) over a home tree that the
// application's own user can write. A link in that tree must not let that
// user make vek create, truncate, write or delete files elsewhere. So every
// path the file calls are given below the home directory (the directory
// SetCurrentDirectoryW last entered) is resolved here, one component at a
// time, each relative to the directory already opened and with O_NOFOLLOW:
//
// - A link is followed only when it belongs to root or to the user the
//   process runs as (the rule of Linux's protected_symlinks, applied
//   everywhere). Any other link makes the call fail with
//   ERROR_ACCESS_DENIED (5), as a file the caller may not touch would.
//   Links an administrator made (logs -> /var/log/app) keep working.
// - A followed link's target is resolved afresh: below the home directory by
//   the same rule, elsewhere as usual. At most 40 links are followed in one
//   call (then ERROR_CANT_RESOLVE_FILENAME, as for a loop).
// - The last component goes to the call's own *at function with O_NOFOLLOW
//   (every open through openLast, CreateFileW, _wsopen_s, FindFirstFileW and
//   homefiles::open alike); only when that meets a link does followLastLink
//   apply the rule. Calls
//   that act on a name itself (DeleteFileW, RemoveDirectoryW, CreateDirectoryW,
//   GetFileAttributesW) never follow a last link at all, whoever owns it.
// - While a listing (FindFirstFileW) of a directory is open, a name directly
//   in that directory is resolved relative to the directory the listing
//   reads, not by walking the path again, and no link there is followed,
//   whoever owns it. A tree walk (list, delete the entries, descend into the
//   directories it listed) therefore stays in the tree it started in even
//   when a directory is swapped for a link in the middle of it: the
//   deletions land in the directory that was listed, and descending into
//   what is now a link fails with 5. Removing a link is never following it,
//   so a link of any owner inside such a tree is removed itself.
// - The directories on the way are opened in one openat2 with
//   RESOLVE_NO_SYMLINKS, from the root (no link in the whole path) or else
//   from the home directory; only when that meets a link (or a file) is the
//   walk made component by component, so the rule above costs nothing where
//   no link lies.
// - ".." and "." are taken lexically, as Windows does with the paths it is
//   given. Relative paths, the home directory itself and everything outside
//   it resolve as usual.
//
// Left open by design: the home directory's own path (above it) is trusted,
// and a link that root owns is followed wherever it is found, so a
// root-owned link that the tree's user moves to another name (rename needs
// only write access to the directories) is followed there too; the start
// of a tree walk, before its first listing, can be met by such a link.
#include "platform/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace {

constexpr int maxLinksFollowed = 40;

std::mutex homeLock;
std::string homePath; // lexical form; empty while no directory was entered

// The components of an absolute path, "." and empty ones dropped, ".." taking
// away the one before it.
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
    return path.empty() ? "/" : path;
}

// Sets both errors, errno for the C runtime's calls.
void fail(int e, DWORD error) {
    errno = e;
    SetLastError(error);
}

// A directory on the way that cannot be opened: missing is "path not found".
void failOnTheWay(int e) { fail(e, e == ENOENT ? ERROR_PATH_NOT_FOUND : layer::win32ErrorFromErrno(e)); }

bool ownerMayBeFollowed(uid_t owner) { return owner == 0 || owner == geteuid(); }

enum class LinkRead { Target, NotALink, Failed };

// Reads the link `name` of `dir` if the rule lets it be followed; Failed sets
// the last error. The link is opened once and read through that descriptor,
// so the owner checked is the owner of the link read.
LinkRead readFollowableLink(int dir, const std::string& name, bool inListing, std::string* target) {
    int link = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) {
        failOnTheWay(errno);
        return LinkRead::Failed;
    }
    struct stat st;
    if (fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
        close(link);
        return LinkRead::NotALink;
    }
    if (inListing || !ownerMayBeFollowed(st.st_uid)) {
        close(link);
        fail(EACCES, ERROR_ACCESS_DENIED);
        return LinkRead::Failed;
    }
    char buffer[PATH_MAX];
    ssize_t length = readlinkat(link, "", buffer, sizeof buffer);
    int err = errno;
    close(link);
    if (length < 0 || length >= (ssize_t)sizeof buffer) {
        if (length < 0) fail(err, layer::win32ErrorFromErrno(err));
        else fail(ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE);
        return LinkRead::Failed;
    }
    target->assign(buffer, (size_t)length);
    return LinkRead::Target;
}

// The directory `path` below `dir` opened with no link followed on the way,
// in one call; -1 with errno set (ELOOP for a link, ENOSYS without openat2).
int openWithoutLinks(int dir, const std::string& path) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return (int)syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
}

// Where a link's target lies when the link sits in the directory `dirPath`.
std::string targetPath(const std::string& dirPath, const std::string& target) {
    return !target.empty() && target[0] == '/' ? target : dirPath + "/" + target;
}

// One open of the last component. With reportExisting an O_CREAT open without
// O_EXCL creates exclusively first and opens what is there when that finds a
// file, which tells the two apart; bounded, as the file would have to vanish
// and reappear every time.
int openLastOnce(const layer::PathAt& at, int flags, mode_t mode, bool reportExisting, bool* existed) {
    const char* name = at.name.c_str();
    flags |= layer::noFollow(at);
    if (!reportExisting || !(flags & O_CREAT) || (flags & O_EXCL)) return openat(at.dir, name, flags, mode);
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fd = openat(at.dir, name, (flags & ~O_TRUNC) | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) break;
        fd = openat(at.dir, name, flags & ~O_CREAT, mode);
        if (fd >= 0) *existed = true;
        if (fd >= 0 || errno != ENOENT) break;
    }
    return fd;
}

} // namespace

namespace layer {

void PathAt::reset() {
    if (dir >= 0 && !borrowed) close(dir);
    borrowed = false;
    dir = AT_FDCWD;
    name.clear();
    dirPath.clear();
    guarded = false;
    inListing = false;
}

PathAt::~PathAt() {
    if (dir >= 0 && !borrowed) close(dir);
}

std::string lexicalPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    std::vector<std::string> parts = componentsOf(path);
    return joined(parts, parts.size());
}

void setHomeDirectory(const std::string& path) {
    std::vector<std::string> parts = componentsOf(path);
    std::lock_guard<std::mutex> hold(homeLock);
    homePath = joined(parts, parts.size());
}

bool locatePath(const std::string& osPath, PathAt& at) {
    std::string path = osPath;
    for (;;) {
        at.reset();
        std::string home;
        {
            std::lock_guard<std::mutex> hold(homeLock);
            home = homePath;
        }
        std::vector<std::string> parts = componentsOf(path);
        std::vector<std::string> homeParts = componentsOf(home);
        bool below = !home.empty() && !path.empty() && path[0] == '/' &&
                     parts.size() > homeParts.size() &&
                     std::equal(homeParts.begin(), homeParts.end(), parts.begin());
        if (!below) {
            at.name = path;
            return true;
        }
        at.guarded = true;
        at.name = parts.back();
        at.dirPath = joined(parts, parts.size() - 1);
        int listed = listingDirectoryFd(at.dirPath);
        if (listed >= 0) {
            at.dir = listed;
            at.inListing = true;
            return true;
        }
        // A path with no link anywhere, above the home directory or below it,
        // is opened in one call: the walk would open the same directories and
        // meet the same missing or forbidden one. A link or a file on the way
        // (or an older kernel) leaves it to the steps below, which decide as
        // always.
        if (parts.size() > homeParts.size() + 1) {
            int direct = openWithoutLinks(AT_FDCWD, at.dirPath);
            int err = errno;
            if (direct >= 0) {
                at.dir = direct;
                return true;
            }
            if (err == ENOENT || err == EACCES) {
                failOnTheWay(err);
                return false;
            }
        }
        int dir = open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            failOnTheWay(errno);
            return false;
        }
        // The same below the home directory alone, when the link lies above it.
        if (parts.size() > homeParts.size() + 2) {
            std::string between = parts[homeParts.size()];
            for (size_t i = homeParts.size() + 1; i + 1 < parts.size(); ++i) between += "/" + parts[i];
            int direct = openWithoutLinks(dir, between);
            int err = errno;
            if (direct >= 0 || err == ENOENT || err == EACCES) {
                close(dir);
                if (direct < 0) {
                    failOnTheWay(err);
                    return false;
                }
                at.dir = direct;
                return true;
            }
        }
        std::string redirected;
        for (size_t i = homeParts.size(); i + 1 < parts.size(); ++i) {
            int next = openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0) {
                close(dir);
                dir = next;
                continue;
            }
            int err = errno;
            LinkRead read = LinkRead::NotALink;
            std::string target;
            if (err == ENOTDIR || err == ELOOP) read = readFollowableLink(dir, parts[i], false, &target);
            close(dir);
            if (read == LinkRead::Failed) return false;
            if (read == LinkRead::NotALink) {
                // Missing, or a file where a directory should be.
                if (err == ENOTDIR || err == ELOOP) fail(err, ERROR_PATH_NOT_FOUND);
                else failOnTheWay(err);
                return false;
            }
            redirected = targetPath(joined(parts, i), target);
            for (size_t j = i + 1; j < parts.size(); ++j) redirected += "/" + parts[j];
            break;
        }
        if (redirected.empty()) {
            at.dir = dir;
            return true;
        }
        if (++at.linksFollowed > maxLinksFollowed) {
            at.reset();
            fail(ELOOP, ERROR_CANT_RESOLVE_FILENAME);
            return false;
        }
        path = redirected;
    }
}

bool locateKept(const std::string& osPath, KeptDirectory& kept, PathAt& at) {
    std::string home;
    {
        std::lock_guard<std::mutex> hold(homeLock);
        home = homePath;
    }
    std::vector<std::string> parts = componentsOf(osPath);
    std::string dirPath = parts.empty() ? std::string() : joined(parts, parts.size() - 1);
    if (kept.fd >= 0 && !osPath.empty() && osPath[0] == '/' && !parts.empty() && kept.home == home &&
        kept.path == dirPath) {
        // Whatever the path goes through, it still ends in the directory that
        // was located by the rule: the kept descriptor is that directory.
        struct stat now;
        if (stat(dirPath.c_str(), &now) == 0 && now.st_dev == kept.device && now.st_ino == kept.inode) {
            at.reset();
            at.dir = kept.fd;
            at.borrowed = true;
            at.guarded = true;
            at.name = parts.back();
            at.dirPath = dirPath;
            return true;
        }
    }
    if (!locatePath(osPath, at)) return false;
    if (!at.guarded || at.inListing || at.dir < 0) return true;
    // Kept, it must not sit on a standard descriptor.
    int fd = liftAboveStdio(at.dir, false);
    at.dir = fd;
    if (fd < 0) {
        int e = errno;
        at.dir = AT_FDCWD;
        fail(e, win32ErrorFromErrno(e));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return true; // used once, not kept
    if (kept.fd >= 0) close(kept.fd);
    kept.home = home;
    kept.path = dirPath;
    kept.fd = fd;
    kept.device = st.st_dev;
    kept.inode = st.st_ino;
    at.dir = fd;
    at.borrowed = true;
    return true;
}

LastLink followLastLink(PathAt& at) {
    if (!at.guarded) return LastLink::NotALink;
    std::string target;
    switch (readFollowableLink(at.dir, at.name, at.inListing, &target)) {
    case LinkRead::NotALink: return LastLink::NotALink;
    case LinkRead::Failed: return LastLink::Failed;
    case LinkRead::Target: break;
    }
    if (++at.linksFollowed > maxLinksFollowed) {
        fail(ELOOP, ERROR_CANT_RESOLVE_FILENAME);
        return LastLink::Failed;
    }
    return locatePath(targetPath(at.dirPath, target), at) ? LastLink::Followed : LastLink::Failed;
}

OpenedLast openLast(PathAt& at, int flags, mode_t mode, bool reportExisting) {
    OpenedLast opened;
    for (;;) {
        opened.fd = openLastOnce(at, flags, mode, reportExisting, &opened.existed);
        if (opened.fd >= 0) return opened;
        opened.err = errno;
        // O_NOFOLLOW meets a link as ELOOP, or as ENOTDIR where a directory is asked.
        if (opened.err != ELOOP && !(opened.err == ENOTDIR && (flags & O_DIRECTORY))) return opened;
        switch (followLastLink(at)) {
        case LastLink::Followed: continue;
        case LastLink::NotALink: errno = opened.err; return opened;
        case LastLink::Failed:
            opened.refused = true;
            opened.err = errno;
            return opened;
        }
    }
}

DWORD lastComponentError(const PathAt& at, int e) {
    // The directory was opened, so a missing name is a missing file.
    if (at.guarded) return e == ENOENT ? ERROR_FILE_NOT_FOUND : win32ErrorFromErrno(e);
    return pathErrorFromErrno(e, at.name);
}

} // namespace layer
