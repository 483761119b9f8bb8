// vek-exec's recycle machine, the same on both systems: the generations of
// one instance's server, the hand-over between them, readiness, and what a
// failed recycle, a stop or the server's own end mean. Each system's runner
// starts the server, waits for what can happen, reports it here, and gives
// the machine the few system calls it needs (the hooks below).
#pragma once
#include "child/exec_handover.h"

#include <string>

// The parent-mode record of the one server being run.
struct Supervision {
    long vek = 0;                 // our parent: its other instances are our generations
    std::string home;             // vek's home directory, our working directory
    long server = 0;              // the server's pid
    bool serverGone = false;
    int serverCode = 0;           // its exit code (or 128+signal), mapped
    int serverRawCode = 0;        // the same, as the server gave it
    bool serverMapped = false;    // --exit-map names its code with another code
    bool serverMarked = false;    // its code is marked =recycle by --exit-map
    bool stopRequested = false;   // a stop request was passed on
    long stopLimitMillis = 0;     // how long a stopping server may take
    long stopDeadline = 0;        // then the server and its processes are ended
    bool stopKilled = false;
    long startedAt = 0;
    bool ready = false;           // by --ready: READY=1, or the time passed
    bool notReadySaid = false;

    // As the old generation of a recycle.
    int phase = 0;                // see the PHASE_ values
    long phaseDeadline = 0;       // monotonic ms
    long recycleStartedAt = 0;
    long stopAskedAt = 0;
    handover::Channel listenFd = handover::none;    // while a replacement is awaited
    handover::Channel successorFd = handover::none; // the replacement once it is claimed
    long successorPid = 0;
    int refusedSaid = 0;          // lines about refused connections in this recycle
    bool mergedSaid = false;      // the line about merged requests, once per recycle
    bool recyclePending = false;  // a request held until this generation can recycle (again)
    long stateClearedAt = -1000000; // when this process last put the byte back to neutral

    // As a replacement.
    handover::Channel predecessorFd = handover::none; // the old generation while it lives
    long predecessorId = -1;
    long predecessorPid = 0;
    bool failing = false;         // the recycle failed: our server is being stopped
};

const int PHASE_SERVING = 0;
const int PHASE_WAIT_START = 1;  // 32 written; waiting for the replacement to connect
const int PHASE_WAIT_READY = 2;  // the replacement is claimed; waiting for it to be ready
const int PHASE_STOPPING = 3;    // the replacement is ready; the old server was asked to stop

extern Supervision sup;

// With an id there is a state byte to write, so the server can be recycled.
bool recycling();
double secondsSince(long millis);
[[noreturn]] void finish(int code);

// Puts the request back to neutral, so that the next 32 is a change vek sees.
void clearStateRequest();
// Finds and claims the old generation this process replaces, if one waits.
void claimOldGeneration();
// Says "replacing instance N (pid P)" when a predecessor was claimed.
void startAsGeneration();

// What the runner reports.
void requestRecycle(const char* why);   // vek asks for a recycle
void requestStop();                     // vek (or the console) asks for a stop: passed on once
void serverEnded(int code);             // the server ended with this code (or 128+signal)
void serverReady();                     // READY=1 came from the server (Linux)
// Everything else, on every turn of the runner's loop: the hand-over
// channels, readiness by time, the bounds of a recycle and of a stop.
void turnMachine();
// How long the runner may wait before the next turn, in ms.
int machineWaitMillis();

// ---- Each system's own (the runner's file) --------------------------------------------
long nowMillis();
// Up to `size` bytes of the state file from its start; -1 when it cannot be read.
int readStateBytes(unsigned char* bytes, int size);
bool writeStateByteAt(long offset, int value);
// Why the last system call failed.
std::string lastErrorText();
// The polite request to stop (--stop-signal; Ctrl-C on Windows), and its name.
void askServerToStop();
const char* stopRequestName();
// The server and every process it started, ended at once; and what that is called.
void killServerTree();
const char* serverTreeName();
