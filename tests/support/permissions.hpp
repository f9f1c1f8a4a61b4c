// Whether this process is held to file modes. One with CAP_DAC_OVERRIDE or CAP_DAC_READ_SEARCH
// (root, unless they are dropped) reads what a mode forbids, so a test of a refusal skips there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vitrine::test {

// Probed by opening a file of mode 000, not by asking for the uid: capabilities decide.
inline bool permissions_enforced() {
    static const bool enforced = [] {
        temp_dir tmp;
        auto probe = tmp.write("probe", "x");
        std::filesystem::permissions(probe, std::filesystem::perms::none);
        int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd < 0;
    }();
    return enforced;
}

// What a test that needs refused permissions says when it skips.
inline constexpr const char* permissions_not_enforced = "permissions are not enforced for this process";

}  // namespace vitrine::test
