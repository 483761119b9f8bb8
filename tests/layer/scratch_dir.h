// A fresh directory under /tmp for one test, removed with everything in it
// when the test ends (links in it are removed, never followed).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace layertest {

struct ScratchDir {
    std::string path; // empty when it could not be made
    explicit ScratchDir(const char* name) {
        std::string pattern = std::string("/tmp/vek-") + name + "-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

} // namespace layertest
