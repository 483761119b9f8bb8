// Instance launching: the instance table, command lines, process launch with
// the socket hand-off, and instance output files.
#pragma once
#include "platform/winapi.h"

struct InstanceSlot {
    HANDLE hProcess;   // stale after clean-up
    HANDLE hThread;    // stale after clean-up
    DWORD dwProcessId; // 0: the row is free
    DWORD dwThreadId;
    int state;         // last state byte seen, -1 when none
    int launchCount;   // successful launches under this id, never reset
    HANDLE hJob;       // the job that holds the instance and what it starts; NULL if none
    HANDLE hRecycleEvent; // Windows: the event that passes a recycle request on; NULL if none
    ULONGLONG launchTick; // GetTickCount64 when it was launched
};
extern InstanceSlot* instanceTable;
extern int instanceCapacity;
extern int liveInstanceCount;
extern WCHAR* fileName; // first entry of the last command line built

void allocInstanceTable(void);
int nextInstanceId(void);
// Closes the row's handles and marks it free for the next launch.
void freeInstanceRow(int id);

WCHAR* buildCmdLine(int id);
WCHAR* replaceToken(WCHAR* text, const WCHAR* token, const WCHAR* replacement);
WCHAR* replaceInstanceId(int id, int index);
int findSubstring(const WCHAR* haystack, const WCHAR* needle);

PROCESS_INFORMATION* launchInstance(PROCESS_INFORMATION* processInfo);

void redirectInstanceOutput(int id, STARTUPINFOW* startupInfo);
void openInstanceLogFiles(int id, STARTUPINFOW* startupInfo);
