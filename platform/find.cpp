// Directory listings: FindFirstFileW, FindNextFileW and FindClose, and the
// entry description GetFileAttributesW shares.
//
// A search handle is the descriptor of the open directory stream, so it can
// never collide with another live handle. Its row in the descriptor table
// holds the stream and the lexical path listed (paths.cpp resolves names in a
// directory being listed through it); the stream remembers where the listing
// stands: "." and ".." come first, as on Windows, then the stream.
#include "platform/layer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// IO_REPARSE_TAG_SYMLINK, reported in dwReserved0 of a link's listing entry.
constexpr DWORD reparseTagSymlink = 0xA000000C;

struct Search {
    DIR* dir;
    int step; // 0: ".." is next; 1: entries of the stream
    std::mutex lock;
};

// The deleter of a listing's row: the stream goes, and its descriptor with it.
void closeSearch(Search* search) {
    closedir(search->dir);
    delete search;
}

std::shared_ptr<Search> searchOf(HANDLE h) {
    layer::Descriptor row;
    if (!layer::findDescriptor(layer::fdOf(h), &row) || row.kind != layer::Kind::Search) return nullptr;
    return std::static_pointer_cast<Search>(row.object);
}

} // namespace

// Fills `data` for the entry `name` of the directory `dir` (AT_FDCWD: `name`
// is a whole path) without following it; false, errno set, if it is gone.
bool layer::describeEntry(int dir, const char* name, WIN32_FIND_DATAW* data) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    memset(data, 0, sizeof *data);
    DWORD attributes = 0;
    uint64_t size = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        data->dwReserved0 = reparseTagSymlink;
        struct stat target;
        if (fstatat(dir, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        size = (uint64_t)st.st_size;
    }
    if (!(st.st_mode & S_IWUSR) && !S_ISLNK(st.st_mode)) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    data->dwFileAttributes = attributes;
    // Linux keeps no creation time in stat; the status change time stands in.
    data->ftCreationTime = layer::fileTimeOf(st.st_ctim);
    data->ftLastAccessTime = layer::fileTimeOf(st.st_atim);
    data->ftLastWriteTime = layer::fileTimeOf(st.st_mtim);
    data->nFileSizeHigh = (DWORD)(size >> 32);
    data->nFileSizeLow = (DWORD)size;
    // A Linux name has at most 255 bytes, so at most 255 units: it always fits
    // (a whole path, described for GetFileAttributesW, is cut; nobody reads it).
    const char* slash = strrchr(name, '/');
    if (slash && slash[1]) name = slash + 1;
    std::u16string wide = layer::fromAcp(name, strlen(name));
    size_t n = wide.size() < MAX_PATH - 1 ? wide.size() : MAX_PATH - 1;
    memcpy(data->cFileName, wide.data(), n * sizeof(WCHAR));
    return true;
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (layer::failpoint("FindFirstFileW")) return INVALID_HANDLE_VALUE;
    if (!lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string pattern = layer::osPath(lpFileName);
    // Only "every entry of a directory" is supported: dir\* (or dir/*).
    if (pattern.size() < 2 || pattern.compare(pattern.size() - 2, 2, "/*") != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir = pattern.substr(0, pattern.size() - 2);
    if (dir.empty()) dir = "/";
    layer::PathAt at;
    if (!layer::locatePath(dir, at)) return INVALID_HANDLE_VALUE;
    layer::OpenedLast opened = layer::openLast(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, false);
    if (opened.refused) return INVALID_HANDLE_VALUE;
    int fd = opened.fd;
    int err = opened.err;
    if (fd >= 0) {
        fd = layer::liftAboveStdio(fd, false);
        if (fd < 0) err = errno;
    }
    DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!stream) {
        if (fd >= 0) {
            err = errno;
            close(fd);
        }
        // A missing directory is a missing path, whatever its parent.
        SetLastError(layer::missingDirectoryError(err));
        return INVALID_HANDLE_VALUE;
    }
    if (!layer::describeEntry(fd, ".", lpFindFileData)) {
        int err = errno;
        closedir(stream);
        layer::setLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    layer::Descriptor row;
    row.kind = layer::Kind::Search;
    row.object = std::shared_ptr<Search>(new Search{stream, 0, {}}, closeSearch);
    row.objectClosesFd = true;
    row.listedPath = layer::lexicalPath(dir);
    layer::addDescriptor(fd, std::move(row));
    return layer::handleOf(fd);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    if (layer::failpoint("FindNextFileW")) return FALSE;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<Search> held = searchOf(hFindFile);
    if (!held) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // One reader of a stream at a time; the row's copy keeps it open meanwhile.
    std::lock_guard<std::mutex> hold(held->lock);
    Search& search = *held;
    if (search.step == 0) {
        search.step = 1;
        if (layer::describeEntry(dirfd(search.dir), "..", lpFindFileData)) return TRUE;
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(search.dir);
        if (!entry) {
            SetLastError(errno ? layer::win32ErrorFromErrno(errno) : ERROR_NO_MORE_FILES);
            return FALSE;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // An entry removed since the stream listed it is passed over.
        if (layer::describeEntry(dirfd(search.dir), entry->d_name, lpFindFileData)) return TRUE;
    }
}

BOOL FindClose(HANDLE hFindFile) {
    if (!searchOf(hFindFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    layer::closeDescriptor(layer::fdOf(hFindFile));
    return TRUE;
}
