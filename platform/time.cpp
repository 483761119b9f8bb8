// Clocks and sleeping: the monotonic tick count, the local time, and Sleep,
// whose alertable form wakes for queued APCs.
#include "platform/layer.h"

#include <climits>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace layer {

// Reads the monotonic clock, so setting the wall clock doesn't move a deadline built on it; the
// part below a millisecond is dropped.
long long nowMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Turns a deadline on the nowMillis clock into a poll timeout: -1 waits without limit, 0 means the
// deadline has passed. A DWORD wait can exceed INT_MAX milliseconds (3000000000 gives 2147483647
// here), so callers must poll again until the deadline itself is reached.
int pollSlice(DWORD milliseconds, long long deadline) {
    if (milliseconds == INFINITE) return -1;
    long long left = deadline - nowMillis();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : (int)left;
}

// Seconds from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr int64_t fileTimeEpochOffset = 11644473600LL;

FILETIME fileTimeOf(const struct timespec& t) {
    // Counts in units of 100 ns, dropping the rest: 250 ns after the 1970 epoch gives
    // 116444736000000000 + 2.
    uint64_t ticks = (uint64_t)(t.tv_sec + fileTimeEpochOffset) * 10000000ull +
                     (uint64_t)t.tv_nsec / 100;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    return ft;
}

} // namespace layer

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    int wakeFd = bAlertable ? layer::apcWakeFd() : -1;
    if (wakeFd < 0) {
        Sleep(dwMilliseconds);
        return 0;
    }
    // The 0 for INFINITE is never compared: pollSlice and the check ending the loop both test for
    // INFINITE first.
    long long deadline = dwMilliseconds == INFINITE ? 0 : layer::nowMillis() + dwMilliseconds;
    int childFd = layer::childWakeFd();
    for (;;) {
        // An adopted process that ended is reaped meanwhile.
        struct pollfd p[2] = {{wakeFd, POLLIN, 0}, {childFd, POLLIN, 0}};
        layer::settleChildren();
        int r = poll(p, childFd >= 0 ? 2 : 1, layer::pollSlice(dwMilliseconds, deadline));
        // With no childFd, poll gets one entry and p[1].revents keeps its initial 0.
        if (r > 0 && (p[1].revents & POLLIN)) layer::reapWoken();
        // If runQueuedApcs returns false, the wait goes on towards the same deadline, as it does
        // after a signal interrupts poll.
        if (r > 0 && (p[0].revents & POLLIN) && layer::runQueuedApcs()) return WAIT_IO_COMPLETION;
        if (dwMilliseconds != INFINITE && layer::nowMillis() >= deadline) return 0;
    }
}

ULONGLONG GetTickCount64(void) { return (ULONGLONG)layer::nowMillis(); }

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    layer::settleChildren();
    if (dwMilliseconds == INFINITE) {
        // pause returns after each handled signal, hence the loop.
        for (;;) pause();
    }
    struct timespec left = {(time_t)(dwMilliseconds / 1000), (long)(dwMilliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the unslept time in left, so the retry sleeps only the
    // remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    lpSystemTime->wYear = (WORD)(local.tm_year + 1900);
    lpSystemTime->wMonth = (WORD)(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = (WORD)local.tm_wday;
    lpSystemTime->wDay = (WORD)local.tm_mday;
    lpSystemTime->wHour = (WORD)local.tm_hour;
    lpSystemTime->wMinute = (WORD)local.tm_min;
    // A leap second shows as 59, the largest value Windows gives.
    lpSystemTime->wSecond = (WORD)(local.tm_sec > 59 ? 59 : local.tm_sec);
    lpSystemTime->wMilliseconds = (WORD)(now.tv_nsec / 1000000);
}
