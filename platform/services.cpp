// Windows services. Nothing here is a service control manager: a program on
// this layer is never started by one, so every call fails the way Windows
// fails it for a program started from a console (systemd runs vek instead,
// through vek@.service and NotifyServiceManager).
#include "platform/layer.h"

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    if (!lpServiceStartTable) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) {
    (void)lpServiceName;
    (void)lpHandlerProc;
    (void)lpContext;
    // Only a service main function that the dispatcher started may register.
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return NULL;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    (void)hServiceStatus;
    SetLastError(lpServiceStatus ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
}
