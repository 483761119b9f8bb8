// vek-exec's options and the help text that describes them (both systems).
#include "child/exec_options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VEK_VERSION
#define VEK_VERSION "0"
#endif

Options options;
Listener listeners[2] = {{"HTTP_HANDLE", "{http}", "http"}, {"SSL_HANDLE", "{https}", "https"}};

namespace {

const char* helpText =
    "Usage: vek-exec [OPTIONS] -- PROGRAM [ARGS...]\n"
    "Runs PROGRAM as a vek instance with the listening sockets vek handed over.\n"
    "Put it first in progArgs.config, one piece per line.\n"
    "\n"
    "Passing the sockets (any together):\n"
    "  {http} {https}        in ARGS and in --env values: the socket's descriptor number\n"
    "  --listen-fds          systemd's convention: sockets on descriptors 3 (and 4),\n"
    "                        LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES=http:https (Linux)\n"
    "  --stdin               the HTTP socket as standard input (inetd style)\n"
    "  --env NAME=FORMAT     set NAME for the server, {http} and {https} replaced\n"
    "\n"
    "Recycling:\n"
    "  --id N                this instance's id: pass $INSTANCE_ID. vek-exec then\n"
    "                        recycles the server on request: the old server serves\n"
    "                        until its replacement is ready, and goes on serving\n"
    "                        when the replacement fails\n"
    "  --recycle-on SIGNAL   the request (default SIGHUP, which vek forwards; on Windows\n"
    "                        always vek's event, VEK_RECYCLE_EVENT); one that comes\n"
    "                        during a recycle or before the server is ready is held\n"
    "                        and carried out once it can be\n"
    "  --ready notify[:SECONDS]  the server is ready when it sends READY=1 to\n"
    "                        NOTIFY_SOCKET; a replacement that has not within SECONDS\n"
    "                        (default 60) has failed (Linux)\n"
    "  --ready after:SECONDS the server is ready once it has run this long, or\n"
    "                        sooner on READY=1 (the default, after:2)\n"
    "  --ready-after SECONDS the same as --ready after:SECONDS\n"
    "  --stop-signal SIGNAL  how the server is asked to stop, at a recycle and when\n"
    "                        vek stops (default SIGTERM; SIGQUIT for nginx, unicorn\n"
    "                        and php-fpm; on Windows always Ctrl-C on its console)\n"
    "  --stop-timeout SECONDS then SIGKILL to its process group, on Windows the end of\n"
    "                        its job (default 30; when\n"
    "                        vek stops, at most 25, inside vek's own 30)\n"
    "  --exit-map FROM=TO,... give the server's own exit codes a meaning: TO is the\n"
    "                        code for vek (0..255: 0 stops vek in order, 1 with 14)\n"
    "                        or \"recycle\" (start a replacement, then exit 3)\n"
    "\n"
    "  -h, --help            this text\n"
    "  --version             the version\n"
    "\n"
    "vek-exec stays the server's parent. SIGTERM and SIGINT (vek's stop; on Windows\n"
    "Ctrl-C) reach the server as --stop-signal; SIGQUIT, SIGUSR1, SIGUSR2, and SIGHUP\n"
    "without --id, are passed on as they are.\n"
    "\n"
    "Exit codes:\n"
    "  2    the server ended by itself after it was ready (whatever its code, 128+N\n"
    "       for signal N): vek starts it again; vek --restart-backoff holds one\n"
    "       that keeps ending\n"
    "  1    the server ended by itself before it was ready, or could not be\n"
    "       started, and no older server waits for this one: vek stops (with 14)\n"
    "       instead of starting it again and again.\n"
    "       The line before says why; during a recycle the old server's vek-exec\n"
    "       reports the reason as one of these codes:\n"
    "         64   wrong options\n"
    "         65   the hand-off failed (no record on the pipe, no listening socket)\n"
    "         66   a listener that the options need was not handed over\n"
    "         126  PROGRAM cannot be run\n"
    "         127  PROGRAM not found\n"
    "  3    the server was recycled (vek goes on)\n"
    "  the server's own code when it was asked to stop, and any code --exit-map\n"
    "  names, through the map\n"
    "  71   a system call failed\n"
    "  75   this was a replacement and it failed (its server ended or was not\n"
    "       ready in time); the old server goes on serving, and so does vek\n"
    "vek treats 0 and 255 as a stop, 1 as a failure, every other code as \"go on\".\n";

} // namespace

