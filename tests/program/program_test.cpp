// The built binary on its fixed port :8080, isolated: in a private network namespace when the
// tests run as root, otherwise one at a time.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <regex>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "support/permissions.hpp"
#include "support/slow_fs.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace vitrine::test {
namespace {

using namespace std::chrono_literals;
constexpr unsigned short port = 8080;

int connect_local() { return connect_loopback(port); }

void send_text(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

// Reads until the end of the stream (or 20 s of silence).
std::string read_to_end(int fd) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, std::size_t(n));
    return out;
}

// Reads one answer framed by its Content-Length (or 20 s of silence).
std::string read_answer(int fd) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const auto end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = out.find("\r\nContent-Length: ");
            const std::size_t length = at < end ? std::stoul(out.substr(at + 18)) : 0;
            if (out.size() >= end + 4 + length) return out;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, std::size_t(n));
    }
}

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
    // descriptor_limit: the soft and hard limit on open files, when nonzero.
    // journal: standard error passes for the journal's stream, as JOURNAL_STREAM names it.
    explicit program(const std::filesystem::path& cwd, bool ignore_sigint = false, rlim_t descriptor_limit = 0,
                     bool journal = false) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            struct stat st {};
            if (journal && ::fstat(2, &st) == 0)
                ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
            else
                ::unsetenv("JOURNAL_STREAM");
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            // As a script started in the background leaves it; an ignored signal stays ignored across exec.
            if (ignore_sigint) ::signal(SIGINT, SIG_IGN);
            if (descriptor_limit) {
                const rlimit rl{descriptor_limit, descriptor_limit};
                if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
            }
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
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // The exit status once the process has ended within the time given, else nullopt.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        for (auto until = std::chrono::steady_clock::now() + limit; pid_ > 0;) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    int wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    std::string stdout_text() { return read_all(out_); }
    // All it wrote on standard error, once it has ended; every line in the one form.
    std::string stderr_text() {
        err_text_ += read_all(err_);
        for (std::size_t at = 0, end; at < err_text_.size(); at = end + 1) {
            end = err_text_.find('\n', at);
            static const std::regex form(R"((<[3-6]>)?vitrine: (error|warning|notice|info): [^ ].*)");
            EXPECT_TRUE(std::regex_match(err_text_.substr(at, end - at), form)) << err_text_.substr(at, end - at);
        }
        return err_text_;
    }
    // Waits up to 5 s for text to appear on standard error; what it wrote so far.
    std::string await_stderr(std::string_view text) {
        for (auto until = std::chrono::steady_clock::now() + 5s;
             err_text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until;) {
            pollfd p{err_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) break;
            err_text_.append(buf, std::size_t(n));
        }
        return err_text_;
    }
    bool running() { return !wait_for(0ms); }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    int out_ = -1, err_ = -1;
    std::string err_text_;  // read so far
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

// The lines of what it wrote on standard error that say something is wrong, sorted.
std::vector<std::string> own_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.starts_with("vitrine: warning: ") || line.starts_with("vitrine: error: ")) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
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
    p.stop();
    // The cause alone, with what it means; not the empty match it leads to.
    EXPECT_EQ(own_lines(p.stderr_text()),
              std::vector<std::string>{"vitrine: warning: no \"templates\" folder in the working directory " +
                                       dir.path().string() + "; the pages \"/\" and \"/ascii\" will answer 500"});
}

