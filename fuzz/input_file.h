// What the file-reading fuzz targets share: each input goes into a real file,
// read back through the same calls the supervisor makes.
#pragma once
#include "platform/winapi.h"

#include <string>

typedef std::basic_string<WCHAR> FuzzPath;

// A file of this process's own in the current directory.
inline FuzzPath fuzzFilePath(const char* target)
{
    std::string path = std::string("vek-") + target + "-fuzz-" +
                       std::to_string(GetCurrentProcessId()) + ".bin";
    return FuzzPath(path.begin(), path.end());
}

// Writes the input to the file and opens it for reading; the caller closes it.
inline HANDLE fileHolding(const FuzzPath& path, const uint8_t* data, size_t size)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) __builtin_trap();
    DWORD written = 0;
    if (size > 0 && (!WriteFile(file, data, (DWORD)size, &written, NULL) || written != size))
        __builtin_trap();
    CloseHandle(file);
    file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) __builtin_trap();
    return file;
}