void sayLine(const char* fmt, va_list ap) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    fprintf(stderr, "vek-exec: %s\n", line);
    fflush(stderr);
}

void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sayLine(fmt, ap);
    va_end(ap);
}

bool isSetupFailure(int code) {
    return code == EXIT_USAGE || code == EXIT_HANDOFF || code == EXIT_NO_LISTENER || code == EXIT_NOT_RUNNABLE ||
           code == EXIT_NOT_FOUND;
}

[[noreturn]] void fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sayLine(fmt, ap);
    va_end(ap);
    if (isSetupFailure(code)) exitAfterSetupFailure(code);
    exit(code);
}

bool parseLong(const std::string& text, long lo, long hi, long* out) {
    if (text.empty() || text.size() > 12) return false;
    long v = 0;
    size_t i = 0;
    bool negative = text[0] == '-';
    if (negative) i = 1;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}


bool parseSeconds(const std::string& text, long* millis) {
    size_t dot = text.find('.');
    long whole = 0, fraction = 0;
    std::string w = text.substr(0, dot);
    if (w.empty() || !parseLong(w, 0, 86400, &whole)) return false;
    if (dot != std::string::npos) {
        std::string f = text.substr(dot + 1);
        if (f.empty() || f.size() > 3) return false;
        while (f.size() < 3) f += '0';
        if (!parseLong(f, 0, 999, &fraction)) return false;
    }
    *millis = whole * 1000 + fraction;
    return true;
}


namespace {

// "0=3,75=recycle"
bool parseExitMap(const std::string& text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        size_t eq = item.find('=');
        if (eq == std::string::npos) return false;
        long from = 0, to = 0;
        if (!parseLong(item.substr(0, eq), 0, 255, &from)) return false;
        std::string target = item.substr(eq + 1);
        if (target == "recycle")
            to = -1;
        else if (!parseLong(target, 0, 255, &to))
            return false;
        options.exitMap.push_back({(int)from, (int)to});
        start = end + 1;
    }
    return true;
}

// "notify", "notify:SECONDS", "after:SECONDS".
bool parseReady(const std::string& text) {
    if (text == "notify") {
        options.readyNotify = true;
        return true;
    }
    if (text.compare(0, 7, "notify:") == 0 && parseSeconds(text.substr(7), &options.notifyTimeoutMillis) &&
        options.notifyTimeoutMillis > 0) {
        options.readyNotify = true;
        return true;
    }
    if (text.compare(0, 6, "after:") == 0 && parseSeconds(text.substr(6), &options.readyAfterMillis)) {
        options.readyNotify = false;
        return true;
    }
    return false;
}

bool isFlag(const std::string& a, const char* name) { return a == name; }

} // namespace

bool takeValue(const std::vector<std::string>& args, size_t* i, const char* name, std::string* value) {
    const std::string& a = args[*i];
    size_t n = strlen(name);
    if (a.compare(0, n, name) != 0) return false;
    if (a.size() == n) {
        if (*i + 1 >= args.size()) fail(EXIT_USAGE, "%s needs a value (see vek-exec --help)", name);
        *value = args[++*i];
        return true;
    }
    if (a[n] != '=') return false;
    *value = a.substr(n + 1);
    return true;
}