// What is wrong goes to standard error, one line each; standard output stays the one line.
TEST_F(Program, SaysOnStandardErrorWhatIsWrong) {
    {
        temp_dir dir;
        dir.write("templates/images.html", "<p>gallery</p>");
        dir.write("templates/ascii.html", "<p>art</p>\n{% endblok %}");
        program p(dir.path());
        ASSERT_TRUE(p.ready());
        EXPECT_EQ(get(port, "/").status, 500);
        p.stop();
        EXPECT_EQ(p.stdout_text(), "Now running server!\n");
        const std::string err = p.stderr_text();
        EXPECT_NE(err.find("templates/ascii.html:2: "), std::string::npos) << err;
        EXPECT_NE(err.find("will answer 500"), std::string::npos) << err;
        EXPECT_NE(err.find("no \"static\" folder in the working directory " + dir.path().string()), std::string::npos)
            << err;
        EXPECT_EQ(err.find("templates\" folder"), std::string::npos) << err;
    }
    {
        // Left open in a partial, a script takes in the page after it up to the next </script>:
        // the page does not end inside it, yet it is broken.
        temp_dir dir;
        dir.write("templates/images.html", "<p>a</p>\n{% include \"part.html\" %}\n<p>b</p>\n<script>x()</script>\n");
        dir.write("templates/part.html", "<div>\n<script>\nvar a = 1;\n");
        dir.write("templates/ascii.html", "<p>art</p>");
        dir.mkdir("static");
        program p(dir.path());
        ASSERT_TRUE(p.ready());
        EXPECT_EQ(get(port, "/").status, 500);
        EXPECT_EQ(get(port, "/ascii").status, 200);
        p.stop();
        EXPECT_EQ(own_lines(p.stderr_text()),
                  std::vector<std::string>{"vitrine: warning: templates/part.html:2: a script opened here is not closed within "
                                           "the include of \"part.html\"; the page \"/\" will answer 500"});
    }
    {
        // A sound site: its version and folder at start-up, the stop's lines, nothing wrong;
        // with each line's level in front for the journal.
        program p(VITRINE_EXAMPLE, false, 0, true);
        ASSERT_TRUE(p.ready());
        p.stop();
        const std::string said = p.stderr_text();
        EXPECT_TRUE(said.starts_with("<6>vitrine: info: vitrine " VITRINE_VERSION ", serving the folder " VITRINE_EXAMPLE
                                     " on :8080\n<5>vitrine: notice: stopping on SIGTERM: "))
            << said;
        EXPECT_EQ(said.find("<4>"), std::string::npos) << said;
        EXPECT_EQ(said.find("<3>"), std::string::npos) << said;
    }
}


