// The environment of the process, which children started without a block of
// their own inherit.
#include "platform/layer.h"

#include <errno.h>
#include <stdlib.h>

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    if (!lpName || !*lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = layer::toAcp(lpName);
    int r = lpValue ? setenv(name.c_str(), layer::toAcp(lpValue).c_str(), 1)
                    : unsetenv(name.c_str());
    if (r != 0) {
        layer::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    // Windows reads TMP, then TEMP; the POSIX name for the same is TMPDIR.
    const char* dir = getenv("TMPDIR");
    std::string path = dir && *dir ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    std::u16string wide = layer::fromAcp(path.data(), path.size());
    // The contract: the length written without the terminator, or, when the
    // buffer is too small, the size needed with it.
    if (!lpBuffer || wide.size() + 1 > nBufferLength) return (DWORD)wide.size() + 1;
    for (size_t i = 0; i < wide.size(); ++i) lpBuffer[i] = wide[i];
    lpBuffer[wide.size()] = 0;
    return (DWORD)wide.size();
}