void parseOptions(const std::vector<std::string>& args) {
    size_t i = 1;
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        fputs(helpText, stdout);
        exit(0);
    }
    if (args.size() == 2 && args[1] == "--version") {
        printf("vek-exec %s\n", VEK_VERSION);
        exit(0);
    }
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        long n = 0;
        if (a == "--") {
            ++i;
            break;
        }
        if (a.compare(0, 1, "-") != 0) break; // the program, without "--"
        if (isFlag(a, "--help") || isFlag(a, "-h")) {
            fputs(helpText, stdout);
            exit(0);
        } else if (isFlag(a, "--listen-fds")) {
            options.listenFds = true;
        } else if (isFlag(a, "--stdin")) {
            options.onStdin = true;
        } else if (takeValue(args, &i, "--env", &v)) {
            size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0)
                fail(EXIT_USAGE, "--env takes NAME=FORMAT, not \"%s\"", v.c_str());
            options.env.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (takeValue(args, &i, "--id", &v)) {
            if (!parseLong(v, 0, INT_MAX, &n))
                fail(EXIT_USAGE, "--id takes the instance id ($INSTANCE_ID), not \"%s\"",
                     v.c_str());
            options.id = n;
        } else if (takeValue(args, &i, "--ready-after", &v)) {
            if (!parseSeconds(v, &options.readyAfterMillis))
                fail(EXIT_USAGE, "--ready-after takes seconds, not \"%s\"", v.c_str());
            options.readyNotify = false;
        } else if (takeValue(args, &i, "--ready", &v)) {
            if (!parseReady(v))
                fail(EXIT_USAGE, "--ready takes notify, notify:SECONDS or after:SECONDS, not \"%s\"", v.c_str());
        } else if (takeValue(args, &i, "--stop-timeout", &v)) {
            if (!parseSeconds(v, &options.stopTimeoutMillis))
                fail(EXIT_USAGE, "--stop-timeout takes seconds, not \"%s\"", v.c_str());
        } else if (takeValue(args, &i, "--exit-map", &v)) {
            if (!parseExitMap(v))
                fail(EXIT_USAGE, "--exit-map takes FROM=TO,... with codes 0..255 or TO=recycle, not \"%s\"",
                     v.c_str());
        } else if (parseSystemOption(args, &i)) {
        } else {
            fail(EXIT_USAGE, "unknown option %s (see vek-exec --help)", a.c_str());
        }
    }
    for (; i < args.size(); ++i) options.program.push_back(args[i]);
    if (options.program.empty()) fail(EXIT_USAGE, "no program given: vek-exec [OPTIONS] -- PROGRAM [ARGS...]");
    for (const ExitMapEntry& e : options.exitMap)
        if (e.to < 0 && options.id < 0)
            fail(EXIT_USAGE, "--exit-map ...=recycle needs --id $INSTANCE_ID (the state byte to write)");
    checkSystemOptions();
}

std::string substitute(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const Listener& l : listeners) {
            size_t n = strlen(l.token);
            if (text.compare(i, n, l.token) == 0) {
                if (l.result != 0)
                    fail(EXIT_NO_LISTENER, "%s is used, but vek handed over no such listener (%s is not set)",
                         l.token, l.envName);
                out += std::to_string(l.number);
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

int mapExitCode(int code) {
    for (const ExitMapEntry& e : options.exitMap)
        if (e.from == code) return e.to;
    return code;
}

void adoptListeners() {
    int adopted = 0;
    for (Listener& l : listeners) {
        VekHandoffInfo info;
        l.result = vekAdoptListener(l.envName, &l.socket, &info);
        if (l.result < 0) fail(EXIT_HANDOFF, "%s", info.message);
        if (l.result == 0) ++adopted;
    }
    if (adopted == 0)
        fail(EXIT_NO_LISTENER, "vek handed over no listener (neither HTTP_HANDLE nor SSL_HANDLE is set)");
    if (options.onStdin && listeners[0].result != 0)
        fail(EXIT_NO_LISTENER, "--stdin needs the HTTP listener, and HTTP_HANDLE is not set");
    // Where the server will find each socket: from 3 on in systemd's
    // convention, else at the number it was inherited at.
    int next = 3;
    for (Listener& l : listeners)
        if (l.result == 0) l.number = options.listenFds ? next++ : (long)l.socket;
}