// Folders the service's user may not read are said at start-up, before any request, as what
// they are: permission refused, not a folder without templates.
TEST_F(Program, SaysAtStartUpWhichFoldersItCannotRead) {
    if (!permissions_enforced()) GTEST_SKIP() << permissions_not_enforced;
    namespace fs = std::filesystem;
    const struct {
        fs::perms mode;
        std::string line;
    } cases[] = {
        {fs::perms::none,
         "vitrine: warning: static: cannot read: permission denied; the catalogue will answer 500 and every file 403"},
        {fs::perms::owner_exec,
         "vitrine: warning: static: cannot list: permission denied; the catalogue will answer 500 and the listing of /static/ 403"},
        {fs::perms::owner_read,
         "vitrine: warning: static: cannot search: permission denied; every file below /static/ will answer 403, and the "
         "catalogue will list nothing"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        dir.write("templates/images.html", "<p>gallery</p>");
        dir.write("static/images/a.png", "png");
        fs::permissions(dir.path() / "templates", fs::perms::none);
        fs::permissions(dir.path() / "static", c.mode);
        program p(dir.path());
        ASSERT_TRUE(p.ready());
        p.stop();  // no request made: what it said, it said at start-up
        fs::permissions(dir.path() / "templates", fs::perms::owner_all);
        fs::permissions(dir.path() / "static", fs::perms::owner_all);
        EXPECT_EQ(own_lines(p.stderr_text()),
                  (std::vector<std::string>{
                      c.line,
                      "vitrine: warning: templates/: cannot list: permission denied; the pages \"/\" and \"/ascii\" will answer 500",
                  }));
    }
}

// A site with working pages, for the tests of what the static route and the catalogue say.
void write_pages(const temp_dir& dir) {
    dir.write("templates/images.html", "<p>gallery</p>");
    dir.write("templates/ascii.html", "<p>art</p>");
}

// A file and folders the site cannot read: answered as before, and said on standard error once
// per path however often they are asked for.
TEST_F(Program, SaysWhatTheSiteCannotReadOncePerPath) {
    namespace fs = std::filesystem;
    temp_dir dir;
    write_pages(dir);
    dir.write("static/closed.txt", "closed");
    dir.write("static/closed/a.txt", "a");
    dir.write("static/images/a.png", "png");
    dir.write("static/spicy/hot.png", "png");
    dir.write("static/shown/index.html", "<p>index</p>");
    const std::vector<fs::path> locked = {dir.path() / "static/closed.txt", dir.path() / "static/closed",
                                          dir.path() / "static/spicy", dir.path() / "static/shown/index.html"};
    for (const auto& path : locked) fs::permissions(path, fs::perms::none);
    // Their modes back, so that the fixture can be removed.
    struct unlock {
        const std::vector<fs::path>& paths;
        ~unlock() {
            std::error_code ec;
            for (const auto& path : paths) fs::permissions(path, fs::perms::owner_all, ec);
        }
    } unlock_at_end{locked};
    if (const int fd = ::open(locked[0].c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << permissions_not_enforced;
    }

    program p(dir.path());
    ASSERT_TRUE(p.ready());
    for (int i = 0; i < 20; ++i) {
        for (auto path : {"/static/closed.txt", "/static/closed/"}) {
            const auto r = get(port, path);
            EXPECT_EQ(r.status, 403) << path;
            EXPECT_EQ(r.body, "403 Forbidden\n") << path;
        }
        // An index that cannot be opened leaves the folder to its listing, as before.
        const auto shown = get(port, "/static/shown/");
        EXPECT_EQ(shown.status, 200);
        EXPECT_NE(shown.body.find("<a href=\"index.html\">index.html</a>"), std::string::npos) << shown.body;
        const auto files = get(port, "/files");
        EXPECT_EQ(files.status, 200);
        EXPECT_EQ(files.body, R"({"ImageNames":["static/images/a.png"],"SpicyImageNames":[],"AsciiFiles":[]})"
                              "\n");
    }
    p.stop();
    EXPECT_EQ(p.stdout_text(), "Now running server!\n");
    EXPECT_EQ(own_lines(p.stderr_text()), (std::vector<std::string>{
                                                 "vitrine: warning: open static/closed.txt: permission denied",
                                                 "vitrine: warning: open static/closed: permission denied",
                                                 "vitrine: warning: open static/shown/index.html: permission denied",
                                                 "vitrine: warning: open static/spicy: permission denied",
                                             }));
}

TEST_F(Program, SaysALinkLoopOncePerPath) {
    temp_dir dir;
    write_pages(dir);
    dir.mkdir("static");
    std::filesystem::create_symlink("loop", dir.path() / "static/loop");
    program p(dir.path());
    ASSERT_TRUE(p.ready());
    for (int i = 0; i < 20; ++i) {
        const auto r = get(port, "/static/loop");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "500 Internal Server Error\n");
    }
    p.stop();
    EXPECT_EQ(own_lines(p.stderr_text()),
              std::vector<std::string>{"vitrine: warning: open static/loop: too many levels of symbolic links"});
}

// SIGTERM: the listener closes at once, a download in progress completes, an idle keep-alive
// connection and one with half a head sent are closed at once without an answer, and the
// process exits 0.
TEST_F(Program, TerminationLetsAnswersInProgressFinish) {
    temp_dir dir;
    std::string big(64 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    dir.write("static/big.bin", big);
    program p(dir.path());
    ASSERT_TRUE(p.ready());

    const int idle = connect_local();
    send_text(idle, "GET /static/ HTTP/1.1\r\nHost: x\r\n\r\n");
    char first[512];
    ASSERT_GT(::recv(idle, first, sizeof first, 0), 0);
    const int download = connect_local();
    send_text(download, "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    char some[4096];
    ASSERT_GT(::recv(download, some, sizeof some, 0), 0);  // under way, far from done
    const int half = connect_local();
    send_text(half, "GET /static/ HTTP/1.1\r\nHost: x\r\n");
    std::this_thread::sleep_for(100ms);

    p.signal(SIGTERM);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(connect_local(), -1);  // refused at once
    EXPECT_EQ(read_to_end(idle).find("HTTP/"), std::string::npos);  // closed with nothing more
    EXPECT_EQ(read_to_end(half), "");
    ASSERT_FALSE(p.wait_for(100ms)) << "ended before the download did";

    const std::string rest = std::string(some, sizeof some) + read_to_end(download);
    const auto body_at = rest.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_TRUE(rest.compare(body_at + 4, std::string::npos, big) == 0) << "the download is cut or wrong";
    auto status = p.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The stop said what it found and how it ended.
    const std::string err = p.stderr_text();
    EXPECT_NE(err.find("vitrine: notice: stopping on SIGTERM: 3 connections open; answers under way have 30.0 s to "
                       "finish\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" s: every answer finished (1 answer was under way; 2 connections with none closed at once)\n"),
              std::string::npos)
        << err;
    ::close(idle);
    ::close(half);
    ::close(download);
}

// A second signal ends at once, says which answers it cut and exits 128 + its number, as a
// shell tells an end by that signal; SIGINT works even when the process inherited it ignored.
TEST_F(Program, ASecondSignalEndsAtOnceAndAnIgnoredSigintIsNoObstacle) {
    temp_dir dir;
    dir.write("static/big.bin", std::string(64 << 20, 'b'));
    program p(dir.path(), true);
    ASSERT_TRUE(p.ready());
    const int download = connect_local();
    send_text(download, "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    char some[4096];
    ASSERT_GT(::recv(download, some, sizeof some, 0), 0);
    p.signal(SIGINT);
    ASSERT_FALSE(p.wait_for(300ms)) << "the first signal must let the download finish";
    p.signal(SIGINT);
    auto status = p.wait_for(2s);
    ASSERT_TRUE(status) << "a second signal must end the process at once";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGINT) << *status;
    const std::string err = p.stderr_text();
    const auto last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("vitrine: notice: stopped after ")) << err;
    EXPECT_TRUE(last.ends_with(" s: the stop was forced by a second SIGINT, 1 answer cut: /static/big.bin\n")) << err;
    ::close(download);
}

// The signals an operator sends by habit: none ends the process or cuts a download; SIGHUP
// serves a new template set that loads and keeps the old one when the new does not parse.
TEST_F(Program, SignalsOtherThanAStopEndNothing) {
    temp_dir dir;
    write_pages(dir);
    std::string big(64 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    dir.write("static/big.bin", big);
    program p(dir.path());
    ASSERT_TRUE(p.ready());
    const int download = connect_local();
    send_text(download, "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    char some[4096];
    ASSERT_GT(::recv(download, some, sizeof some, 0), 0);  // under way, far from done

    const struct {
        int signal;
        std::string file, text;  // written into templates/ first, when named
        std::string line;        // said on standard error; empty: nothing
        std::string images, ascii;  // the pages' bodies after it
    } rows[] = {
        {SIGHUP, "images.html", "<p>new gallery</p>",
         "vitrine: notice: reloaded on SIGHUP: 2 templates from templates/ (ascii.html, images.html), served from now "
         "on\n",
         "<p>new gallery</p>", "<p>art</p>"},
        {SIGHUP, "ascii.html", "<p>new art</p>{% endblok %}",
         "vitrine: warning: reload on SIGHUP: templates/ascii.html:1: ",
         "<p>new gallery</p>", "<p>art</p>"},
        {SIGUSR1, "", "", "vitrine: notice: SIGUSR1 ignored: there is no log file to reopen", "<p>new gallery</p>",
         "<p>art</p>"},
        {SIGPIPE, "", "", "", "<p>new gallery</p>", "<p>art</p>"},
        {SIGUSR2, "", "", "vitrine: notice: SIGUSR2 ignored: ", "<p>new gallery</p>", "<p>art</p>"},
    };
    for (const auto& r : rows) {
        if (!r.file.empty()) dir.write("templates/" + r.file, r.text);
        const std::size_t before = p.await_stderr("").size();
        p.signal(r.signal);
        if (!r.line.empty()) {
            const std::string err = p.await_stderr(r.line);
            EXPECT_NE(err.find(r.line, before), std::string::npos) << strsignal(r.signal) << "\n" << err;
        }
        ASSERT_TRUE(p.running()) << strsignal(r.signal);
        EXPECT_EQ(get(port, "/").body, r.images) << strsignal(r.signal);
        EXPECT_EQ(get(port, "/ascii").body, r.ascii) << strsignal(r.signal);
    }
    const std::string err = p.await_stderr("");
    EXPECT_NE(err.find("; the pages loaded before are still served\n"), std::string::npos) << err;
    std::string rest(some, sizeof some);
    const auto body_at = rest.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    char buf[1 << 16];
    for (ssize_t n; rest.size() < body_at + 4 + big.size() && (n = ::recv(download, buf, sizeof buf, 0)) > 0;)
        rest.append(buf, std::size_t(n));
    EXPECT_TRUE(rest.compare(body_at + 4, std::string::npos, big) == 0) << "the download is cut or wrong";
    ::close(download);
    p.stop();
    EXPECT_EQ(p.stdout_text(), "Now running server!\n");
}

// A forced stop ends the process within a second even while a disk read on its pool never
// returns: the client is let go and the process waits for no thread.
TEST_F(Program, AForcedStopEndsWithinASecondWhateverTheDiskDoes) {
    temp_dir dir;
    write_pages(dir);
    dir.write("backing/big.bin", std::string(4 << 20, 'b'));
    dir.mkdir("mnt");
    slow_fs disk((dir.path() / "backing").string(), (dir.path() / "mnt").string(),
                 {.delay = std::chrono::seconds(20), .keep_cache = false});
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    std::filesystem::create_directory_symlink(dir.path() / "mnt", dir.path() / "static");
    program p(dir.path());
    ASSERT_TRUE(p.ready());
    const int download = connect_local();
    send_text(download, "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(300ms);  // its read is waiting for the disk
    p.signal(SIGTERM);
    p.await_stderr("stopping on SIGTERM");
    ASSERT_TRUE(p.running());
    p.signal(SIGTERM);
    const auto forced = std::chrono::steady_clock::now();
    const auto status = p.wait_for(1s);
    ASSERT_TRUE(status) << "still running 1 s after the second signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
    EXPECT_LT(std::chrono::steady_clock::now() - forced, 1s);
    EXPECT_EQ(read_to_end(download).find("HTTP/1.1 200"), std::string::npos);  // let go, unanswered
    const std::string err = p.stderr_text();
    EXPECT_NE(err.find(" s: the stop was forced by a second SIGTERM, 1 answer cut: /static/big.bin\n"),
              std::string::npos)
        << err;
    ::close(download);
}

// The folder it serves deleted under it, as an old release is: said as such, with what to do.
TEST_F(Program, SaysWhenItsFolderWasDeleted) {
    std::optional<temp_dir> dir(std::in_place);
    write_pages(*dir);
    dir->write("static/images/a.png", "png");
    const std::string folder = dir->path().string();
    program p(dir->path());
    ASSERT_TRUE(p.ready());
    dir.reset();
    EXPECT_EQ(get(port, "/files").status, 500);
    EXPECT_EQ(get(port, "/files").status, 500);
    p.stop();
    EXPECT_EQ(own_lines(p.stderr_text()),
              std::vector<std::string>{"vitrine: error: the folder it serves, " + folder +
                                       ", was deleted while it ran (its working directory is gone): the catalogue "
                                       "answers 500, every file 404 and a reload finds no templates; restart it in a "
                                       "folder that exists"});
}

// More clients than descriptors: accepting waits while few remain, so every client is served
// in turn, and a file that cannot be opened for want of one is a 503 to retry, never a 500.
TEST_F(Program, MoreClientsThanDescriptorsAreAllServed) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check opens a pipe on a type-cache miss to probe memory, finds no descriptor
    // left and reports a sound object as of the wrong type.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
    temp_dir dir;
    for (int i = 0; i < 4; ++i) dir.write("static/images/f" + std::to_string(i) + ".png", std::string(100 + i, 'p'));
    dir.write("static/big.bin", std::string(100000, 'b'));
    program p(dir.path(), false, 160);
    ASSERT_TRUE(p.ready());
    constexpr int clients = 300;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = connect_local();
        ASSERT_GE(fd, 0);
        static constexpr std::string_view paths[] = {"/static/images/f0.png", "/static/images/f3.png", "/static/big.bin",
                                                     "/static/images/", "/files"};
        // Kept alive, so that each client holds its descriptor until it has read its answer.
        send_text(fd, "GET " + std::string(paths[i % 5]) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        fds.push_back(fd);
    }
    int ok = 0, retry = 0;
    for (int fd : fds) {
        const std::string answer = read_answer(fd);
        ::close(fd);
        if (answer.starts_with("HTTP/1.1 200 ")) {
            ++ok;
        } else {
            ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer.substr(0, 200);
            EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos);
            ++retry;
        }
    }
    EXPECT_EQ(ok + retry, clients);
    EXPECT_GT(ok, clients * 9 / 10);
    p.stop();
    // Said once, however often accepting paused.
    const std::string err = p.stderr_text();
    std::size_t paused = 0;
    for (std::size_t at = 0; (at = err.find("accepting paused", at)) != std::string::npos; ++at) ++paused;
    EXPECT_LE(paused, 1u) << err;
}

// Idle keep-alive connections that fill the descriptor limit do not shut new visitors out: the
// idlest give way.
TEST_F(Program, IdleConnectionsAtTheDescriptorLimitGiveWayToNewClients) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
    temp_dir dir;
    dir.write("static/small.txt", "small");
    program p(dir.path(), false, 300);
    ASSERT_TRUE(p.ready());
    std::vector<int> idle;
    for (int i = 0; i < 290; ++i) {
        const int fd = connect_local();
        ASSERT_GE(fd, 0);
        send_text(fd, "GET /static/small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(read_answer(fd).starts_with("HTTP/1.1 200 ")) << i;
        idle.push_back(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int fresh = connect_local();
    send_text(fresh, "GET /static/small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(read_to_end(fresh).starts_with("HTTP/1.1 200 "));
    const auto took = std::chrono::steady_clock::now() - t0;
    std::printf("[ figures  ] a new client beside 290 idle ones under a limit of 300: %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, 5s);
    ::close(fresh);
    for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace vitrine::test
