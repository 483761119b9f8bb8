// Assembly of each instance's command line from the program command entries,
// with the instance's tokens replaced.
#include "launch/launch.h"

#include "config/config.h"
#include "core/fatal.h"
#include "strings/strings.h"

WCHAR* fileName = NULL;

#define CMDLINE_GROWTH 1024

static const WCHAR firstRunToken[] = TEXT("$ISFIRSTRUN");
static const WCHAR instanceIdToken[] = TEXT("$INSTANCE_ID");

// Length of a terminated string; an absent or unterminated one counts as 0.
static size_t textLength(const WCHAR* text)
{
    size_t length = 0;
    if (text == NULL || boundedLength(text, STRSAFE_MAX_CCH, &length) != S_OK) return 0;
    return length;
}

static void releaseText(WCHAR* text)
{
    if (text != NULL) HeapFree(GetProcessHeap(), 0, text);
}

int findSubstring(const WCHAR* haystack, const WCHAR* needle)
{
    size_t h = textLength(haystack);
    size_t n = textLength(needle);
    // An empty needle never matches: no token is empty.
    if (n == 0 || h < n) return -1;
    for (size_t start = 0; start + n <= h; ++start) {
        size_t k = 0;
        while (k < n && haystack[start + k] == needle[k]) ++k;
        if (k == n) return (int)start;
    }
    return -1;
}

WCHAR* replaceToken(WCHAR* text, const WCHAR* token, const WCHAR* replacement)
{
    int position = findSubstring(text, token);
    if (position < 0) return text;

    size_t tokenLength = textLength(token);
    size_t size = textLength(text) - tokenLength + textLength(replacement) + 1;
    WCHAR* result =
        (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size * sizeof(WCHAR));
    if (result == NULL) {
        printOut(TEXT("Unable to allocate space for variable replacement%d\n"),
                 (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_REPLACEMENT);
    }
    if (boundedCopyN(result, size, text, (size_t)position) != S_OK ||
        boundedConcat(result, size, replacement != NULL ? replacement : TEXT("")) != S_OK ||
        boundedConcat(result, size, text + position + tokenLength) != S_OK) {
        printOut(TEXT("Unable to copy into string for variable replacement\n"));
        fatalExit(EXIT_BAD_PATH, MSG_REPLACEMENT);
    }
    return result;
}

WCHAR* replaceInstanceId(int id, int index)
{
    char idText8[DECIMAL_TEXT_SIZE];
    format8(idText8, sizeof idText8, "%d", id);
    WCHAR idText[DECIMAL_TEXT_SIZE];
    toTCHAR(idText, DECIMAL_TEXT_SIZE, idText8);
    return replaceToken(progCmd[index], instanceIdToken, idText);
}

[[noreturn]] static void cmdLineAllocFailure(void)
{
    printOut(TEXT("Unable to allocate memory for cmdLine. Error %d\n"), (int)GetLastError());
    fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_CMDLINE);
}

// Keeps a copy of the first entry as the program's name.
static void recordFileName(const WCHAR* text, size_t length)
{
    WCHAR* copy = (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                    (length + 2) * sizeof(WCHAR));
    if (copy == NULL) {
        printOut(TEXT("Unable to allocate memory for fileName. Error %d\n"), (int)GetLastError());
        fatalExit(EXIT_NO_MEMORY, MSG_NO_MEM_FILENAME);
    }
    if (boundedCopy(copy, length + 2, text) != S_OK) {
        printOut(TEXT("Unable to create file string for cmd. Error %d\n"), (int)GetLastError());
        fatalExit(EXIT_BAD_PATH, MSG_COPY_FIRST_PROGCMD);
    }
    releaseText(fileName);
    fileName = copy;
    printOut(TEXT("fileName: [%s]\n"), fileName);
}

WCHAR* buildCmdLine(int id)
{
    size_t capacity = (size_t)progCmdBytes + 2;
    WCHAR* cmdLine =
        (WCHAR*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, capacity * sizeof(WCHAR));
    if (cmdLine == NULL) cmdLineAllocFailure();
    printOut(TEXT("cmdLine size = %d\n"), (int)capacity);

    const WCHAR* firstRun = instanceTable[id].launchCount == 0 ? TEXT("true") : TEXT("false");
    size_t used = 0;
    // Where the line ends so far. Appending there instead of after a scan of the
    // whole line keeps a long command file linear; the line and every failure
    // stay those of scanning, since nothing in the line is 0 before its end.
    size_t end = 0;
    for (int i = 0; i < progCmdCount; ++i) {
        WCHAR* text = replaceToken(progCmd[i], firstRunToken, firstRun);
        // An entry that held the first-run token keeps its id token as written.
        if (text == progCmd[i]) text = replaceInstanceId(id, i);
        size_t length = textLength(text);

        if (used + length >= capacity) {
            printOut(TEXT("Reallocating cmdLine\n"));
            flushAll();
            WCHAR* grown = (WCHAR*)HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, cmdLine,
                                               (capacity + CMDLINE_GROWTH) * sizeof(WCHAR));
            if (grown == NULL) cmdLineAllocFailure();
            cmdLine = grown;
            capacity += CMDLINE_GROWTH;
        }

        if (i == 0) {
            recordFileName(text, length);
            if (boundedCopy(cmdLine, capacity, text) != S_OK) {
                printOut(TEXT("Unable to copy first entry to cmdLine. Error %d\n"),
                         (int)GetLastError());
                fatalExit(EXIT_BAD_PATH, MSG_CONCAT_PROGCMD);
            }
            end = length;
        } else {
            // A count beyond the largest would fail the scan of the whole line.
            if (capacity > STRSAFE_MAX_CCH ||
                boundedCopy(cmdLine + end, capacity - end, TEXT(" ")) != S_OK ||
                boundedCopy(cmdLine + end + 1, capacity - end - 1, text) != S_OK) {
                printOut(TEXT("Unable to concat to cmdLine.\n"));
                fatalExit(EXIT_BAD_PATH, MSG_CONCAT_CMDLINE);
            }
            end += 1 + length;
        }
        used += length;
        if (text != progCmd[i]) releaseText(text);
    }

    printOut(TEXT("cmdLine now: [%s]\n"), cmdLine);
    flushAll();
    return cmdLine;
}
