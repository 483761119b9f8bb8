/*
 * sample-instance: a small instance program for vek, written against the
 * child library alone (vekchild.h). It takes over the listening sockets that
 * vek hands it, answers every HTTP request with the instance id and its pid,
 * recycles when vek asks, and stops in order when vek stops it.
 *
 * Its progArgs.config:
 *     /usr/lib/vek/sample-instance
 *     --id=$INSTANCE_ID
 *
 * It speaks plain HTTP/1.0 and knows no TLS: on an HTTPS port it answers in
 * clear text too. It serves one connection at a time.
 */
#include "vekchild.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Any exit code but 0, 1, 255 and -1: vek goes on (starts a replacement). */
#define EXIT_RECYCLED 3
/* How long the old instance goes on serving beside its replacement. */
#define RECYCLE_OVERLAP_SECONDS 2
/* A client that sends nothing must not hold the instance for long. */
#define REQUEST_TIMEOUT_MILLIS 5000

static volatile sig_atomic_t stopRequested = 0;

/* ---- The little that differs between the systems ---------------------------------- */

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

/* vek asks an instance to stop with Ctrl-C on the instance's console. */
static BOOL WINAPI onConsoleEvent(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    stopRequested = 1;
    return TRUE;
}

static void watchStopRequests(void) { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
static long currentPid(void) { return (long)GetCurrentProcessId(); }
static int interrupted(void) { return 0; }
static int fitsSelect(vek_socket s) { (void)s; return 1; } /* an fd_set lists sockets */
static void closeSocket(vek_socket s) { closesocket(s); }
static void shutdownSend(vek_socket s) { shutdown(s, SD_SEND); }
static void setReceiveTimeout(vek_socket s, long millis) {
    DWORD t = (DWORD)millis;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&t, sizeof t);
}

/* vek and every instance share the state file: never truncate it. */
static int writeStateByte(long id, unsigned char value) {
    int fd = _open(".tarv\\private\\state", _O_WRONLY | _O_CREAT | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
    if (fd < 0) return -1;
    int ok = _lseek(fd, id, SEEK_SET) == id && _write(fd, &value, 1) == 1;
    return _close(fd) == 0 && ok ? 0 : -1;
}

#else
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* vek asks an instance to stop with SIGTERM; Ctrl-C in a terminal is SIGINT. */
static void onStopSignal(int signo) {
    (void)signo;
    stopRequested = 1;
}

static void watchStopRequests(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal; /* no SA_RESTART: the wait below ends at once */
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN); /* a client that left is no reason to end */
}

