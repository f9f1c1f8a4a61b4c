// The floor under small and pipelined: a server that does no work at all, answering every request
// head with the same 4 KiB answer on the system calls Vitrine makes for one (epoll edge-triggered,
// recv until short, one send per batch of up to 16). What Vitrine costs above it is its own.
//
// floor PORT THREADS
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string answers;  // 16 answers back to back: a batch is a prefix of it
constexpr std::size_t answer_size = 4096 + 100;

int listener(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("floor: listen");
        std::exit(1);
    }
    return fd;
}

// Counts the heads that end in each read; `state` carries a "\r\n\r\n" cut between reads.
struct head_counter {
    int state = 0;
    int count(const char* p, std::size_t n) {
        int found = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = p[i];
            if (c == (state % 2 == 0 ? '\r' : '\n')) {
                if (++state == 4) ++found, state = 0;
            } else {
                state = c == '\r' ? 1 : 0;
            }
        }
        return found;
    }
};

void serve(int port) {
    const int lfd = listener(port);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<head_counter> counters(1 << 20);
    std::vector<char> buf(64 << 10);
    epoll_event evs[256];
    for (;;) {
        const int n = ::epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = evs[i].data.fd;
            if (fd == lfd) {
                for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    const int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    counters[std::size_t(c)] = {};
                    epoll_event e{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.fd = c}};
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            if (!(evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
            int heads = 0;
            bool gone = false;
            for (;;) {
                const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
                if (r > 0) heads += counters[std::size_t(fd)].count(buf.data(), std::size_t(r));
                if (r == 0 || (r < 0 && errno != EAGAIN)) gone = true;
                if (r < ssize_t(buf.size())) break;
            }
            while (heads > 0) {
                const int k = std::min(heads, 16);
                ::send(fd, answers.data(), std::size_t(k) * answer_size, MSG_NOSIGNAL);  // never fills on these loads
                heads -= k;
            }
            if (gone) ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor PORT THREADS\n");
        return 2;
    }
    std::string one = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4096\r\nX-Pad: ";
    one += std::string(answer_size - 4096 - one.size() - 4, 'x') + "\r\n\r\n";
    one += std::string(4096, 'b');
    for (int i = 0; i < 16; ++i) answers += one;
    const int port = std::atoi(argv[1]), threads = std::atoi(argv[2]);
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i) ts.emplace_back([port] { serve(port); });
    for (auto& t : ts) t.join();
}
