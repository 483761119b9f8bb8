// Listening sockets: Windows Sockets start-up, the listener table, the sockets
// and the two socket sets.
#pragma once
#include "platform/winapi.h"

#define HTTP_ROW 0
#define HTTPS_ROW 1
#define LISTENER_ROWS 2

struct ListenerSlot {
    SOCKET listenSocket; // INVALID_SOCKET until opened
    int port;            // -1 until set; the row is active when > 0
};
extern ListenerSlot* listenerTable;
extern fd_set masterListenSet;
extern fd_set workingListenSet;

void startNetworking(void);
void allocListenerTable(void);
void openListeners(void);
void duplicateSocketToSelf(SOCKET socket, ListenerSlot* row);
int bindAndListen(int port, SOCKET socket, int rowIndex);
void setHandleEnv(const WCHAR* name, int value);
// After a refused bind to address:port (address in network order, 0 for every
// local address): one line naming the process that listens there, when the
// system can tell; nothing when no listener is found. Never fatal.
void reportPortHolder(int port, DWORD address);
// The system's listening TCP endpoints over IPv4, each with the process that
// holds it (0 where the system cannot tell), from the heap (HeapFree it);
// NULL with the last error set when the table cannot be read.
PMIB_TCPTABLE_OWNER_PID readListenerTable(void);
