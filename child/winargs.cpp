// Windows command lines (see winargs.h).
#include "child/winargs.h"

#include <windows.h>
#include <shellapi.h>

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

std::vector<std::string> commandLineArguments() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; argv != NULL && i < argc; ++i) args.push_back(utf8Text(argv[i]));
    if (argv != NULL) LocalFree(argv);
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
