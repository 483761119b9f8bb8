// Supervisor core: start-up sequence, main loop, supervision and stop requests.
// The fatal exit, which every subsystem uses, has its own header, core/fatal.h.
#pragma once
#include "platform/winapi.h"

// ---- Supervision state ----------------------------------------------------------
extern int stateFd; // open state file, -1 until first opened

// ---- Start-up and main loop -------------------------------------------------------
void enterAppDir(const WCHAR* path);
// The start-up sequence from the home directory on, then the supervisor.
[[noreturn]] void startSupervisor(const WCHAR* home);
[[noreturn]] void runSupervisor(void);
[[noreturn]] void waitForConnections(void);

// ---- Supervision --------------------------------------------------------------------
void superviseInstances(void);
HANDLE* getLiveHandles(void);
int getIdFromHandle(DWORD index, HANDLE* handles);
int handleInstanceExit(DWORD index, HANDLE* handles);
int readInstanceState(int id);

// What vek does after an instance has ended, decided by its exit code.
enum ExitOutcome {
    OUTCOME_STOP,             // 0 or 255: vek stops with 0
    OUTCOME_STOP_FAILED,      // -1: vek stops with 14
    OUTCOME_JVM_FAILED,       // 1: vek stops with 14
    OUTCOME_REPLACE,          // immediate mode: a replacement starts, in this run or the next
    OUTCOME_OTHERS_LIVE,      // other instances go on; nothing starts now
    OUTCOME_AWAIT_CONNECTION, // on demand: the next connection starts one
    OUTCOME_STOPPING,         // a stop is under way: the code is not acted on
};
// Prints "Instance %d exited" and, on the next line, the exit code and what
// vek does next; cleans up after the instance and lowers the live count.
// While stopping the outcome is always OUTCOME_STOPPING.
ExitOutcome retireInstance(int id, BOOL stopping);

// ---- Back-off for fast-failing instances (--restart-backoff) ------------------------
extern BOOL restartBackoff; // off: a replacement starts with no delay, however often
// The count of instances in a row that ended less than 10 s after their
// launch, after one more that ran this long.
int countFastEnd(int fastEnds, ULONGLONG ranMillis);
// How long the next launch waits after so many fast ends in a row: nothing
// for three, then 1 s, doubling up to 60 s.
DWORD backoffDelayMillis(int fastEnds);
// Counts the end of instance id (before its row is freed) and, with the
// option, holds the next launch for the delay.
void noteInstanceEnd(int id);
// What is left of the hold; 0 when launches may start.
DWORD backoffLeftMillis(void);
int secondsRoundedUp(DWORD millis);
// Before a launch that no live instance stands beside: waits out the hold,
// saying how long and why, and acts on a stop request at once.
void awaitBackoff(void);

// ---- The status file (.tarv/private/vek/vek.status) ----------------------------------
extern WCHAR* statusFilePath; // NULL until statusStarted
extern const WCHAR statusFileSuffix[];
// Forms its path and writes it the first time; after the pid file.
void statusStarted(void);
// A launch of id, started to replace replacingId (or -1).
void statusLaunched(int id, int replacingId);
// The end of id, before its row is freed.
void statusExited(int id, BOOL known, DWORD exitCode);
// A state byte changed.
void statusStateSeen(void);
// The back-off holds launches for so many seconds (0: no longer).
void statusBackoff(DWORD seconds);
// Changes are written at most every 100 ms: a wait that would outlast a
// change not yet written is bounded by statusWaitMillis, and statusFlushDue
// after it writes what is due.
DWORD statusWaitMillis(DWORD waitMillis);
BOOL statusFlushPending(void);
void statusFlushDue(void);

// ---- Stop requests ----------------------------------------------------------------
// Registers the console handler that records stop requests and hangups, and
// makes the calling thread the one their record wakes.
void watchStopRequests(void);
// Records a stop request (or, for CTRL_HANGUP_EVENT, a recycle request) of the
// given kind and wakes the waits; safe in any handler.
void recordRequest(LONG ctrlType);
// The stop asked for by the Windows service control manager.
#define SERVICE_STOP_EVENT 0x1000
// Where vek --stop and vek --recycle reach this vek (Windows: named events;
// Linux: they send the signals).
void listenForControlRequests(void);
// vek --status, --recycle and --stop: the command's whole run; its exit code.
int runControlCommand(int argc, WCHAR* argv[]);
// The start-up is over: a stop request no longer cancels the main thread's I/O.
void supervisorRunning(void);
// After every wait: stops on a recorded stop request, passes hangups on.
void noticeRequests(void);
// Before every launch: stops on a recorded stop request.
void stopIfRequested(void);
// Asks every live instance to stop, waits for them up to the grace period,
// ends what is left, and ends vek with code 0.
[[noreturn]] void stopSupervisor(void);
// What vek ends whenever it ends, so that nothing keeps a port once vek is
// gone: every process that ended instances left behind (Linux: those adopted
// by vek) and, with liveToo (the stop), every live instance too. Asks them to
// end, waits up to the grace period (a stop request cuts it short), then ends
// whatever is left. Without liveToo the live instances are neither signalled
// nor waited for: they go on running after vek. Once: a later call goes on
// from where the first one was, with its scope, and never waits twice. Prints
// nothing when nothing is to be ended.
void endInstancesInOrder(BOOL liveToo);
// The exit code an instance, or what it left, gets when vek has to end it (it
// is not interpreted).
#define ENDED_EXIT_CODE 1

// ---- vek as a Windows service (core/service.cpp) ------------------------------------
// The control code that asks for a recycle: sc control NAME 128.
#define SERVICE_CONTROL_RECYCLE 128
// vek --service NAME HOME: the whole run under the service control manager;
// returns (64) only when it could not run as a service.
int runService(int argc, WCHAR* argv[]);
// What the manager is told; each does nothing unless it runs vek.
void serviceStarting(void);         // one more step of the start-up
void serviceRunning(void);          // the listeners are open
void serviceStopping(void);         // the orderly stop begins
void serviceStopProgress(void);     // the stop still waits (a checkpoint a second)
void serviceStopped(int code);      // vek ends with this code
BOOL runningAsService(void);        // the manager runs vek

// ---- The service manager that started vek (systemd's notify protocol) -------------
// Each call tells it what changed; where none asked for word, nothing is sent.
// The listeners are open and the pid file written.
void notifyListening(void);
// An instance was launched.
void notifyLaunched(void);
// Instance id has ended and its exit code decided on; its row is not freed yet.
void notifyInstanceEnd(int id, ExitOutcome outcome, BOOL known, DWORD exitCode);
// A hangup is being passed on to the live instances: a recycle begins.
void notifyRecycleRequested(void);
// The orderly stop begins.
void notifyStopping(void);
// After every wait: a recycle past its bound is reported over.
void checkRecycleBound(void);
// A wait on the instances, cut to what is left of a recycle's bound.
DWORD boundByRecycle(DWORD waitMillis);
