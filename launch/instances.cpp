// The instance table: one row per instance id, handed out lowest first and
// doubled when every row is live.
#include "launch/launch.h"

#include "core/fatal.h"
#include "strings/strings.h"

InstanceSlot* instanceTable = NULL;
int instanceCapacity = 0;
int liveInstanceCount = 0;

#define INITIAL_INSTANCE_ROWS 3

static void makeFreeRows(int from, int to)
{
    for (int id = from; id < to; ++id) {
        memset(&instanceTable[id], 0, sizeof instanceTable[id]);
        instanceTable[id].state = -1;
    }
}

void allocInstanceTable(void)
{
    instanceCapacity = INITIAL_INSTANCE_ROWS;
    instanceTable = (InstanceSlot*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                             (SIZE_T)instanceCapacity * sizeof(InstanceSlot));
    if (instanceTable == NULL) {
        printErr8("Error allocating memory for instances. Error %d\n", (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_INSTANCES);
    }
    makeFreeRows(0, instanceCapacity);
}

static void growInstanceTable(void)
{
    printErr8("Reallocating memory for instances.\n");
    int grown = instanceCapacity * 2;
    InstanceSlot* rows = (InstanceSlot*)HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                                    instanceTable,
                                                    (SIZE_T)grown * sizeof(InstanceSlot));
    if (rows == NULL) {
        printErr8("Error reallocating memory for instances. Error %d\n", (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_INSTANCES_GROW);
    }
    instanceTable = rows;
    makeFreeRows(instanceCapacity, grown);
    instanceCapacity = grown;
}

void freeInstanceRow(int id)
{
    InstanceSlot* row = &instanceTable[id];
    CloseHandle(row->hThread);
    CloseHandle(row->hProcess);
    if (row->hJob != NULL) {
        CloseHandle(row->hJob);
        row->hJob = NULL;
    }
    if (row->hRecycleEvent != NULL) {
        CloseHandle(row->hRecycleEvent);
        row->hRecycleEvent = NULL;
    }
    row->dwProcessId = 0;
    row->dwThreadId = 0;
    row->state = -1;
}

int nextInstanceId(void)
{
    if (liveInstanceCount >= instanceCapacity) growInstanceTable();

    int id = 0;
    for (;; ++id) {
        // Only a broken live count could leave no free row; grow rather than
        // read past the table.
        if (id == instanceCapacity) growInstanceTable();
        printErr8("%d dwProcessid==%d\n", id, (int)instanceTable[id].dwProcessId);
        if (instanceTable[id].dwProcessId == 0) break;
    }
    printErr8("Next id=%d\n", id);
    flushAll();
    return id;
}
