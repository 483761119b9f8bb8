// What the child library's shared part (vekchild.cpp) and the file of each
// system (vekchild_windows.cpp, vekchild_posix.cpp) give each other. Internal:
// not installed.
#ifndef VEKCHILD_SYSTEM_H
#define VEKCHILD_SYSTEM_H

#include "vekchild.h"

#include <cstddef>

namespace vekchild {

#ifdef _WIN32
typedef void* PipeEnd;           // HANDLE
typedef unsigned long ReadError; // GetLastError()
#else
typedef int PipeEnd;
typedef int ReadError; // errno
#endif

// ---- The shared part -----------------------------------------------------------------

void setMessage(VekHandoffInfo* info, const char* fmt, ...);
// The variable must hold plain decimal digits up to INT_MAX, nothing before or after.
bool parseHandleText(const char* text, unsigned long long* value);

// ---- One of each per system ------------------------------------------------------------

// Reads up to count bytes, waiting at most waitMillis in all. Returns the bytes
// read, or -1 (with *error) when the pipe cannot be read at all.
long readPipe(PipeEnd pipe, unsigned char* buf, long count, long waitMillis, bool* eof,
              ReadError* error);
// The pipe that envName names, made this process's alone; false (with the
// message) when the value names no inherited pipe.
bool openHandedPipe(const char* envName, unsigned long long handleValue, PipeEnd* pipe,
                    VekHandoffInfo* info);
void closePipe(PipeEnd pipe);
void describeReadError(ReadError error, char* text, size_t size);
// The listening socket of this process that the record (decoded into info)
// describes; 0, or -1 with the message.
int socketFromRecord(const char* envName, const unsigned char* record, PipeEnd pipe,
                     vek_socket* listener, VekHandoffInfo* info);
// vek's own listening socket, inherited at the number the variable origName
// names: nothing here uses it, and no child of this process is to hold it.
void keepOrigFromChildren(const char* origName);

} // namespace vekchild

#endif
