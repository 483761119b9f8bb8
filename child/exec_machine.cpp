// vek-exec's recycle machine (see exec_machine.h): the same generations,
// readiness and failure rules on both systems.
#include "child/exec_machine.h"

#include "child/exec_options.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

Supervision sup;

namespace {

// vek polls the state byte every 50 ms and starts the replacement at once.
const long replacementStartMillis = 10000;
// The old generation's own bound on top of the replacement's: the replacement
// says itself when it missed its bound, this only covers one that hangs.
const long replacementReadyMarginMillis = 10000;
// vek's stop waits 30 seconds for an instance and then ends the instance and
// what it started: end the server's processes first.
const long stopGraceMillis = 25000;
// Refused hand-over connections named on the output per recycle.
const int refusedLinesPerRecycle = 3;
// vek starts a replacement on a change of the byte to 32, which it reads every
// 50 ms: a byte put back to neutral stays so for a few of its polls before a
// held request writes 32 again, or vek would see no change.
const long neutralByteMillis = 250;

bool writeStateByte(int value) { return writeStateByteAt(options.id, value); }

int readStateByte() {
    unsigned char bytes[4096];
    if (options.id >= (long)sizeof bytes) return -1;
    int n = readStateBytes(bytes, (int)options.id + 1);
    return n > options.id ? bytes[options.id] : -1;
}

void beginRecycle(const char* why) {
    say("%s: starting a replacement for instance %ld", why, options.id);
    std::string reason;
    sup.listenFd = handover::listenFor(sup.vek, options.id, &reason);
    if (sup.listenFd == handover::none) {
        say("cannot open the hand-over channel: %s; the server goes on", reason.c_str());
        return;
    }
    if (!writeStateByte(32)) {
        say("cannot write the state byte in %s/.tarv/private/state: %s; the server goes on", sup.home.c_str(),
            lastErrorText().c_str());
        handover::close(&sup.listenFd);
        return;
    }
    sup.phase = PHASE_WAIT_START;
    sup.recycleStartedAt = nowMillis();
    sup.phaseDeadline = sup.recycleStartedAt + replacementStartMillis;
    sup.refusedSaid = 0;
    sup.mergedSaid = false;
}

long readyBoundMillis() { return options.readyNotify ? options.notifyTimeoutMillis : options.readyAfterMillis; }

// Codes beyond a byte are Windows' (0xC0000005 for an access violation).
std::string codeText(int code) {
    if (code >= 0 && code <= 255) return std::to_string(code);
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", (unsigned)code);
    return hex;
}

// The server ended by itself: nobody asked it to stop and no replacement
// takes over. That means what it means for a server, whatever its code (an
// uncaught exception ends Python with 1, a configuration error ends lighttpd
// with 255, and vek would read either as an order): one that was ready had
// served and is started again; one that never got ready failed to start, and
// starting it again would only fail again. Only --exit-map gives a code
// another meaning.
[[noreturn]] void finishOwnEnd() {
    std::string code = codeText(sup.serverRawCode);
    double ran = secondsSince(sup.startedAt);
    if (sup.serverMapped) {
        say("the server ended with code %s after %.1f s; passed on as %d (--exit-map)", code.c_str(), ran,
            sup.serverCode);
        finish(sup.serverCode);
    }
    if (sup.ready) {
        say("the server ended by itself with code %s after serving %.1f s; exit code 2, so that vek starts it again",
            code.c_str(), ran);
        finish(EXIT_START_AGAIN);
    }
    say("the server ended with code %s %.1f s after its start, before it was ready: a failed start; exit code 1, "
        "so that vek stops",
        code.c_str(), ran);
    finish(EXIT_SETUP_FAILED);
}

// The recycle did not happen: this server keeps serving and can be recycled again.
void recycleFailed(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sayLine(fmt, ap);
    va_end(ap);
    handover::close(&sup.listenFd);
    handover::close(&sup.successorFd);
    clearStateRequest();
    sup.phase = PHASE_SERVING;
    if (sup.serverGone) finishOwnEnd();
}

void stopOldServer() {
    sup.phase = PHASE_STOPPING;
    sup.stopAskedAt = nowMillis();
    sup.phaseDeadline = sup.stopAskedAt + options.stopTimeoutMillis;
    if (sup.serverGone) finish(EXIT_RECYCLED);
    say("old server (pid %ld) asked to stop with %s", sup.server, stopRequestName());
    askServerToStop();
}

// Takes the replacements that connect while one is awaited.
void acceptReplacement() {
    for (;;) {
        long pid = 0;
        std::string refused;
        handover::Channel conn = handover::acceptFrom(sup.listenFd, sup.vek, &pid, &refused);
        if (conn == handover::none && refused.empty()) return;
        if (conn == handover::none) {
            if (sup.refusedSaid++ < refusedLinesPerRecycle)
                say("refused a hand-over connection from %s", refused.c_str());
            continue;
        }
        if (!handover::send(conn, "claimed")) {
            handover::close(&conn);
            continue;
        }
        sup.successorFd = conn;
        sup.successorPid = pid;
        handover::close(&sup.listenFd);
        // Taken: the byte has done its work, and a later request must be a change.
        clearStateRequest();
        if (sup.serverGone) finish(EXIT_RECYCLED);
        sup.phase = PHASE_WAIT_READY;
        sup.phaseDeadline = nowMillis() + readyBoundMillis() + replacementReadyMarginMillis;
        return;
    }
}

// What the claimed replacement says.
void hearReplacement() {
    std::string m;
    int got;
    while ((got = handover::receive(sup.successorFd, &m)) == 1) {
        if (sup.phase != PHASE_WAIT_READY) continue;
        if (m == "ready") {
            say("replacement (pid %ld) ready after %.1f s", sup.successorPid, secondsSince(sup.recycleStartedAt));
            stopOldServer();
        } else if (m.compare(0, 6, "ended ") == 0) {
            recycleFailed("replacement ended with code %s before it was ready; this server goes on", m.c_str() + 6);
            return;
        } else if (m.compare(0, 9, "notready ") == 0) {
            recycleFailed("the replacement was not ready within %s seconds; this server goes on", m.c_str() + 9);
            return;
        }
    }
    if (got < 0) {
        handover::close(&sup.successorFd);
        if (sup.phase == PHASE_WAIT_READY)
            recycleFailed("replacement ended before it was ready; this server goes on");
    }
}

// Moves the recycling on after a time-out.
void advanceRecycle() {
    long now = nowMillis();
    if (sup.phase == PHASE_WAIT_START && now >= sup.phaseDeadline) {
        recycleFailed("no replacement started within %ld seconds (is /config/vek/recycle/pauseTime set?); "
                      "this server goes on", replacementStartMillis / 1000);
    } else if (sup.phase == PHASE_WAIT_READY && now >= sup.phaseDeadline) {
        handover::send(sup.successorFd, "abandon");
        recycleFailed("the replacement was not ready within %ld seconds; this server goes on",
                      (sup.phaseDeadline - sup.recycleStartedAt) / 1000);
    } else if (sup.phase == PHASE_STOPPING && !sup.serverGone && now >= sup.phaseDeadline) {
        say("the old server did not stop within %ld seconds; killing %s", options.stopTimeoutMillis / 1000,
            serverTreeName());
        killServerTree();
        sup.phaseDeadline = now + 3600 * 1000L;
    }
}

void beginStop() {
    sup.stopRequested = true;
    sup.stopLimitMillis = options.stopTimeoutMillis < stopGraceMillis ? options.stopTimeoutMillis : stopGraceMillis;
    sup.stopDeadline = nowMillis() + sup.stopLimitMillis;
}

// Stops our own server because the recycle it was started for has failed;
// vek-exec then exits with EXIT_RECYCLE_FAILED, which lets vek go on.
void abandonOwnServer() {
    handover::close(&sup.predecessorFd);
    sup.failing = true;
    if (sup.serverGone) finish(EXIT_RECYCLE_FAILED);
    if (!sup.stopRequested) {
        beginStop();
        askServerToStop();
    }
}

void becomeReady() {
    sup.ready = true;
    if (sup.predecessorFd != handover::none && !sup.failing) handover::send(sup.predecessorFd, "ready");
}

// What the old generation says, or its end.
void hearPredecessor() {
    std::string m;
    int got;
    while ((got = handover::receive(sup.predecessorFd, &m)) == 1) {
        if (m == "abandon" && !sup.ready && !sup.failing) {
            say("the old server (instance %ld) stopped waiting for this one; stopping this server",
                sup.predecessorId);
            abandonOwnServer();
            return;
        }
    }
    if (got < 0) {
        handover::close(&sup.predecessorFd);
        if (!sup.ready && !sup.failing)
            say("the old generation (instance %ld) ended before this server was ready; this server goes on alone",
                sup.predecessorId);
    }
}

// A held request, once nothing stands in its way.
void takePendingRecycle() {
    if (!sup.recyclePending || sup.phase != PHASE_SERVING || !sup.ready || sup.predecessorFd != handover::none ||
        sup.failing || sup.serverGone || sup.stopRequested || nowMillis() - sup.stateClearedAt < neutralByteMillis)
        return;
    sup.recyclePending = false;
    beginRecycle("a recycle request held until now");
}

// Readiness by time, and the bound of --ready notify.
void checkReadiness() {
    long sinceStart = nowMillis() - sup.startedAt;
    if (!sup.ready && !sup.serverGone && !options.readyNotify && sinceStart >= options.readyAfterMillis)
        becomeReady();
    if (!sup.ready && !sup.failing && options.readyNotify && sinceStart >= options.notifyTimeoutMillis) {
        long bound = options.notifyTimeoutMillis / 1000;
        if (sup.predecessorFd != handover::none) {
            say("the server was not ready within %ld seconds; stopping it, and the old server goes on", bound);
            handover::send(sup.predecessorFd, "notready " + std::to_string(bound));
            abandonOwnServer();
        } else if (!sup.notReadySaid) {
            // The only server there is: it can be recycled from now on.
            say("the server has not sent READY=1 within %ld seconds", bound);
            sup.notReadySaid = true;
            sup.ready = true;
        }
    }
}

} // namespace

