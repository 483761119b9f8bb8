// vek-exec's runner on Windows: the server is always a child, on a console of
// its own (so that Ctrl-C can reach it alone) and in a job of its own (so
// that nothing it started outlives it); vek's recycle request arrives as the
// event VEK_RECYCLE_EVENT names, a stop as Ctrl-C (or Ctrl-Break, a close)
// on vek-exec's console.
#include "platform/winapi.h"

#include "child/exec_machine.h"
#include "child/exec_options.h"
#include "child/exec_runner.h"
#include "child/winargs.h"

#include <cstdlib>
#include <cstring>

namespace {

// What the console handler records, and what the loop has taken of it.
volatile LONG stopRequests = 0;
LONG stopRequestsTaken = 0;

struct ServerHandles {
    HANDLE stopEvent = NULL;     // set by the console handler
    HANDLE recycleEvent = NULL;  // vek's per-launch request event
    HANDLE process = NULL;
    HANDLE job = NULL;
};
ServerHandles handles;

// The exit code Windows gives a process that Ctrl-C ended.
const int EXIT_CONTROL_C = (int)0xC000013AL;

BOOL WINAPI recordStopRequest(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    InterlockedIncrement(&stopRequests);
    SetEvent(handles.stopEvent);
    return TRUE;
}

bool stopRequestedSinceLastLook() {
    LONG n = InterlockedCompareExchange(&stopRequests, 0, 0);
    if (n == stopRequestsTaken) return false;
    stopRequestsTaken = n;
    return true;
}

std::wstring statePath() { return wideText(sup.home) + L"\\.tarv\\private\\state"; }

HANDLE openStateFile(DWORD access, DWORD disposition) {
    return CreateFileW(statePath().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

// A handle the server can inherit as a standard handle: an inheritable copy,
// or the handle itself when it cannot be copied (NULL, a console of Wine's).
HANDLE inheritableCopy(HANDLE h) {
    HANDLE copy = NULL;
    if (h == NULL || h == INVALID_HANDLE_VALUE) return h;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return h;
    return copy;
}

std::wstring serverCommandLine() {
    std::wstring line;
    for (size_t i = 0; i < options.program.size(); ++i) {
        if (i > 0) line += L' ';
        line += quoteArgument(substitute(options.program[i]));
    }
    return line;
}

// The server's environment: the --env settings, and nothing of vek's
// hand-off or request event, which are ours.
void prepareEnvironment() {
    for (const EnvSetting& e : options.env)
        SetEnvironmentVariableW(wideText(e.name).c_str(), wideText(substitute(e.format)).c_str());
    SetEnvironmentVariableW(L"HTTP_HANDLE", NULL);
    SetEnvironmentVariableW(L"SSL_HANDLE", NULL);
    SetEnvironmentVariableW(L"VEK_RECYCLE_EVENT", NULL);
}

// A job that ends the server and its processes with vek-exec, or on request.
HANDLE makeServerJob() {
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job == NULL) return NULL;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

void startServer() {
    for (Listener& l : listeners) {
        if (l.result != 0) continue;
        if (!SetHandleInformation((HANDLE)l.socket, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            fail(EXIT_SYSTEM, "cannot make the %s socket inheritable: error %lu", l.fdName,
                 (unsigned long)GetLastError());
    }
    prepareEnvironment();
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // --stdin: the socket as standard input; the output stays ours (vek's files).
    si.hStdInput = options.onStdin ? (HANDLE)listeners[0].socket : inheritableCopy(GetStdHandle(STD_INPUT_HANDLE));
    si.hStdOutput = inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
    si.hStdError = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
    std::wstring line = serverCommandLine();
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(0);
    PROCESS_INFORMATION pi;
    // Its own console: Ctrl-C on it reaches the server and nothing else.
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(NULL, buffer.data(), NULL, NULL, TRUE, flags, NULL, NULL, &si, &pi)) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            fail(EXIT_NOT_FOUND, "%s: not found", options.program[0].c_str());
        fail(EXIT_NOT_RUNNABLE, "%s cannot be run: error %lu", options.program[0].c_str(), (unsigned long)e);
    }
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
        if (h != (HANDLE)listeners[0].socket && h != GetStdHandle(STD_INPUT_HANDLE) &&
            h != GetStdHandle(STD_OUTPUT_HANDLE) && h != GetStdHandle(STD_ERROR_HANDLE) && h != NULL)
            CloseHandle(h);
    handles.job = makeServerJob();
    // A system that refuses a job inside vek's own still has vek's around it.
    if (handles.job != NULL && !AssignProcessToJobObject(handles.job, pi.hProcess)) {
        CloseHandle(handles.job);
        handles.job = NULL;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    handles.process = pi.hProcess;
    sup.server = (long)pi.dwProcessId;
    sup.startedAt = nowMillis();
}

// vek's request event for this launch, when there is one.
void openRecycleEvent() {
    const char* name = getenv("VEK_RECYCLE_EVENT");
    if (name != NULL && name[0] != 0) handles.recycleEvent = OpenEventW(SYNCHRONIZE, FALSE, wideText(name).c_str());
    if (handles.recycleEvent == NULL)
        say("vek named no recycle event (VEK_RECYCLE_EVENT); only --exit-map can recycle this server");
}

[[noreturn]] void superviseServer() {
    if (recycling()) openRecycleEvent();
    // What arrived while the hand-off was read: a stop means there is nothing
    // to start. A recycle request asks for a server that starts after it, and
    // the one about to start does; one that was serving when it came holds it.
    if (stopRequestedSinceLastLook()) finish(EXIT_CONTROL_C);
    if (handles.recycleEvent != NULL && WaitForSingleObject(handles.recycleEvent, 0) == WAIT_OBJECT_0)
        say("a recycle request came before the server started; the server starting now meets it");
    startAsGeneration();
    startServer();
    for (;;) {
        HANDLE waits[3] = {handles.process, handles.stopEvent, handles.recycleEvent};
        DWORD count = handles.recycleEvent != NULL ? 3 : 2;
        if (sup.serverGone) waits[0] = handles.stopEvent;
        DWORD r = WaitForMultipleObjects(count, waits, FALSE, (DWORD)machineWaitMillis());
        if (r == WAIT_OBJECT_0 + 2) requestRecycle("recycle request");
        if (stopRequestedSinceLastLook()) requestStop();
        if (!sup.serverGone && WaitForSingleObject(handles.process, 0) == WAIT_OBJECT_0) {
            // Processes the server left behind would go on serving the old code.
            if (handles.job != NULL) TerminateJobObject(handles.job, 1);
            DWORD code = 0;
            GetExitCodeProcess(handles.process, &code);
            serverEnded((int)code);
        }
        turnMachine();
    }
}

} // namespace

// ---- The runner's hooks ----------------------------------------------------------------

long nowMillis() { return (long)GetTickCount64(); }

int readStateBytes(unsigned char* bytes, int size) {
    HANDLE h = openStateFile(GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return -1;
    DWORD n = 0;
    BOOL ok = ReadFile(h, bytes, (DWORD)size, &n, NULL);
    CloseHandle(h);
    return ok ? (int)n : -1;
}

bool writeStateByteAt(long offset, int value) {
    HANDLE h = openStateFile(GENERIC_WRITE, OPEN_ALWAYS);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)offset;
    unsigned char b = (unsigned char)value;
    DWORD n = 0;
    bool ok = WriteFile(h, &b, 1, &n, &at) && n == 1;
    CloseHandle(h);
    return ok;
}

std::string lastErrorText() { return "error " + std::to_string((unsigned long)GetLastError()); }

void askServerToStop() {
    if (!sup.serverGone && !PostProcessCtrlEvent(handles.process, CTRL_C_EVENT))
        say("cannot send Ctrl-C to the server (pid %ld): error %lu", sup.server, (unsigned long)GetLastError());
}

const char* stopRequestName() { return "Ctrl-C"; }

void killServerTree() {
    if (handles.job == NULL || !TerminateJobObject(handles.job, 1)) TerminateProcess(handles.process, 1);
}

const char* serverTreeName() { return "its job"; }

bool parseSystemOption(const std::vector<std::string>& args, size_t* i) {
    std::string v;
    if (takeValue(args, i, "--recycle-on", &v))
        fail(EXIT_USAGE, "--recycle-on is not available on Windows: there are no signals; vek's recycle "
                         "request comes through the event named in VEK_RECYCLE_EVENT");
    if (takeValue(args, i, "--stop-signal", &v))
        fail(EXIT_USAGE, "--stop-signal is not available on Windows: the server is asked to stop with Ctrl-C "
                         "on its console");
    return false;
}

void checkSystemOptions() {
    if (options.listenFds)
        fail(EXIT_USAGE, "--listen-fds is not available on Windows: there are no descriptor numbers to pass "
                         "sockets on; use {http} in the arguments or in --env (the socket's handle), or --stdin");
    if (options.readyNotify)
        fail(EXIT_USAGE, "--ready notify is not available on Windows: there is no NOTIFY_SOCKET; use "
                         "--ready after:SECONDS");
}

void initProcess() {
    handles.stopEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    SetConsoleCtrlHandler(recordStopRequest, TRUE);
    // Ctrl-C ignored by whoever started us would be ignored by the server too.
    SetConsoleCtrlHandler(NULL, FALSE);
    sup.vek = handover::parentOf((long)GetCurrentProcessId());
    wchar_t cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    if (n > 0 && n < MAX_PATH) sup.home = utf8Text(cwd);
}

std::vector<std::string> programArguments(int, char**) { return commandLineArguments(); }

void prepareToRun() {}

[[noreturn]] void runServer() { superviseServer(); }