static long currentPid(void) { return (long)getpid(); }
static int interrupted(void) { return errno == EINTR; }
static int fitsSelect(vek_socket s) { return s < FD_SETSIZE; } /* an fd_set is a bit field */
static void closeSocket(vek_socket s) { close(s); }
static void shutdownSend(vek_socket s) { shutdown(s, SHUT_WR); }
static void setReceiveTimeout(vek_socket s, long millis) {
    struct timeval t;
    t.tv_sec = millis / 1000;
    t.tv_usec = (millis % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

/* vek and every instance share the state file: never truncate it. */
static int writeStateByte(long id, unsigned char value) {
    int fd = open(".tarv/private/state", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    int ok = pwrite(fd, &value, 1, (off_t)id) == 1;
    return close(fd) == 0 && ok ? 0 : -1;
}
#endif

/* ---- HTTP ------------------------------------------------------------------------- */

static long instanceId = 0;

static void sendAll(vek_socket client, const char* data, size_t size) {
    while (size > 0) {
        int n = (int)send(client, data, (int)size, 0);
        if (n < 0 && interrupted()) continue;
        if (n <= 0) return;
        data += n;
        size -= (size_t)n;
    }
}

/* Reads the request head (bounded) and answers it: GET / says who answered. */
static void answer(vek_socket client) {
    char head[8192];
    size_t got = 0;
    setReceiveTimeout(client, REQUEST_TIMEOUT_MILLIS);
    while (got < sizeof head - 1) {
        int n = (int)recv(client, head + got, (int)(sizeof head - 1 - got), 0);
        if (n < 0 && interrupted()) continue;
        if (n <= 0) break;
        got += (size_t)n;
        head[got] = 0;
        if (strstr(head, "\r\n\r\n") != NULL || strstr(head, "\n\n") != NULL) break;
    }
    head[got] = 0;

    int isGet = strncmp(head, "GET ", 4) == 0;
    int isHead = strncmp(head, "HEAD ", 5) == 0;
    const char* target = isGet ? head + 4 : isHead ? head + 5 : "";
    int root = target[0] == '/' && (target[1] == ' ' || target[1] == '?' || target[1] == '\r' ||
                                    target[1] == '\n');
    char body[128];
    const char* status = "200 OK";
    if (!isGet && !isHead) {
        status = "405 Method Not Allowed";
        snprintf(body, sizeof body, "only GET and HEAD\n");
    } else if (!root) {
        status = "404 Not Found";
        snprintf(body, sizeof body, "not found\n");
    } else {
        snprintf(body, sizeof body, "instance %ld pid %ld\n", instanceId, currentPid());
    }
    char response[512];
    int length = snprintf(response, sizeof response,
                          "HTTP/1.0 %s\r\nContent-Type: text/plain\r\nContent-Length: %u\r\n"
                          "Connection: close\r\n\r\n%s",
                          status, (unsigned)strlen(body), isHead ? "" : body);
    sendAll(client, response, (size_t)length);

    /* Half-close, then let the client finish (bounded): unread bytes would turn
       the close into a reset that can lose the answer. */
    shutdownSend(client);
    setReceiveTimeout(client, 1000);
    for (;;) {
        int n = (int)recv(client, head, (int)sizeof head, 0);
        if (n < 0 && interrupted()) continue;
        if (n <= 0) break;
    }
    closeSocket(client);
}

/* ---- Start, serve, stop ----------------------------------------------------------- */

static long parseId(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--id=", 5) != 0) continue;
        char* end = NULL;
        long id = strtol(argv[i] + 5, &end, 10);
        if (end != argv[i] + 5 && *end == 0 && id >= 0) return id;
    }
    return 0;
}

int main(int argc, char** argv) {
    const char* names[2] = {"HTTP_HANDLE", "SSL_HANDLE"};
    vek_socket listeners[2];
    int count = 0;
    instanceId = parseId(argc, argv);
    watchStopRequests();

    for (int i = 0; i < 2; ++i) {
        VekHandoffInfo info;
        int rc = vekAdoptListener(names[i], &listeners[count], &info);
        if (rc < 0) {
            /* 1 tells vek that the instance failed: it stops instead of retrying. */
            fprintf(stderr, "sample-instance %ld: %s\n", instanceId, info.message);
            return 1;
        }
        if (rc == 0 && !fitsSelect(listeners[count])) {
            fprintf(stderr, "sample-instance %ld: the socket from %s is beyond what select takes\n",
                    instanceId, names[i]);
            return 1;
        }
        if (rc == 0) ++count;
    }
    if (count == 0) {
        fprintf(stderr, "sample-instance %ld: no listener was handed over: run it under vek\n",
                instanceId);
        return 1;
    }
    printf("sample-instance %ld pid %ld serving\n", instanceId, currentPid());
    fflush(stdout);

    time_t recycleBy = 0;
    while (!stopRequested && (recycleBy == 0 || time(NULL) < recycleBy)) {
        if (recycleBy == 0 && vekWaitRecycleRequest(0) == 1) {
            /* Ask for the replacement, serve beside it a moment, then end. */
            printf("sample-instance %ld pid %ld recycling\n", instanceId, currentPid());
            fflush(stdout);
            if (writeStateByte(instanceId, 32) != 0)
                fprintf(stderr, "sample-instance %ld: cannot write the state file\n", instanceId);
            recycleBy = time(NULL) + RECYCLE_OVERLAP_SECONDS;
        }
        fd_set ready;
        FD_ZERO(&ready);
        vek_socket highest = listeners[0];
        for (int i = 0; i < count; ++i) {
            FD_SET(listeners[i], &ready);
            if (listeners[i] > highest) highest = listeners[i];
        }
        /* Short waits, so that a stop or recycle request is seen at once. */
        struct timeval slice = {0, 200 * 1000};
        int n = select((int)highest + 1, &ready, NULL, NULL, &slice);
        if (n < 0 && !interrupted()) {
            fprintf(stderr, "sample-instance %ld: cannot wait for connections\n", instanceId);
            return 1;
        }
        for (int i = 0; n > 0 && i < count; ++i) {
            if (!FD_ISSET(listeners[i], &ready)) continue;
            vek_socket client = accept(listeners[i], NULL, NULL);
            if (client != VEK_INVALID_SOCKET) answer(client);
        }
    }

    for (int i = 0; i < count; ++i) closeSocket(listeners[i]);
    if (stopRequested) {
        printf("sample-instance %ld pid %ld stopping\n", instanceId, currentPid());
        return 0;
    }
    return EXIT_RECYCLED;
}
