// service-control NAME CODE: sends a control code to a service, as
// "sc control NAME CODE" does on Windows; Wine's sc has no control command.
// Prints the error and exits 1 when the manager refused it.
#include <windows.h>
#include <winsvc.h>

#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: service-control NAME CODE\n");
        return 2;
    }
    DWORD code = (DWORD)wcstoul(argv[2], NULL, 10);
    SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) {
        fprintf(stderr, "OpenSCManager: error %lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE service = OpenServiceW(manager, argv[1], SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP |
                                                           SERVICE_INTERROGATE | SERVICE_QUERY_STATUS);
    if (service == NULL) {
        fprintf(stderr, "OpenService: error %lu\n", GetLastError());
        return 1;
    }
    SERVICE_STATUS status;
    if (!ControlService(service, code, &status)) {
        fprintf(stderr, "ControlService: error %lu\n", GetLastError());
        return 1;
    }
    printf("state %lu\n", status.dwCurrentState);
    return 0;
}
