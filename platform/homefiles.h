// The link rule of the layer for programs that use POSIX themselves (vek-exec):
// the few file calls they make below the home directory go through the same
// resolver as vek's own files, so a link that the tree's owner planted there
// is refused (EACCES) instead of followed with the caller's rights.
//
// Plain POSIX types only: the header is included next to the system headers,
// never next to winapi.h. Every call returns -1 with errno set on failure.
#pragma once

namespace homefiles {

// The home directory (an absolute path) below which the rule applies.
void setHome(const char* path);
// open(2) of an absolute path; close-on-exec always.
int open(const char* path, int flags, unsigned mode);

} // namespace homefiles
