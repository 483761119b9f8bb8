// Configuration: the settings file, the program command file and their line reader.
#pragma once
#include "platform/winapi.h"

struct SettingsRecord {
    int immediateStart;  // not 0: launch at once; 0: wait for a first connection
    char* ipAddress;     // listening address as written, or NULL for every address
    int reycleOnState;   // 1: poll the state file and recycle on request
    int foregroundMode;  // 0: children without console, output may be redirected
    int logLevel;        // children's output goes to files at 500 or less
};
extern SettingsRecord Settings;

// Both readers pass a buffer of LINE_READ_SIZE + 1 bytes, so that the
// terminator after a full-size line stays inside it.
#define LINE_READ_SIZE 65536

extern WCHAR** progCmd;       // entries in file order, NULL after the last
extern int progCmdCapacity;
extern int progCmdCount;
extern int progCmdBytes;      // bytes of all entry buffers plus the end mark

void loadConfiguration(void);
HANDLE openConfigFile(const WCHAR* suffix, int suffixCount);
BOOL readLine(HANDLE file, char* buffer, DWORD bufferSize);
void readSettings(HANDLE file);

void initProgCmd(void);
void addProgCmdEntry(int chars);
void readProgramCommands(HANDLE file);