bool recycling() { return options.id >= 0; }

double secondsSince(long millis) { return (nowMillis() - millis) / 1000.0; }

void clearStateRequest() {
    if (recycling() && readStateByte() == 32 && writeStateByte(0)) sup.stateClearedAt = nowMillis();
}

// The old generation that this process replaces: an instance whose byte asks
// for a replacement and that takes this process on its hand-over channel.
// The state file only says where to ask; who answers is checked.
void claimOldGeneration() {
    unsigned char bytes[4096];
    int n = readStateBytes(bytes, (int)sizeof bytes);
    for (long id = 0; id < n; ++id) {
        if (bytes[id] != 32 || id == options.id) continue;
        long old = 0;
        handover::Channel conn = handover::claim(sup.vek, id, &old);
        if (conn == handover::none) continue;
        sup.predecessorFd = conn;
        sup.predecessorId = id;
        sup.predecessorPid = old;
        return;
    }
}

void startAsGeneration() {
    // Start from a neutral byte: a 32 that an earlier holder of this id left
    // would make vek replace this instance at once.
    clearStateRequest();
    if (!recycling()) return;
    claimOldGeneration();
    if (sup.predecessorFd != handover::none)
        say("replacing instance %ld (pid %ld)", sup.predecessorId, sup.predecessorPid);
}

