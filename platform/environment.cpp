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
