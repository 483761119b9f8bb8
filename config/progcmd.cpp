// The program command file: one piece of the child's command line per
// non-empty line, kept as wide strings in file order.
#include "config/config.h"

#include "core/fatal.h"
#include "strings/strings.h"

#include <climits>

#define PROGCMD_INITIAL_SLOTS 32
#define PROGCMD_GROWTH 8

WCHAR** progCmd;
int progCmdCapacity;
int progCmdCount;
int progCmdBytes;

static char progCmdLine[LINE_READ_SIZE + 1];

void initProgCmd(void)
{
    progCmdCapacity = PROGCMD_INITIAL_SLOTS;
    progCmdCount = 0;
    progCmdBytes = 0;
    progCmd = (WCHAR**)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                 PROGCMD_INITIAL_SLOTS * sizeof(WCHAR*));
    if (progCmd == NULL) {
        printErr8("Error: Unable to allocate memory for progCmd. Error %d\n", (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_PROGCMD_ARGS);
    }
}

void addProgCmdEntry(int chars)
{
    if (progCmdCount + 1 >= progCmdCapacity) {
        WCHAR** grown = (WCHAR**)HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, progCmd,
                                             (size_t)(progCmdCapacity + PROGCMD_GROWTH) * sizeof(WCHAR*));
        if (grown == NULL) {
            printErr8("Error re-allocating space for progCmd array. Error: %d", (int)GetLastError());
            fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_PROGCMD_ARRAY);
        }
        progCmd = grown;
        progCmdCapacity += PROGCMD_GROWTH;
    }
    // progCmdBytes sizes every command line; a total past the int range
    // would size it wrongly, so it fails like the allocation it stands for.
    WCHAR* entry = NULL;
    if (chars < 1)
        SetLastError(ERROR_INVALID_PARAMETER);
    else if ((long long)progCmdBytes + (long long)chars * 2 > (long long)INT_MAX)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    else
        entry = (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (size_t)chars * sizeof(WCHAR));
    if (entry == NULL) {
        printErr8("Error allocating space for progCmd entry. Error: %d", (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_PROGCMD);
    }
    progCmd[progCmdCount] = entry;
    progCmdBytes += chars * 2;
}

void readProgramCommands(HANDLE file)
{
    while (readLine(file, progCmdLine, LINE_READ_SIZE)) {
        if (progCmdLine[0] == 0) continue;
        int chars = getTCHARSize(progCmdLine);
        addProgCmdEntry(chars);
        if (MultiByteToWideChar(CP_ACP, 0, progCmdLine, (int)strlen(progCmdLine) + 1,
                                progCmd[progCmdCount], chars) == 0) {
            printOut(TEXT("Error converting from char to tchar. Error = %d"), (int)GetLastError());
            fatalExit(EXIT_BAD_PATH, MSG_CONVERT);
        }
        ++progCmdCount;
    }
}
