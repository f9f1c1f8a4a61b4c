// Mounts the slow file system for the load benchmark: slow_fs BACKING MOUNTPOINT DELAY_MS
// [--cold], until SIGTERM or SIGINT. --cold: every open of a file starts with no cached page.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/slow_fs.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: slow_fs BACKING MOUNTPOINT DELAY_MS [--cold]\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    vitrine::test::slow_fs::options o;
    o.delay = std::chrono::microseconds(long(std::atof(argv[3]) * 1000));
    o.keep_cache = !(argc > 4 && std::string(argv[4]) == "--cold");
    o.allow_other = ::geteuid() == 0;
    vitrine::test::slow_fs fs(argv[1], argv[2], o);
    if (!fs.mounted()) {
        std::fprintf(stderr, "slow_fs: %s\n", fs.why_not().c_str());
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
