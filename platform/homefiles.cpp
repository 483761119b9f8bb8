// POSIX-shaped file calls under the layer's link rule, for the instance-side
// programs that do not speak the Windows API (see homefiles.h).
#include "platform/homefiles.h"

#include "platform/layer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace homefiles {

void setHome(const char* path) { layer::setHomeDirectory(layer::lexicalPath(path)); }

int open(const char* path, int flags, unsigned mode) {
    layer::PathAt at;
    if (!layer::locatePath(path, at)) return -1;
    for (;;) {
        int fd = openat(at.dir, at.name.c_str(), flags | O_CLOEXEC | layer::noFollow(at), (mode_t)mode);
        if (fd >= 0 || errno != ELOOP) return fd;
        // A link in the last place: followed only when root or we made it.
        switch (layer::followLastLink(at)) {
        case layer::LastLink::Followed: continue;
        case layer::LastLink::NotALink: errno = ELOOP; return -1;
        case layer::LastLink::Failed: return -1;
        }
    }
}

} // namespace homefiles
