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
    // A link in the last place: followed only when root or we made it.
    return layer::openLast(at, flags | O_CLOEXEC, (mode_t)mode, false).fd;
}

} // namespace homefiles
