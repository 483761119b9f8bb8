// Supervisor core: start-up sequence, main loop, supervision and stop requests.
// The fatal exit, which every subsystem uses, has its own header, core/fatal.h.
#pragma once
#include "platform/winapi.h"

// ---- Supervision state ----------------------------------------------------------
extern int stateFd; // open state file, -1 until first opened

// ---- Start-up and main loop -------------------------------------------------------
void enterAppDir(const WCHAR* path);
[[noreturn]] void runSupervisor(void);
[[noreturn]] void waitForConnections(void);

// ---- Supervision --------------------------------------------------------------------
void superviseInstances(void);
HANDLE* getLiveHandles(void);
int getIdFromHandle(DWORD index, HANDLE* handles);
int handleInstanceExit(DWORD index, HANDLE* handles);
int readInstanceState(int id);
// Prints "Instance %d exited", reads the exit code, cleans up after the
// instance and lowers the live count; FALSE when the exit code is unknown.
BOOL retireInstance(int id, DWORD* exitCode);

// ---- Stop requests ----------------------------------------------------------------
// Registers the console handler that records stop requests and hangups.
void watchStopRequests(void);
// After every wait: stops on a recorded stop request, passes hangups on.
void noticeRequests(void);
// Before every launch: stops on a recorded stop request.
void stopIfRequested(void);
// Asks every live instance to stop, waits for them up to the grace period,
// ends what is left, and ends vek with code 0.
[[noreturn]] void stopSupervisor(void);
