// The built binary on its fixed port :8080, isolated: in a private network namespace when the
// tests run as root, otherwise one at a time.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace vitrine::test {
namespace {

constexpr unsigned short port = 8080;

// A private network namespace with only loopback, up; so :8080 never collides.
bool isolate_network() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

const bool isolated = isolate_network();

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    return out;
}

// The binary started in a working directory, its standard output and error captured.
class program {
public:
    explicit program(const std::filesystem::path& cwd) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execl(VITRINE_BINARY, VITRINE_BINARY, "ignored-argument", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~program() {
        stop();
        ::close(out_);
        ::close(err_);
    }

    // Waits until the port accepts connections or the process has ended.
    bool ready() {
        for (int i = 0; i < 200; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            if (ok) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    void stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        wait();
    }

    int wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    std::string stdout_text() { return read_all(out_); }
    std::string stderr_text() { return read_all(err_); }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    int out_ = -1, err_ = -1;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolated) GTEST_LOG_(INFO) << "not root: running on the host's port 8080";
    }
};

TEST_F(Program, ServesTheExampleSiteAndPrintsExactlyOneLine) {
    program p(VITRINE_EXAMPLE);
    ASSERT_TRUE(p.ready());
    auto files = get(port, "/files");
    EXPECT_EQ(files.status, 200);
    EXPECT_EQ(files.header("Content-Type"), "application/json");
    EXPECT_EQ(get(port, "/static").header("Location"), "/static/");
    p.stop();
    EXPECT_EQ(p.stdout_text(), "Now running server!\n");  // 20 bytes, nothing else
}

TEST_F(Program, TakenPortIsReportedAndExitsWithFailure) {
    program first(VITRINE_EXAMPLE);
    ASSERT_TRUE(first.ready());
    program second(VITRINE_EXAMPLE);
    int status = second.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(second.stdout_text(), "Now running server!\n");
    EXPECT_NE(second.stderr_text().find("8080"), std::string::npos);
    EXPECT_EQ(get(port, "/files").status, 200);  // the first one is unharmed
}

TEST_F(Program, WithoutTemplatesTheCatalogueAndStaticFilesStillWork) {
    temp_dir dir;
    dir.write("static/images/a.png", "png");
    program p(dir.path());
    ASSERT_TRUE(p.ready());
    auto files = get(port, "/files");
    EXPECT_EQ(files.body, R"({"ImageNames":["static/images/a.png"],"SpicyImageNames":[],"AsciiFiles":[]})"
                          "\n");
    EXPECT_EQ(get(port, "/static/images/a.png").body, "png");
    EXPECT_EQ(get(port, "/").status, 500);
}

}  // namespace
}  // namespace vitrine::test
