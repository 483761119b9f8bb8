/*
 * spawn_loop: the least a supervisor can do per crash-loop cycle, as the yard
 * stick for vek's relaunch rate. It owns a listening socket on 127.0.0.1 and,
 * for the given seconds, makes the hand-off vek makes (a pipe whose read end
 * the child inherits and finds in HTTP_HANDLE, one 628-byte record naming the
 * listening descriptor, then close) around posix_spawn and waitpid of the
 * program (every signal at its default in the child, as vek starts its
 * instances), and prints "cycles N seconds S" at the end. With --setsid each
 * child also leads a session of its own, as vek's windowless instances do.
 * Usage: spawn_loop [--setsid] <seconds> <program> [args...]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define RECORD_SIZE 628

extern char** environ;

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

static void put32(unsigned char* at, unsigned value)
{
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
    at[2] = (unsigned char)(value >> 16);
    at[3] = (unsigned char)(value >> 24);
}

int main(int argc, char** argv)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    /* Every signal at its default in the child, as vek starts its instances
     * (glibc's spawn then sets each once instead of asking it first). */
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    if (argc > 1 && strcmp(argv[1], "--setsid") == 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
        ++argv;
        --argc;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: %s [--setsid] <seconds> <program> [args...]\n", argv[0]);
        return 2;
    }
    double duration = atof(argv[1]);

    /* Inheritable, like the socket vek hands over. */
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        perror("spawn_loop: listen");
        return 2;
    }

    /* The record as vek's layer fills it: AF_INET, SOCK_STREAM, IPPROTO_TCP
       in the Windows numbering, and the descriptor the child inherits. */
    unsigned char record[RECORD_SIZE];
    memset(record, 0, sizeof record);
    put32(record + 76, 2);
    put32(record + 88, 1);
    put32(record + 92, 6);
    put32(record + 112, (unsigned)listener);

    long cycles = 0;
    double start = seconds();
    while (seconds() - start < duration) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            perror("spawn_loop: pipe");
            return 2;
        }
        int readEnd = fcntl(ends[0], F_DUPFD, 3); /* the inherited copy */
        close(ends[0]);
        char text[16];
        snprintf(text, sizeof text, "%d", readEnd);
        setenv("HTTP_HANDLE", text, 1);
        pid_t child;
        if (posix_spawn(&child, argv[2], NULL, &attributes, argv + 2, environ) != 0) {
            perror("spawn_loop: spawn");
            return 2;
        }
        /* The read end stays open until the record is written, so that the
           write cannot fail for want of a reader. */
        if (write(ends[1], record, sizeof record) != (ssize_t)sizeof record) {
            perror("spawn_loop: write");
            return 2;
        }
        close(ends[1]);
        close(readEnd);
        int status;
        if (waitpid(child, &status, 0) != child) {
            perror("spawn_loop: wait");
            return 2;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) {
            fprintf(stderr, "spawn_loop: the program did not take the socket\n");
            return 2;
        }
        ++cycles;
    }
    printf("cycles %ld seconds %.3f\n", cycles, seconds() - start);
    return 0;
}
