/*
 * tiny_server: the one instance program of the benchmarks, run unchanged under
 * vek, under the spawn loop, under systemd-socket-activate and under
 * start_server, so that only the supervisors differ. Plain C, no C++ runtime.
 *
 * It takes its listening socket from whichever hand-off it finds:
 *   HTTP_HANDLE          a pipe carrying vek's 628-byte record, then end of file;
 *                        the record names the inherited descriptor at offset 112
 *   LISTEN_FDS           systemd's protocol: the socket is descriptor 3
 *   SERVER_STARTER_PORT  start_server's "host:port=fd"; the descriptor follows '='
 * and answers every HTTP request with a 3-byte body, keeping connections open
 * unless the request asks to close.
 *
 * Options:
 *   --exit=CODE     exit with CODE as soon as the socket is taken (crash loop)
 *   --delay=MS      sleep MS before taking the socket (a slow-starting program)
 *   --recycle=MS    MS after serving began, write 32 into its byte of vek's state
 *                   file (.tarv/private/state at offset --id) to ask for a
 *                   replacement, keep serving for --grace=MS more, then drain
 *   --grace=MS      default 1000
 *   --id=N          the instance id (vek's $INSTANCE_ID)
 *   --pidfile=PATH  write the process id there, making its directory, as an
 *                   instance of a recycling vek does (logs/<id>/tarv.pid)
 *   --cpu=N         run on CPU N only, so that two instances side by side
 *                   serve no more than one: recycling then cannot look
 *                   faster than serving from one process
 * With --recycle, the byte is set to 1 at start, as a running instance's.
 * Draining (after the grace, or at SIGTERM as start_server sends it): close the
 * listening socket, answer each open connection's next request with
 * "Connection: close", and exit with code 2 once none is left (or after 2 s).
 * A request for /exit is answered, then the program exits with code 2.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define RECORD_SIZE 628
#define RECORD_DESCRIPTOR 112
#define MAX_CLIENTS 256
#define BUFFER_SIZE 4096
#define DRAIN_MILLIS 2000

static const char okReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
static const char closeReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";

struct Client {
    int fd;
    size_t used;
    char buffer[BUFFER_SIZE];
};

static struct Client clients[MAX_CLIENTS];
static int clientCount;
static volatile sig_atomic_t termRequested;

static long long nowMillis(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void sleepMillis(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static void onTerm(int sig)
{
    (void)sig;
    termRequested = 1;
}

static const char* textOption(int argc, char** argv, const char* name)
{
    size_t n = strlen(name);
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') return argv[i] + n + 1;
    return NULL;
}

static long option(int argc, char** argv, const char* name, long fallback)
{
    const char* text = textOption(argc, argv, name);
    return text != NULL ? atol(text) : fallback;
}

static void writePidFile(const char* path)
{
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", path);
    char* slash = strrchr(dir, '/');
    if (slash != NULL) {
        *slash = 0;
        mkdir(dir, 0777);
    }
    FILE* f = fopen(path, "w");
    if (f == NULL) return;
    fprintf(f, "%ld", (long)getpid());
    fclose(f);
}

/* The listening descriptor of whichever hand-off is present, or -1. */
static int takeListener(void)
{
    const char* pipeText = getenv("HTTP_HANDLE");
    if (pipeText != NULL) {
        int pipeFd = atoi(pipeText);
        unsigned char record[RECORD_SIZE];
        size_t got = 0;
        for (;;) {
            ssize_t n = read(pipeFd, got < RECORD_SIZE ? record + got : record,
                             got < RECORD_SIZE ? RECORD_SIZE - got : sizeof record);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += (size_t)n;
        }
        close(pipeFd);
        if (got != RECORD_SIZE) return -1;
        const unsigned char* p = record + RECORD_DESCRIPTOR;
        return (int)((unsigned)p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16 |
                     (unsigned)p[3] << 24);
    }
    if (getenv("LISTEN_FDS") != NULL) return 3;
    const char* starter = getenv("SERVER_STARTER_PORT");
    if (starter != NULL) {
        const char* eq = strrchr(starter, '=');
        return eq != NULL ? atoi(eq + 1) : -1;
    }
    return -1;
}

static void writeStateByte(long id, unsigned char value)
{
    int fd = open(".tarv/private/state", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (pwrite(fd, &value, 1, (off_t)id) != 1) perror("tiny_server: state");
    close(fd);
}

static void dropClient(int index)
{
    close(clients[index].fd);
    clients[index] = clients[--clientCount];
}

static int sendAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) return -1;
        data += n;
        length -= (size_t)n;
    }
    return 0;
}

/* Reads what arrived and answers every complete request. Returns 0 to keep the
   connection, 1 when it was closed, 2 when /exit was asked for. */