// A set-up error of this process: with an old generation waiting, its recycle
// fails and it goes on serving (vek goes on too); without one, 1 stops vek.
[[noreturn]] void exitAfterSetupFailure(int code) {
    if (sup.predecessorFd == handover::none && sup.vek > 1 && !sup.home.empty()) claimOldGeneration();
    if (sup.predecessorFd != handover::none) {
        handover::send(sup.predecessorFd, "ended " + std::to_string(code));
        exit(EXIT_RECYCLE_FAILED);
    }
    exit(EXIT_SETUP_FAILED);
}

[[noreturn]] void finish(int code) {
    // The next holder of this id must not start with a request to be replaced.
    if (recycling() && sup.phase != PHASE_SERVING) clearStateRequest();
    exit(code);
}

void serverEnded(int code) {
    sup.serverGone = true;
    sup.serverRawCode = code;
    sup.serverCode = mapExitCode(code);
    sup.serverMapped = false;
    sup.serverMarked = false;
    for (const ExitMapEntry& e : options.exitMap) {
        if (e.from != code) continue;
        sup.serverMapped = e.to >= 0;
        sup.serverMarked = e.to < 0;
    }
    // Ready by time is how long it ran, whether or not a turn of the loop came
    // in between to see it.
    if (!sup.ready && !options.readyNotify && nowMillis() - sup.startedAt >= options.readyAfterMillis)
        sup.ready = true;
    if (sup.failing) finish(EXIT_RECYCLE_FAILED);
    if (sup.phase == PHASE_STOPPING) {
        say("old server ended after %.1f s", secondsSince(sup.stopAskedAt));
        finish(EXIT_RECYCLED);
    }
    if (sup.stopRequested) finish(sup.serverMarked ? code : sup.serverCode);
    if (sup.predecessorFd != handover::none && !sup.ready) {
        // A replacement that has ended is never ready: the old server goes on.
        say("the server ended with code %d before it was ready; the old server goes on", code);
        handover::send(sup.predecessorFd, "ended " + std::to_string(code));
        finish(EXIT_RECYCLE_FAILED);
    }
    if (sup.phase == PHASE_WAIT_READY) {
        say("the server ended with code %d while its replacement starts; the replacement takes over", code);
        finish(EXIT_RECYCLED);
    }
    // Waiting for a replacement to connect: it takes over when it comes, or
    // the end is the server's own when none does.
    if (sup.phase == PHASE_WAIT_START) return;
    if (!sup.serverMarked) finishOwnEnd();
    beginRecycle("the server exited with a code marked for recycling");
    if (sup.phase == PHASE_SERVING) finishOwnEnd(); // no recycle could begin
}

