// The back-off an operator can turn on (--restart-backoff) for instances that
// keep failing at once: a program that is not found, a bad option, a release
// that cannot start. Without it vek relaunches with no delay, however often.
#include "core/core.h"

#include "launch/launch.h"
#include "strings/strings.h"

// An instance that ran this long was no fast failure.
#define FAST_END_MILLIS 10000
// So many fast ends in a row are tolerated before launches wait.
#define FAST_ENDS_TOLERATED 3
#define FIRST_DELAY_MILLIS 1000
#define LONGEST_DELAY_MILLIS 60000

BOOL restartBackoff = FALSE;

static int fastEndsInRow = 0;
// GetTickCount64 before which no launch may start; 0 when none is held.
static ULONGLONG launchesHeldUntil = 0;

int countFastEnd(int fastEnds, ULONGLONG ranMillis)
{
    if (ranMillis >= FAST_END_MILLIS) return 0;
    // Past the longest delay the count no longer matters; it must not overflow.
    return fastEnds < 64 ? fastEnds + 1 : fastEnds;
}

DWORD backoffDelayMillis(int fastEnds)
{
    if (fastEnds <= FAST_ENDS_TOLERATED) return 0;
    DWORD delay = FIRST_DELAY_MILLIS;
    for (int n = FAST_ENDS_TOLERATED + 1; n < fastEnds && delay < LONGEST_DELAY_MILLIS; ++n) delay *= 2;
    return delay < LONGEST_DELAY_MILLIS ? delay : LONGEST_DELAY_MILLIS;
}

void noteInstanceEnd(int id)
{
    ULONGLONG now = GetTickCount64();
    fastEndsInRow = countFastEnd(fastEndsInRow, now - instanceTable[id].launchTick);
    DWORD delay = restartBackoff ? backoffDelayMillis(fastEndsInRow) : 0;
    launchesHeldUntil = delay > 0 ? now + delay : 0;
}

DWORD backoffLeftMillis(void)
{
    if (launchesHeldUntil == 0) return 0;
    ULONGLONG now = GetTickCount64();
    return now < launchesHeldUntil ? (DWORD)(launchesHeldUntil - now) : 0;
}

int secondsRoundedUp(DWORD millis)
{
    return (int)((millis + 999) / 1000);
}

void awaitBackoff(void)
{
    DWORD left = backoffLeftMillis();
    if (left == 0) return;
    printOut(TEXT("Waiting %d s before the next launch: %d instances in a row ended less than 10 s ")
             TEXT("after their launch\n"),
             secondsRoundedUp(left), fastEndsInRow);
    flushAll();
    // The listening sockets stay open meanwhile, so connections queue. The
    // sleep is alertable: a stop request's wake-up ends it at once.
    statusBackoff((DWORD)secondsRoundedUp(left));
    while ((left = backoffLeftMillis()) > 0) {
        SleepEx(statusWaitMillis(left), TRUE);
        noticeRequests();
        statusFlushDue();
    }
    statusBackoff(0);
}
