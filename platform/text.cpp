// Code-page conversion. The ANSI code page is UTF-8 here. Decoding is strict
// (no overlong forms, no encoded surrogates, nothing above U+10FFFF), and a
// byte that does not start a valid sequence travels as the lone surrogate
// U+DC00 + byte, which the way back turns into that byte again: every byte
// string survives the trip to wide text and back unchanged.
#include "platform/layer.h"

#include <limits.h>

namespace {

// Documented flag values of the two conversion calls.
constexpr DWORD mbErrInvalidChars = 0x00000008;  // MB_ERR_INVALID_CHARS
constexpr DWORD wcErrInvalidChars = 0x00000080;  // WC_ERR_INVALID_CHARS
constexpr DWORD errorInvalidFlags = 1004;        // ERROR_INVALID_FLAGS

constexpr char16_t escapeBase = 0xDC00;
constexpr char32_t replacementChar = 0xFFFD;

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isByteEscape(char32_t u) { return u >= escapeBase + 0x80 && u <= escapeBase + 0xFF; }

// Appends the wide form of n bytes; tells whether any byte was escaped.
bool appendWide(const unsigned char* s, size_t n, std::u16string& out) {
    bool escaped = false;
    size_t i = 0;
    while (i < n) {
        unsigned b = s[i];
        if (b < 0x80) {
            out.push_back((char16_t)b);
            ++i;
            continue;
        }
        size_t len = 0;
        char32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        }
        bool ok = len > 0 && n - i >= len;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned c = s[i + k];
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
        if (!ok) {
            // Only the lead byte is escaped; what follows is looked at afresh.
            out.push_back((char16_t)(escapeBase + b));
            escaped = true;
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back((char16_t)(0xD800 + (cp >> 10)));
            out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back((char16_t)cp);
        }
        i += len;
    }
    return escaped;
}

void appendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back((char)cp);
    } else if (cp < 0x800) {
        out.push_back((char)(0xC0 | (cp >> 6)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back((char)(0xE0 | (cp >> 12)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (cp >> 18)));
        out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// Appends the 8-bit form of n units. A lone surrogate that is no byte escape
// becomes U+FFFD, as Windows writes it; with `strict` any lone surrogate makes
// the conversion fail instead. Tells whether anything was replaced.
bool appendNarrow(const WCHAR* w, size_t n, std::string& out, bool strict, bool* failed) {
    bool replaced = false;
    *failed = false;
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        char32_t u = w[i];
        if (u < 0x80) {
            // Runs of ASCII, nearly all of any command line, go in one append.
            size_t end = i + 1;
            while (end < n && w[end] < 0x80) ++end;
            size_t at = out.size();
            out.resize(at + (end - i));
            for (size_t k = i; k < end; ++k) out[at + (k - i)] = (char)w[k];
            i = end - 1;
        } else if (isHighSurrogate(u) && i + 1 < n && isLowSurrogate(w[i + 1])) {
            char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            appendUtf8(cp, out);
            ++i;
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            if (strict) {
                *failed = true;
                return replaced;
            }
            if (isByteEscape(u)) {
                out.push_back((char)(unsigned char)(u - escapeBase));
            } else {
                appendUtf8(replacementChar, out);
                replaced = true;
            }
        } else {
            appendUtf8(u, out);
        }
    }
    return replaced;
}

size_t wideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

} // namespace

namespace layer {

std::string toAcp(const WCHAR* text, size_t length) {
    std::string out;
    if (!text) return out;
    bool failed;
    appendNarrow(text, length, out, false, &failed);
    return out;
}

std::string toAcp(const WCHAR* text) { return text ? toAcp(text, wideLength(text)) : std::string(); }

std::u16string fromAcp(const char* text, size_t length) {
    std::u16string out;
    if (text) appendWide((const unsigned char*)text, length, out);
    return out;
}

std::string osPath(const WCHAR* path) {
    std::string out = toAcp(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

DWORD directoryToBuffer(const std::u16string& directory, DWORD nBufferLength, LPWSTR lpBuffer) {
    DWORD length = (DWORD)directory.size();
    if (!lpBuffer || nBufferLength <= length) return length + 1;
    memcpy(lpBuffer, directory.data(), directory.size() * sizeof(WCHAR));
    lpBuffer[length] = 0;
    return length;
}

} // namespace layer

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    if (layer::failpoint("MultiByteToWideChar")) return 0;
    if (CodePage != CP_ACP && CodePage != CP_UTF8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags & ~mbErrInvalidChars) {
        SetLastError(errorInvalidFlags);
        return 0;
    }
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte;
    std::u16string wide;
    bool escaped = appendWide((const unsigned char*)lpMultiByteStr, n, wide);
    if (escaped && (dwFlags & mbErrInvalidChars)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // Every byte gives at most one unit, so the count fits in an int.
    int needed = (int)wide.size();
    if (cchWideChar == 0) return needed;
    if (needed > cchWideChar) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(WCHAR));
    return needed;
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    if (layer::failpoint("WideCharToMultiByte")) return 0;
    if (CodePage != CP_ACP && CodePage != CP_UTF8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags & ~wcErrInvalidChars) {
        SetLastError(errorInvalidFlags);
        return 0;
    }
    // UTF-8 has no default character; Windows refuses one for CP_UTF8.
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cchWideChar == -1 ? wideLength(lpWideCharStr) + 1 : (size_t)cchWideChar;
    std::string narrow;
    bool failed;
    bool replaced = appendNarrow(lpWideCharStr, n, narrow, (dwFlags & wcErrInvalidChars) != 0, &failed);
    if (failed) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (narrow.size() > (size_t)INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = replaced ? TRUE : FALSE;
    int needed = (int)narrow.size();
    if (cbMultiByte == 0) return needed;
    if (needed > cbMultiByte) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(lpMultiByteStr, narrow.data(), narrow.size());
    return needed;
}
