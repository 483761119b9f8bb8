// What every subsystem takes from the core: the home directory every path is
// formed from, the one way out of the supervisor with its exit codes and
// exit-log messages, and the open of vek's own files.
#pragma once
#include "platform/winapi.h"

// ---- Exit codes ---------------------------------------------------------------
enum ExitCode {
    EXIT_STOP_REQUESTED = 0,
    EXIT_NO_MEMORY = 1,
    EXIT_NO_HOME = 2,
    EXIT_NO_CURRENT_DIR = 3,
    EXIT_NO_LOGS_DIR = 6,
    EXIT_FILE_OPEN = 7,
    EXIT_SOCKET_CREATE = 10,
    EXIT_BAD_ADDRESS = 11,
    EXIT_LISTEN = 12,
    EXIT_LAUNCH = 13,
    EXIT_INSTANCE_FAILED = 14,
    EXIT_BAD_PATH = 16,
    EXIT_PID_WRITE = 17,
    EXIT_PID_CLOSE = 18,
    EXIT_NETWORK_START = 20,
    EXIT_SOCKET_DUP = 21,
    EXIT_BIND_HTTP = 22,
    EXIT_BIND_HTTPS = 23,
    EXIT_LOG_UNWRITABLE = -1,
};

// ---- Messages recorded in the exit log, exactly as monitoring reads them -----
#define MSG_STOP_REQUESTED "Application Stop Requested"
#define MSG_NO_MEM_LOGS_DIR "Unable to allocate memory for logs directory"
#define MSG_NO_MEM_IPADDRESS "Error allocating space"
#define MSG_NO_MEM_FILE_PATH "Unable to allocate memory for file path"
#define MSG_NO_MEM_PROGCMD_ARGS "Unable to allocate memory for progCmdArgs"
#define MSG_NO_MEM_PROGCMD_ARRAY "Error reallocating memory for progCmd array"
#define MSG_NO_MEM_PROGCMD "Error allocating memory for progCmd"
#define MSG_NO_MEM_SOCKETS "Error allocating memory for sockets"
#define MSG_NO_MEM_ENVVALUE "Error allocating space for envValue"
#define MSG_NO_MEM_INSTANCES "Error allocating memory for instances"
#define MSG_NO_MEM_INSTANCES_GROW "Error reallocating memory for instances"
#define MSG_NO_MEM_CMDLINE "Unable to allocate memory for cmdLine directory"
#define MSG_NO_MEM_FILENAME "Unable to allocate memory for fileName"
#define MSG_REPLACEMENT "Unable to perform variable replacement"
#define MSG_NO_MEM_CLEANUP "Unable to allocate space for cleanup"
#define MSG_NO_MEM_PID_PATH "Error allocating space for pid file path"
#define MSG_NO_MEM_LIVE_HANDLES "Error allocating memory for live handles"
#define MSG_NO_MEM_RECYCLE "Error allocating memory for the instances of a recycle"
#define MSG_NO_HOME_ARG "Application Home Directory not supplied"
#define MSG_NO_CHDIR "Unable to change directory to application directory"
#define MSG_NO_CURRENT_DIR "Unable to determine current directory"
#define MSG_LOGS_DIR "Unable to create logs directory path"
#define MSG_OPEN_FILE "Error opening file"
#define MSG_OPEN_PID_FILE "Unable to open pid file"
#define MSG_SOCKET_CREATE "Could not create socket"
#define MSG_BAD_ADDRESS "Unable to bind to specified IpAddress"
#define MSG_LISTEN "Could not listen on port"
#define MSG_SELECT "Error selecting on socket"
#define MSG_PIPE "failed to create pipe to child process"
#define MSG_DUP_WRITE "Unable to duplicate write handle before child create"
#define MSG_DUP_READ "Unable to duplicate read handle before child create"
#define MSG_CREATE_PROCESS "failded to create process"
#define MSG_WRITE_PIPE "Error writing to pipe"
#define MSG_UNKNOWN_HANDLE "Unable to find id for process that exited with handle"
#define MSG_STOP_FAILED "Application failed to stop/start properly. Stopping Application"
#define MSG_JVM_FAILED                                                                     \
    "JVM failed to start properly or exited abnormally. Please ensure application is "   \
    "resolved with the latest libraries. Stopping Application"
#define FMT_WAIT_FAILED "Failed to wait for processes. Error: %d. Handles: "
#define FMT_WAIT_INVALID_HANDLE "Failed to wait for processes. Error: %d. Process %d has invalid handle %d "
#define MSG_CONFIG_PATH "Error trying to create path string for vek file"
#define MSG_CONVERT "Error converting MultibyteToWideChar"
#define MSG_TCHAR_SIZE_ARGS "nvalid parameters passed into getTCHARSize function"
#define MSG_COPY_FIRST_PROGCMD "Unable to copy first progCmd to cmdLine"
#define MSG_CONCAT_PROGCMD "Unable to concat progCmd"
#define MSG_CONCAT_CMDLINE "Unable to concat to cmdLine"
#define MSG_INSTANCE_LOGS_PATH "Unable to instance logs directory path"
#define MSG_INSTANCE_LOG_DIR_PATH "Unable to create path for log directory for instance"
#define MSG_INSTANCE_STDOUT_PATH "Unable to create path to stdout file for instance."
#define MSG_INSTANCE_PID_PATH "Unable path to pid file"
#define MSG_INSTANCE_DIR_PATH "Unable to create instance directory path"
#define MSG_PATTERN_PATH "Unable to concat \\* to dirPath"
#define MSG_ENTRY_PATH "unable create file path "
#define MSG_PID_WRITE "Unable to write to pid file"
#define MSG_PID_CLOSE "Error closing file"
#define MSG_WSASTARTUP_FAILED "rror starting up networking"
#define MSG_WSA_VERSION "Error starting up networking"
#define MSG_SOCKET_DUP "Error wsa duplicating socket"
#define FMT_BIND_FAILED "Could not bind to port: %d. Already in use"

// ---- The home directory ------------------------------------------------------------
// Filled once by enterAppDir at start-up: absolute, no trailing backslash.
extern WCHAR appDir[MAX_PATH];
extern int appDirLen;

// ---- Fatal exit -------------------------------------------------------------------
// The supervisor pid file: NULL until writePidFile sets it; from then on
// fatalExit deletes the file it names.
extern WCHAR* pidFilePath;
[[noreturn]] void fatalExit(int code, const char* message);
// Creates <appDir>\logs, where the exit log lives.
void createAppLogsDir(void);

// ---- vek's own files ----------------------------------------------------------------
// CreateFileW for vek's own files: a link in the last component fails with 5.
HANDLE openOwnFile(const WCHAR* path, DWORD access, DWORD share, DWORD disposition);

// The exit log below the home directory.
#define EXIT_LOG_SUFFIX TEXT("\\logs\\vekExit.log")

// Removes the status file with the pid file (core/status.cpp); nothing while
// there is none.
void deleteStatusFile(void);
