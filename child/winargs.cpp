// Windows command lines (see winargs.h).
#include "child/winargs.h"

#include <windows.h>

#include <cwchar>

std::wstring wideText(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0);
    std::wstring out((size_t)(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n);
    return out;
}

std::string utf8Text(const wchar_t* text) {
    int count = (int)wcslen(text);
    int n = WideCharToMultiByte(CP_UTF8, 0, text, count, NULL, 0, NULL, NULL);
    std::string out((size_t)(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, count, &out[0], n, NULL, NULL);
    return out;
}

namespace {
std::string utf8Of(const std::vector<wchar_t>& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string out((size_t)(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n, NULL, NULL);
    return out;
}
} // namespace

// Split by the documented rules of the C runtime (whose own argv would squeeze
// the arguments through the ANSI code page).
std::vector<std::string> commandLineArguments() {
    const wchar_t* p = GetCommandLineW();
    std::vector<std::string> args;
    std::vector<wchar_t> cur;
    // The program name ends at the first blank outside quotes and takes no escapes.
    bool quoted = false;
    while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
        if (*p == L'"')
            quoted = !quoted;
        else
            cur.push_back(*p);
        ++p;
    }
    args.push_back(utf8Of(cur));
    for (;;) {
        while (*p == L' ' || *p == L'\t') ++p;
        if (*p == 0) break;
        cur.clear();
        quoted = false;
        while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
            if (*p == L'\\') {
                size_t slashes = 0;
                while (*p == L'\\') {
                    ++slashes;
                    ++p;
                }
                if (*p == L'"') {
                    cur.insert(cur.end(), slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        cur.push_back(L'"');
                        ++p;
                    }
                } else {
                    cur.insert(cur.end(), slashes, L'\\');
                }
                continue;
            }
            if (*p == L'"')
                quoted = !quoted;
            else
                cur.push_back(*p);
            ++p;
        }
        args.push_back(utf8Of(cur));
    }
    return args;
}

// Backslashes are literal except before a quote, where each pair is one
// backslash and an odd one escapes the quote.
std::wstring quoteArgument(const std::string& text) {
    std::wstring arg = wideText(text);
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') out.append(slashes * 2 + 1, L'\\');
        else out.append(slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}
