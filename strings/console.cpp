// The system's one printing helper. The C libraries disagree on what %s means
// in a wide format (a wide string for Microsoft's, a narrow one for ISO's, and
// MinGW's g++ follows ISO), and glibc fixes a stream's orientation at its first
// write. So wide texts are formatted here, by our own rules, turned into 8-bit
// text through the ANSI code page and written as bytes: every stream is only
// ever written narrow.
#include "strings/strings.h"

#include <string>
#include <vector>

typedef std::basic_string<WCHAR> WideText;

static void appendNumber(WideText& out, unsigned long long magnitude, bool negative, int base,
                         int width, bool leftAlign, bool zeroPad)
{
    WCHAR digits[32];
    int count = 0;
    do {
        unsigned digit = (unsigned)(magnitude % (unsigned)base);
        digits[count++] = (WCHAR)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        magnitude /= (unsigned)base;
    } while (magnitude != 0);

    int length = count + (negative ? 1 : 0);
    int pad = width > length ? width - length : 0;
    if (!leftAlign && !zeroPad) out.append((size_t)pad, (WCHAR)' ');
    if (negative) out.push_back((WCHAR)'-');
    if (!leftAlign && zeroPad) out.append((size_t)pad, (WCHAR)'0');
    while (count > 0) out.push_back(digits[--count]);
    if (leftAlign) out.append((size_t)pad, (WCHAR)' ');
}

static void appendPadded(WideText& out, const WCHAR* text, size_t length, int width,
                         bool leftAlign)
{
    size_t pad = width > 0 && (size_t)width > length ? (size_t)width - length : 0;
    if (!leftAlign) out.append(pad, (WCHAR)' ');
    out.append(text, length);
    if (leftAlign) out.append(pad, (WCHAR)' ');
}

static WideText formatWide(const WCHAR* format, va_list args)
{
    WideText out;
    for (const WCHAR* p = format; *p != 0; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        bool leftAlign = false, zeroPad = false;
        for (;; ++p) {
            if (*p == '-') leftAlign = true;
            else if (*p == '0') zeroPad = true;
            else break;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int longs = 0;
        while (*p == 'l' || *p == 'h') {
            if (*p == 'l') ++longs;
            ++p;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            long long v = longs >= 2 ? va_arg(args, long long)
                        : longs == 1 ? va_arg(args, long)
                                     : va_arg(args, int);
            unsigned long long magnitude = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
            appendNumber(out, magnitude, v < 0, 10, width, leftAlign, zeroPad);
            break;
        }
        case 'u':
        case 'x': {
            unsigned long long v = longs >= 2 ? va_arg(args, unsigned long long)
                                 : longs == 1 ? va_arg(args, unsigned long)
                                              : va_arg(args, unsigned int);
            appendNumber(out, v, false, *p == 'x' ? 16 : 10, width, leftAlign, zeroPad);
            break;
        }
        case 'c': {
            WCHAR c = (WCHAR)va_arg(args, int);
            appendPadded(out, &c, 1, width, leftAlign);
            break;
        }
        case 's': {
            const WCHAR* s = va_arg(args, const WCHAR*);
            if (s == NULL) s = TEXT("(null)");
            size_t length = 0;
            while (s[length] != 0) ++length;
            appendPadded(out, s, length, width, leftAlign);
            break;
        }
        case '%':
            out.push_back((WCHAR)'%');
            break;
        case 0:
            // A lone % at the end: print it and stop.
            out.push_back((WCHAR)'%');
            return out;
        default:
            out.push_back((WCHAR)'%');
            out.push_back(*p);
            break;
        }
    }
    return out;
}

// Where both streams go instead, when vek has no console (a service).
static HANDLE divertedTo = NULL;

void divertOutput(HANDLE file)
{
    flushAll();
    divertedTo = file;
}

// The stream printed to last. Both streams are buffered, so before the
// other one is printed to, what this one holds is written out: the two keep
// the order of their lines where they share a console or a file, and at most
// one of them ever holds text (so a flush of both, or exit, keeps it too).
static FILE* lastStream = NULL;

void startConsole(void)
{
    setvbuf(stderr, NULL, _IOFBF, BUFSIZ);
}

// The last byte that went where standard output goes: whether a line is open there.
static char lastOutByte = '\n';

static void writeBytes(FILE* stream, const char* bytes, size_t length)
{
    if (length == 0) return;
    if (divertedTo != NULL || stream == stdout) lastOutByte = bytes[length - 1];
    if (divertedTo == NULL) {
        if (lastStream != stream && lastStream != NULL) fflush(lastStream);
        lastStream = stream;
        fwrite(bytes, 1, length, stream);
        return;
    }
    // Unbuffered, so that what a service printed before it ended is all there.
    DWORD written = 0;
    WriteFile(divertedTo, bytes, (DWORD)length, &written, NULL);
}

static void writeWide(FILE* stream, const WideText& text)
{
    if (text.empty()) return;
    int needed = WideCharToMultiByte(CP_ACP, 0, text.data(), (int)text.size(), NULL, 0, NULL, NULL);
    if (needed <= 0) return;
    std::vector<char> bytes((size_t)needed);
    int written = WideCharToMultiByte(CP_ACP, 0, text.data(), (int)text.size(), bytes.data(),
                                      needed, NULL, NULL);
    if (written > 0) writeBytes(stream, bytes.data(), (size_t)written);
}

static std::vector<char> formatNarrow(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    char small[512];
    int needed = vsnprintf(small, sizeof small, format, args);
    std::vector<char> out;
    if (needed < 0) {
        va_end(again);
        return out;
    }
    if ((size_t)needed < sizeof small) {
        out.assign(small, small + needed);
    } else {
        out.resize((size_t)needed + 1);
        vsnprintf(out.data(), out.size(), format, again);
        out.resize((size_t)needed);
    }
    va_end(again);
    return out;
}

void printOut(const WCHAR* format, ...)
{
    // Callers print a diagnostic and then read the last error again, so
    // printing must not change it.
    DWORD savedError = GetLastError();
    va_list args;
    va_start(args, format);
    WideText text = formatWide(format, args);
    va_end(args);
    writeWide(stdout, text);
    SetLastError(savedError);
}

static void printNarrow(FILE* stream, const char* format, va_list args)
{
    DWORD savedError = GetLastError();
    std::vector<char> text = formatNarrow(format, args);
    writeBytes(stream, text.data(), text.size());
    SetLastError(savedError);
}

void printOut8(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    printNarrow(stdout, format, args);
    va_end(args);
}

void printErr8(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    printNarrow(stderr, format, args);
    va_end(args);
}

int format8(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int needed = vsnprintf(buffer, size, format, args);
    va_end(args);
    return needed;
}

void endOpenLine(void)
{
    if (lastOutByte != '\n') printOut(TEXT("\n"));
}

void flushAll(void)
{
    DWORD savedError = GetLastError();
    fflush(NULL);
    SetLastError(savedError);
}
