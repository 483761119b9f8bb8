// vek's own files below the home directory (the exit log, the pid file, the
// instance output files and the configuration files) are opened here.
#include "core/fatal.h"

HANDLE openOwnFile(const WCHAR* path, DWORD access, DWORD share, DWORD disposition)
{
    // A link or junction in the last component is opened itself, never
    // followed, and then refused: on Windows that is the whole guard against
    // a link someone else planted (the layer elsewhere decides by the link's
    // owner, and never hands out a link).
    HANDLE file = CreateFileW(path, access, share, NULL, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) return file;
    DWORD openError = GetLastError(); // 183 tells CREATE_ALWAYS met a file
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(openError);
    return file;
}