static int serveClient(int index, int draining)
{
    struct Client* c = &clients[index];
    ssize_t n = recv(c->fd, c->buffer + c->used, sizeof c->buffer - 1 - c->used, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) {
        dropClient(index);
        return 1;
    }
    c->used += (size_t)n;
    c->buffer[c->used] = 0;
    for (;;) {
        char* end = strstr(c->buffer, "\r\n\r\n");
        if (end == NULL) break;
        size_t requestLength = (size_t)(end + 4 - c->buffer);
        int exitAsked = strncmp(c->buffer, "GET /exit", 9) == 0;
        int closeAsked = draining || exitAsked || strstr(c->buffer, "Connection: close") != NULL ||
                         strstr(c->buffer, "HTTP/1.0") != NULL;
        memmove(c->buffer, c->buffer + requestLength, c->used - requestLength + 1);
        c->used -= requestLength;
        if (closeAsked) {
            sendAll(c->fd, closeReply, sizeof closeReply - 1);
            shutdown(c->fd, SHUT_WR);
            dropClient(index);
            return exitAsked ? 2 : 1;
        }
        if (sendAll(c->fd, okReply, sizeof okReply - 1) != 0) {
            dropClient(index);
            return 1;
        }
    }
    if (c->used == sizeof c->buffer - 1) {
        dropClient(index);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    long exitCode = option(argc, argv, "--exit", -1);
    long delay = option(argc, argv, "--delay", 0);
    long recycleAfter = option(argc, argv, "--recycle", -1);
    long grace = option(argc, argv, "--grace", 1000);
    long id = option(argc, argv, "--id", 0);

    signal(SIGPIPE, SIG_IGN);
    struct sigaction term;
    memset(&term, 0, sizeof term);
    term.sa_handler = onTerm;
    sigaction(SIGTERM, &term, NULL);

    long cpu = option(argc, argv, "--cpu", -1);
    const char* pidFile = textOption(argc, argv, "--pidfile");

    if (recycleAfter >= 0) writeStateByte(id, 1);
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET((int)cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    if (pidFile != NULL) writePidFile(pidFile);
    if (delay > 0) sleepMillis(delay);
    int listener = takeListener();
    if (listener < 0) {
        fprintf(stderr, "tiny_server: no listening socket handed over\n");
        return 3;
    }
    if (exitCode >= 0) return (int)exitCode;
    fcntl(listener, F_SETFD, FD_CLOEXEC);
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);

    long long started = nowMillis();
    long long drainAt = -1, recycleAt = recycleAfter >= 0 ? started + recycleAfter : -1;
    long long giveUpAt = -1;
    struct pollfd fds[MAX_CLIENTS + 1];
    for (;;) {
        long long now = nowMillis();
        if (recycleAt >= 0 && now >= recycleAt) {
            writeStateByte(id, 32);
            recycleAt = -1;
            drainAt = now + grace;
        }
        if ((termRequested || (drainAt >= 0 && now >= drainAt)) && listener >= 0) {
            close(listener);
            listener = -1;
            giveUpAt = now + DRAIN_MILLIS;
        }
        int draining = listener < 0;
        if (draining && (clientCount == 0 || now >= giveUpAt)) break;

        int count = 0;
        if (listener >= 0) fds[count++] = (struct pollfd){listener, POLLIN, 0};
        for (int i = 0; i < clientCount; ++i) fds[count++] = (struct pollfd){clients[i].fd, POLLIN, 0};
        /* Asleep until a request, a timer of its own, or SIGTERM (which
           interrupts poll: the handler is installed without SA_RESTART). */
        long long wake = recycleAt >= 0 ? recycleAt
                       : drainAt >= 0 && listener >= 0 ? drainAt
                       : draining ? giveUpAt : -1;
        int timeout = wake < 0 ? -1 : wake > now ? (int)(wake - now) : 0;
        if (poll(fds, (nfds_t)count, timeout) < 0 && errno != EINTR) return 4;

        /* Serve the clients polled (indices shift as clients drop; recheck by fd). */
        int first = listener >= 0 ? 1 : 0;
        for (int k = first; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            for (int i = 0; i < clientCount; ++i) {
                if (clients[i].fd != fds[k].fd) continue;
                if (serveClient(i, draining) == 2) goto done;
                break;
            }
        }
        if (listener >= 0 && (fds[0].revents & POLLIN)) {
            for (;;) {
                int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                if (clientCount == MAX_CLIENTS) {
                    close(fd);
                    continue;
                }
                clients[clientCount].fd = fd;
                clients[clientCount].used = 0;
                ++clientCount;
                /* Most requests are already there; answer without another poll. */
                if (serveClient(clientCount - 1, 0) == 2) goto done;
            }
        }
    }
done:
    return 2;
}
