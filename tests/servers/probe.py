"""A stand-in server for the vek-exec tests: it finds its listening sockets
the way the option under test passes them, reports what it was given, serves
HTTP, and logs the signals it receives.

  probe.py --report FILE [--fd N] [--listen-fds] [--stdin] [--env-fd NAME]
           [--notify-after MS] [--ignore-term] [--worker] [--release FILE]
           [--version-file FILE] [ARG...]

GET / answers "probe <pid>"; GET /exit/N answers, then exits with N.
TERM, INT and QUIT end it with 0 (logged first) unless --ignore-term, once
the requests it has taken are answered;
HUP, USR1 and USR2 are only logged. Signals go to FILE.signals, one
"<name> <unix time>" a line.

--release FILE plays a broken release when FILE exists at the start: "exit MS
CODE" ends with CODE after MS milliseconds, "hang" never gets ready; either
way without ever accepting a connection, as a server failing its start-up.
FILE is read before the report is written, which says "release=" and its
words (or "none"), so that a test may change FILE once it has the report.

--version-file FILE: the release it runs, as a server loads its code at its
start: the report says "version=" and the first line of FILE then.
"""
import os
import select
import signal
import socket
import stat
import sys
import threading
import time

args = sys.argv[1:]
report = None
fd_sources = []
notify_after = None
ignore_term = False
worker = False
release = None
version_file = None
i = 0
while i < len(args):
    a = args[i]
    if a == "--report":
        report = args[i + 1]; i += 1
    elif a.startswith("--fd="):
        fd_sources.append(int(a[5:]))
    elif a == "--fd":
        fd_sources.append(int(args[i + 1])); i += 1
    elif a == "--listen-fds":
        fd_sources += [3 + k for k in range(int(os.environ.get("LISTEN_FDS", "0")))]
    elif a == "--stdin":
        fd_sources.append(0)
    elif a == "--env-fd":
        fd_sources.append(int(os.environ[args[i + 1]].rstrip(";"))); i += 1
    elif a == "--notify-after":
        notify_after = int(args[i + 1]); i += 1
    elif a == "--ignore-term":
        ignore_term = True
    elif a == "--worker":
        worker = True
    elif a == "--release":
        release = args[i + 1]; i += 1
    elif a == "--version-file":
        version_file = args[i + 1]; i += 1
    i += 1


def describe(fd):
    try:
        st = os.fstat(fd)
    except OSError:
        return None
    if not stat.S_ISSOCK(st.st_mode):
        return "file"
    s = socket.socket(fileno=os.dup(fd))
    try:
        listening = s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
        port = s.getsockname()[1] if s.family in (socket.AF_INET, socket.AF_INET6) else 0
        return "listen:%d" % port if listening else "socket"
    except OSError:
        return "socket"
    finally:
        s.close()


def write_report():
    lines = ["pid=%d" % os.getpid(), "pgid=%d" % os.getpgrp(), "ppid=%d" % os.getppid(),
             "started=%.3f" % time.time()]
    lines += ["arg%d=%s" % (k, v) for k, v in enumerate(sys.argv)]
    if version_file is not None:
        with open(version_file) as f:
            lines.append("version=" + f.readline().strip())
    if release is not None:
        lines.append("release=" + (" ".join(release_words) if release_words else "none"))
    for name in ("LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "NOTIFY_SOCKET", "HTTP_HANDLE",
                 "SSL_HANDLE", "NGINX", "PROBE_EXTRA"):
        lines.append("env.%s=%s" % (name, os.environ.get(name, "unset")))
    fds = []
    for name in sorted(os.listdir("/proc/self/fd"), key=int):
        d = describe(int(name))
        if d is not None:
            fds.append("%s=%s" % (name, d))
    lines.append("fds=" + ",".join(fds))
    tmp = report + ".tmp"
    os.makedirs(os.path.dirname(report) or ".", exist_ok=True)
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(tmp, report)


def log_signal(signo, frame):
    name = signal.Signals(signo).name[3:]
    with open(report + ".signals", "a") as f:
        f.write("%s %.3f\n" % (name, time.time()))
    global stopping
    if signo in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT) and not ignore_term:
        stopping = True


stopping = False


# The report first, so that it lists what was inherited and nothing of ours.
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1,
          signal.SIGUSR2):
    signal.signal(s, log_signal)
release_words = None
if release is not None and os.path.exists(release):
    with open(release) as f:
        release_words = f.read().split()
write_report()
if release_words:
    words = release_words
    if words[0] == "exit":
        time.sleep(int(words[1]) / 1000.0)
        os._exit(int(words[2]))
    while not stopping:
        time.sleep(0.05)
    os._exit(0)
listeners = [socket.socket(fileno=os.dup(fd)) for fd in fd_sources]
if worker:
    # A child in the server's process group, as a pre-forking server has.
    if os.fork() == 0:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            time.sleep(3600)


def notify():
    time.sleep(notify_after / 1000.0)
    path = os.environ.get("NOTIFY_SOCKET", "")
    if not path:
        return
    if path.startswith("@"):
        path = "\0" + path[1:]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.sendto(b"STATUS=up\nREADY=1\n", path)
    s.close()


if notify_after is not None:
    threading.Thread(target=notify, daemon=True).start()


def serve(listener):
    # The listening socket is shared with the other generation: it is waited
    # on with select, never made non-blocking, so that a stop takes no new
    # client and loses none it took.
    while not stopping:
        if not select.select([listener], [], [], 0.05)[0]:
            continue
        conn, _ = listener.accept()
        data = b""
        conn.settimeout(5)
        try:
            while b"\r\n\r\n" not in data and b"\n\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        target = data.split(b" ")[1].decode() if data.count(b" ") >= 2 else "/"
        body = ("probe %d\n" % os.getpid()).encode()
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                     % (len(body), body))
        conn.close()
        if target.startswith("/exit/"):
            os._exit(int(target[6:]))


threads = [threading.Thread(target=serve, args=(listener,), daemon=True) for listener in listeners]
for t in threads:
    t.start()
while not stopping:
    time.sleep(0.05)
# A thread still in accept lost the client to another process: nothing to wait for.
deadline = time.time() + 2
for t in threads:
    t.join(max(0, deadline - time.time()))
os._exit(0)