void serverReady() {
    if (!sup.ready && !sup.serverGone) becomeReady();
}

// A recycle request: at most one recycle at a time, so that no third server
// starts, and the latest request is never lost. One that comes before this
// server is ready, or while the server it replaced is still stopping, is held
// and done once it can be. One that comes while this generation recycles is
// held too: when the recycle works this process ends, and its replacement
// has the request from vek as well (or started after it); when the recycle
// fails, a request that came meanwhile, perhaps for a release mended in the
// meantime, is carried out after it.
void requestRecycle(const char* why) {
    if (sup.failing) return;
    if (sup.phase == PHASE_SERVING && sup.ready && sup.predecessorFd == handover::none) {
        beginRecycle(why);
        return;
    }
    const char* line = sup.phase != PHASE_SERVING ? "a recycle is under way; the request is held until it has ended"
                       : !sup.ready ? "this server is not ready yet; it is recycled once it is"
                                    : "the server it replaced is still stopping; it is recycled once that has ended";
    sup.recyclePending = true;
    if (!sup.mergedSaid) say("%s: %s", why, line);
    sup.mergedSaid = true;
}

// vek's stop (or one from the console) reaches the server once, as the
// server's own polite request (--stop-signal; Ctrl-C on Windows), bounded by
// --stop-timeout inside vek's grace.
void requestStop() {
    if (sup.serverGone) finish(sup.serverMarked ? EXIT_RECYCLED : sup.serverCode);
    if (sup.stopRequested) return;
    beginStop();
    askServerToStop();
}

void turnMachine() {
    if (sup.listenFd != handover::none) acceptReplacement();
    if (sup.successorFd != handover::none) hearReplacement();
    if (sup.predecessorFd != handover::none) hearPredecessor();
    if (sup.stopRequested && !sup.serverGone && !sup.stopKilled && nowMillis() >= sup.stopDeadline) {
        say("the server did not stop within %ld seconds; killing %s", sup.stopLimitMillis / 1000,
            serverTreeName());
        sup.stopKilled = true;
        killServerTree();
    }
    if (sup.phase != PHASE_SERVING) advanceRecycle();
    if (sup.serverGone && sup.phase == PHASE_STOPPING) finish(EXIT_RECYCLED);
    takePendingRecycle();
    checkReadiness();
}

int machineWaitMillis() {
    long sinceStart = nowMillis() - sup.startedAt;
    long timeout = 1000;
    if (!sup.ready && !options.readyNotify) timeout = options.readyAfterMillis - sinceStart;
    if (!sup.ready && options.readyNotify && !sup.notReadySaid) timeout = options.notifyTimeoutMillis - sinceStart;
    if (sup.phase != PHASE_SERVING || sup.stopRequested) timeout = 20;
    if (sup.recyclePending && sup.ready && nowMillis() - sup.stateClearedAt < neutralByteMillis) timeout = 20;
    if (timeout < 0) timeout = 0;
    if (timeout > 1000) timeout = 1000;
    return (int)timeout;
}
