// Runtime files: the directory layout, the supervisor pid file and clean-up.
#pragma once
#include "platform/winapi.h"

extern WCHAR* pidFilePath;   // NULL until writePidFile obtains it
extern WCHAR* stateFilePath; // set by cleanupAtStartup

void cleanupAtStartup(void);
void writePidFile(void);
void deleteTree(const WCHAR* dirPath);
void cleanupInstance(int id);
