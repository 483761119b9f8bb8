// vek-exec's options, the listeners it adopted, and the lines and exit codes
// it ends with: what the runners of both systems share.
#pragma once
#include "child/vekchild.h"

#include <cstdarg>
#include <string>
#include <vector>

// ---- Exit codes (also in the help text) ------------------------------------------
const int EXIT_SETUP_FAILED = 1; // vek stops: relaunching would only fail again
const int EXIT_START_AGAIN = 2;  // the server ended by itself after it served: vek starts another
const int EXIT_RECYCLED = 3;     // vek goes on after it
const int EXIT_RECYCLE_FAILED = 75; // a replacement gave up; the old server goes on
const int EXIT_USAGE = 64;
const int EXIT_HANDOFF = 65;
const int EXIT_NO_LISTENER = 66;
const int EXIT_SYSTEM = 71;
const int EXIT_NOT_RUNNABLE = 126;
const int EXIT_NOT_FOUND = 127;

struct ExitMapEntry {
    int from;
    int to; // -1: recycle
};

struct EnvSetting {
    std::string name;
    std::string format;
};

struct Options {
    bool listenFds = false;
    bool onStdin = false;
    std::vector<EnvSetting> env;
    long id = -1;
    int recycleSignal = 0;   // 0 until --recycle-on or --id sets it (Linux)
    bool recycleSignalSet = false;
    long readyAfterMillis = 2000;
    bool readyNotify = false;       // --ready notify: only READY=1 counts
    long notifyTimeoutMillis = 60000;
    int stopSignal = 0;             // Linux
    long stopTimeoutMillis = 30000;
    std::vector<ExitMapEntry> exitMap;
    std::vector<std::string> program; // PROGRAM and ARGS
};

extern Options options;

// One handed-over listener.
struct Listener {
    const char* envName;
    const char* token;  // "{http}"
    const char* fdName; // LISTEN_FDNAMES entry
    int result = 1;     // vekAdoptListener's result
    vek_socket socket = VEK_INVALID_SOCKET;
    long number = -1;   // what {http} becomes for the server
};

extern Listener listeners[2];

// Lines on stderr in the form of vek-exec's errors.
void sayLine(const char* fmt, va_list ap);
void say(const char* fmt, ...);
// One line, then the exit: a set-up failure through exitAfterSetupFailure.
[[noreturn]] void fail(int code, const char* fmt, ...);
bool isSetupFailure(int code);
// What this process does when it cannot start its server with this code
// (the recycle machine).
[[noreturn]] void exitAfterSetupFailure(int code);

bool parseLong(const std::string& text, long lo, long hi, long* out);
// Seconds with an optional fraction ("2", "0.5"), up to a day.
bool parseSeconds(const std::string& text, long* millis);
// --name VALUE or --name=VALUE; advances *i past the value.
bool takeValue(const std::vector<std::string>& args, size_t* i, const char* name, std::string* value);

void parseOptions(const std::vector<std::string>& args);
// Replaces {http} and {https}; a token whose listener was not handed over is an error.
std::string substitute(const std::string& text);
// The server's code through --exit-map; -1: recycle.
int mapExitCode(int code);
void adoptListeners();

// Each system's own: an option that exists (or is refused) only there, true
// when args[*i] was one; the checks of the whole set once it is read.
bool parseSystemOption(const std::vector<std::string>& args, size_t* i);
void checkSystemOptions();
