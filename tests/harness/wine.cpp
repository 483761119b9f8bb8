// Under Wine: the test's own prefix, and the wineserver that keeps it up.
#include "harness.h"
#include "internal.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace e2e {

bool VekTest::ensureWinePrefix() {
    if (winePrefix_.empty()) {
        // The clone rule is the one the scripts use (scripts/clone-wine-prefix).
        std::string prefix = root_ + "/wine";
        int rc = runQuiet({envOr("VEK_WINE_CLONE"), envOr("VEK_WINE_TEMPLATE"), prefix}, {}, 120000);
        if (rc != 0) {
            ADD_FAILURE() << "could not clone the Wine prefix " << envOr("VEK_WINE_TEMPLATE") << " into " << prefix
                          << " with " << envOr("VEK_WINE_CLONE") << " (status " << rc << ")";
            return false;
        }
        winePrefix_ = prefix;
    }
    // A server that stays up until killAll: otherwise it ends with the last
    // program, and the next start in the prefix boots Wine afresh.
    if (!wineServerUp_) {
        if (runQuiet({"wineserver", "-p"}, {"WINEPREFIX=" + winePrefix_}, 30000) != 0)
            ADD_FAILURE() << "could not start the wineserver of " << winePrefix_;
        wineServerUp_ = true;
    }
    return true;
}

pid_t VekTest::wineServerPid() const {
    // A wineserver works in a directory named after its prefix's device and
    // inode: ".../server-<dev>-<inode>" in hexadecimal.
    struct stat st;
    if (winePrefix_.empty() || stat(winePrefix_.c_str(), &st) != 0) return -1;
    char name[64];
    snprintf(name, sizeof name, "server-%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    for (const auto& p : scanProcesses()) {
        if (procText(p.pid, "comm").rfind("wineserver", 0) != 0) continue;
        if (fs::path(procCwd(p.pid)).filename() == name) return p.pid;
    }
    return -1;
}

} // namespace e2e
