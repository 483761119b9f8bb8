// The child library's header lives in child/include, the directory that is
// installed; sources of this tree may still name it by this path.
#include "child/include/vekchild.h"
