// Runtime files: the directory layout, the supervisor pid file and clean-up.
#pragma once
#include "platform/winapi.h"

extern WCHAR* stateFilePath; // set by cleanupAtStartup

void cleanupAtStartup(void);
// Writes the supervisor pid file and sets pidFilePath (core/fatal.h), so that
// the fatal exit deletes it.
void writePidFile(void);
// The pid file below the home directory, for vek --status and its kin too.
extern const WCHAR pidFileSuffix[];
void deleteTree(const WCHAR* dirPath);
// Frees the instance's row and deletes its runtime files.
void cleanupInstance(int id);
