// Bounded wide-string functions, 8-bit to wide conversion, and the one
// console printing helper of the system.
#pragma once
#include "platform/winapi.h"

#include <climits>

// Status values of the SDK's safe-string routines.
#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007A)
#endif
#ifndef STRSAFE_MAX_CCH
#define STRSAFE_MAX_CCH INT_MAX
#endif

// Every count is in characters and includes the terminator.
HRESULT boundedLength(const WCHAR* string, size_t largest, size_t* length);
HRESULT boundedCopy(WCHAR* dst, size_t count, const WCHAR* src);
HRESULT boundedCopyN(WCHAR* dst, size_t count, const WCHAR* src, size_t most);
HRESULT boundedConcat(WCHAR* dst, size_t count, const WCHAR* src);
// Exactly the same characters (a command-line option against its name).
BOOL sameText(const WCHAR* a, const WCHAR* b);

// 8-bit text to wide text through the ANSI code page; fatal on failure.
int getTCHARSize(const char* text);
void toTCHAR(WCHAR* dst, int dstChars, const char* text);

// Console output. In wide formats %s takes a wide string (WCHAR*) on both
// builds; in 8-bit formats %s takes an 8-bit string. Supported conversions:
// %d %i %u %x %c %s %%, with flags '-' and '0' and a width.
void printOut(const WCHAR* format, ...);   // wide text on standard output
void printOut8(const char* format, ...);   // 8-bit text on standard output
void printErr8(const char* format, ...);   // 8-bit text on standard error
// 8-bit formatting into a buffer (always terminated, truncates); returns the
// length the full text would have.
int format8(char* buffer, size_t size, const char* format, ...);
// Flush all output streams.
void flushAll(void);
// Ends the line on standard output that the last text printed there left
// open (a diagnostic without a line end), so that what follows starts a line
// of its own; nothing when none is open.
void endOpenLine(void);
// Once, before anything is printed: standard error is buffered like standard
// output, so that the lines printed between two flushes reach the console in
// one write per stream, in the order they were printed.
void startConsole(void);
// From now on everything printed goes to this open file instead, in order.
void divertOutput(HANDLE file);

// Decimal text of a value; sized for any 32-bit value with sign.
#define DECIMAL_TEXT_SIZE 12
