// Internal to the layer: what its service files share. Never included by the
// system's code.
#pragma once
#include "platform/winapi.h"
#include <string>

namespace layer {

// ---- errors.cpp: the one errno table, and its named per-call exceptions --------
DWORD win32ErrorFromErrno(int e);
int wsaErrorFromErrno(int e);
// SetLastError(win32ErrorFromErrno(e)).
void setLastErrorFromErrno(int e);
// ENOENT becomes ERROR_FILE_NOT_FOUND when the parent directory of osPath
// exists, else ERROR_PATH_NOT_FOUND; every other errno goes through the table.
DWORD pathErrorFromErrno(int e, const std::string& osPath);

// ---- text.cpp: CP_ACP is UTF-8; an invalid byte b travels as U+DC00+b -----------
std::string toAcp(const WCHAR* text, size_t length);   // wide -> 8-bit
std::string toAcp(const WCHAR* text);                  // up to the terminator
std::u16string fromAcp(const char* text, size_t length);
// A wide path as the OS takes it: 8-bit, every '\' turned into '/'.
std::string osPath(const WCHAR* path);

// ---- handles hold descriptor numbers ----------------------------------------------
inline int fdOf(HANDLE h) { return (int)(intptr_t)h; }
inline HANDLE handleOf(int fd) { return (HANDLE)(intptr_t)fd; }

// ---- failpoints.cpp ------------------------------------------------------------------
// True when this call of the named operation must fail; the last error is then
// already set to the configured error. Always false in the shipped build.
bool failpoint(const char* operation);

} // namespace layer
