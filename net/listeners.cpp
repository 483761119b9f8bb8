// Windows Sockets start-up, the listener table, and the listening sockets that
// the supervisor owns for its whole life and hands to every instance.
#include "net/net.h"

#include "config/config.h"
#include "core/fatal.h"
#include "strings/strings.h"

ListenerSlot* listenerTable = NULL;
fd_set masterListenSet;
fd_set workingListenSet;

// Environment variable that publishes each row's socket, by row index.
static const WCHAR* const origHandleNames[LISTENER_ROWS] = {
    TEXT("ORIG_HTTP_HANDLE"),
    TEXT("ORIG_SSL_HANDLE"),
};

#define HIGHEST_PORT 65535

void startNetworking(void)
{
    WSADATA wsaData;
    memset(&wsaData, 0, sizeof wsaData);
    int result = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (result != 0) {
        printOut(TEXT("Error starting up networking. Returned %d. Error: %d\n"), result,
                 (int)GetLastError());
        fatalExit(EXIT_NETWORK_START, MSG_WSASTARTUP_FAILED);
    }
    if (LOBYTE(wsaData.wVersion) != 2 || HIBYTE(wsaData.wVersion) != LOBYTE(wsaData.wVersion)) {
        WSACleanup();
        printOut(TEXT("Error starting up networking. Returned %d. Error: %d\n"), 0,
                 (int)GetLastError());
        fatalExit(EXIT_NETWORK_START, MSG_WSA_VERSION);
    }
}

void allocListenerTable(void)
{
    startNetworking();
    listenerTable = (ListenerSlot*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                             LISTENER_ROWS * sizeof(ListenerSlot));
    if (listenerTable == NULL) {
        printErr8("Error allocating memory for sockets. Error %d\n", (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_SOCKETS);
    }
    for (int row = 0; row < LISTENER_ROWS; ++row) {
        listenerTable[row].listenSocket = INVALID_SOCKET;
        listenerTable[row].port = -1;
    }
}

// Ends the process the way a refused bind does; the text is also the exit-log
// message, so monitoring sees one wording for every bind problem. A port
// refused before any socket was made has nothing to close.
[[noreturn]] static void bindFailure(int port, int rowIndex, SOCKET socket)
{
    char text[512];
    format8(text, sizeof text, FMT_BIND_FAILED, port);
    printOut8("%s", text);
    if (socket != INVALID_SOCKET) closesocket(socket);
    fatalExit(rowIndex == HTTP_ROW ? EXIT_BIND_HTTP : EXIT_BIND_HTTPS, text);
}

void openListeners(void)
{
    for (int row = 0; row < LISTENER_ROWS; ++row) {
        ListenerSlot* slot = &listenerTable[row];
        if (slot->port <= 0) continue;
        // Only the low 16 bits would reach the address: port 65616 would
        // quietly listen on 80.
        if (slot->port > HIGHEST_PORT) bindFailure(slot->port, row, INVALID_SOCKET);

        SOCKET created = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (created == INVALID_SOCKET) {
            printOut(TEXT("Could not create a socket. Error == %d!\n"), WSAGetLastError());
            fatalExit(EXIT_SOCKET_CREATE, MSG_SOCKET_CREATE);
        }
        duplicateSocketToSelf(created, slot);
        // The original stays open but is named nowhere: only the duplicate,
        // which ORIG_* names, is for instances to inherit.
        if (!SetHandleInformation((HANDLE)created, HANDLE_FLAG_INHERIT, 0))
            printOut(TEXT("Unable to keep socket %d from instances. Error %d\n"), (int)created,
                     (int)GetLastError());
        setHandleEnv(origHandleNames[row], (int)slot->listenSocket);
        bindAndListen(slot->port, slot->listenSocket, row);
        printOut(TEXT("Listening on port %d\n"), slot->port);
        FD_SET(slot->listenSocket, &workingListenSet);
        FD_SET(slot->listenSocket, &masterListenSet);
    }
    flushAll();
}

void duplicateSocketToSelf(SOCKET socket, ListenerSlot* row)
{
    WSAPROTOCOL_INFOW protocolInfo;
    memset(&protocolInfo, 0, sizeof protocolInfo);
    if (WSADuplicateSocketW(socket, GetCurrentProcessId(), &protocolInfo) == SOCKET_ERROR) {
        printOut(TEXT("Dup error %d\n"), WSAGetLastError());
        fatalExit(EXIT_SOCKET_DUP, MSG_SOCKET_DUP);
    }
    // A failure here is left to show up as the bind failure of the row.
    row->listenSocket = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &protocolInfo, 0, 0);
}

int bindAndListen(int port, SOCKET socket, int rowIndex)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    if (Settings.ipAddress != NULL) {
        printErr8("Attempting to convert specified ipAddress string: %s \n", Settings.ipAddress);
        flushAll();
        unsigned long converted = inet_addr(Settings.ipAddress);
        // INADDR_NONE is also 255.255.255.255, which is refused with it.
        if (converted == INADDR_NONE) fatalExit(EXIT_BAD_ADDRESS, MSG_BAD_ADDRESS);
        address.sin_addr.s_addr = (uint32_t)converted;
    } else {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    }

    if (bind(socket, (struct sockaddr*)&address, (int)sizeof address) == SOCKET_ERROR) {
        reportPortHolder(port, (DWORD)address.sin_addr.s_addr);
        bindFailure(port, rowIndex, socket);
    }
    if (listen(socket, SOMAXCONN) == SOCKET_ERROR) {
        printOut(TEXT("Could not listen on socket! Error==%d\n"), WSAGetLastError());
        fatalExit(EXIT_LISTEN, MSG_LISTEN);
    }
    printOut(TEXT("Listen completed on Port %d with socket %d\n"), port, (int)socket);
    return 0;
}

void setHandleEnv(const WCHAR* name, int value)
{
    char text[DECIMAL_TEXT_SIZE];
    format8(text, sizeof text, "%d", value);
    int chars = getTCHARSize(text);
    WCHAR* envValue =
        (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)chars * sizeof(WCHAR));
    if (envValue == NULL) {
        printOut(TEXT("Error allocating space for envValue. Error == %d"), (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_ENVVALUE);
    }
    toTCHAR(envValue, chars, text);
    // The environment keeps its own copy.
    SetEnvironmentVariableW(name, envValue);
    HeapFree(GetProcessHeap(), 0, envValue);
}
