// What io_uring could save on the small-file path, at best: a server that does nothing but answer
// every request head with the same 4 KiB answer, once on epoll (edge-triggered, recv until short,
// one send per batch, as the server does) and once on io_uring (multishot accept, multishot recv
// into a ring of provided buffers, sends submitted together with the wait). Both have next to no
// user-space work, so the difference in CPU per request is what the kernel side could give.
//
// uring_probe epoll|epollin|uring|uringsync PORT THREADS
//   epollin: registered without EPOLLOUT; uringsync: receives on the ring, sends by send(2)
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Written by main before the threads start and only read after that, so the threads share it
// without a lock.
std::string g_answer;  // 16 answers back to back: a batch is a prefix of it

// Any failure to bind or listen ends the whole process.
int listener(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Every thread binds a listening socket of its own to the same port, and the second bind would
    // fail without this. The kernel then spreads new connections over the threads.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
        perror("listen");
        std::exit(1);
    }
    return fd;
}

// Counts the heads that end in each read; `state` carries a "\r\n\r\n" cut between reads.
struct counter {
    // How much of the terminator has matched, 0 to 3: an even state waits for '\r', an odd one for
    // '\n'. A read ending in "\r\n\r" leaves 3, and a '\n' opening the next read completes the
    // head.
    int state = 0;
    int count(const char* p, size_t n) {
        int found = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = p[i];
            if (c == (state % 2 == 0 ? '\r' : '\n')) {
                if (++state == 4) ++found, state = 0;
            } else {
                // A '\r' that breaks a match may itself begin the terminator, so "\r\r\n\r\n"
                // still counts as one head.
                state = c == '\r' ? 1 : 0;
            }
        }
        return found;
    }
};

// The size of one answer: a 4096-byte body behind a head that main pads to exactly 100 bytes.
// Batches are cut from g_answer as k * k_one, so an answer of another length would put the cut in
// the middle of one.
const size_t k_one = 4096 + 100;

// One thread's server, which never returns. The listener is level-triggered, while connections are
// edge-triggered and so must be read until a short read.
void run_epoll(int port, bool out) {
    int lfd = listener(port);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<counter> counters(65536);
    static thread_local char buf[65536];
    epoll_event evs[256];
    for (;;) {
        int n = epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // Descriptor numbers are reused after a close, so the half-matched state of
                    // the previous connection has to go.
                    counters[c] = {};
                    epoll_event e{EPOLLIN | (out ? EPOLLOUT : 0u) | EPOLLRDHUP | EPOLLET, {.fd = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            // With EPOLLOUT registered, an event may say only that the socket is writable; there
            // is nothing to read then.
            if (!(evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
            int heads = 0;
            bool gone = false;
            for (;;) {
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r > 0) heads += counters[fd].count(buf, size_t(r));
                if (r == 0 || (r < 0 && errno != EAGAIN)) gone = true;
                // A read that does not fill the buffer has emptied the socket for now, which saves
                // the extra recv that would only return EAGAIN. Errors, being negative, leave the
                // loop here too.
                if (r < ssize_t(sizeof buf)) break;
            }
            while (heads > 0) {
                // g_answer holds 16 answers, so 20 heads go out as a send of 16 and a send of 4.
                int k = std::min(heads, 16);
                send(fd, g_answer.data(), k * k_one, MSG_NOSIGNAL);  // the probe's loads never fill it
                heads -= k;
            }
            if (gone) close(fd);
        }
    }
}

enum : unsigned { op_accept = 1, op_recv = 2, op_send = 3 };
// Packs the operation into the high half and the descriptor into the low half of a completion's
// user data: tag(op_recv, 7) is 0x200000007. The completion loop splits it the same way.
uint64_t tag(unsigned op, int fd) { return (uint64_t(op) << 32) | unsigned(fd); }

void run_uring(int port, bool sync_send) {
    int lfd = listener(port);
    io_uring ring;
    io_uring_params p{};
    // DEFER_TASKRUN is accepted only along with SINGLE_ISSUER, which promises that one thread
    // submits. Completion work then runs when this thread waits for events, which is why each
    // thread makes its own ring.
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    p.cq_entries = 16384;
    // Without this flag the kernel ignores cq_entries. The completion queue is made larger than
    // the submission queue because one multishot request yields many completions.
    p.flags |= IORING_SETUP_CQSIZE;
    if (int e = io_uring_queue_init_params(4096, &ring, &p); e < 0) {
        std::fprintf(stderr, "io_uring: %s\n", strerror(-e));
        std::exit(1);
    }
    const unsigned nbufs = 4096, bufsize = 4096;
    io_uring_buf_ring* br = nullptr;
    // The buffer ring must be page-aligned, and its entry count a power of two for the mask to
    // work.
    if (posix_memalign(reinterpret_cast<void**>(&br), 4096, nbufs * sizeof(io_uring_buf)) != 0) std::exit(1);
    io_uring_buf_ring_init(br);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uint64_t>(br);
    reg.ring_entries = nbufs;
    reg.bgid = 0;
    if (int e = io_uring_register_buf_ring(&ring, &reg, 0); e < 0) {
        std::fprintf(stderr, "buf ring: %s\n", strerror(-e));
        std::exit(1);
    }
    std::vector<char> pool(size_t(nbufs) * bufsize);
    int mask = io_uring_buf_ring_mask(nbufs);
    // Buffer i covers the 4096 bytes of pool from i * bufsize, and its id leads back to them. The
    // kernel sees none of the entries until the advance below.
    for (unsigned i = 0; i < nbufs; ++i) io_uring_buf_ring_add(br, &pool[i * bufsize], bufsize, i, mask, int(i));
    io_uring_buf_ring_advance(br, int(nbufs));

    // A full submission queue gives no entry, so what is queued is submitted to make room before
    // asking again.
    auto sqe = [&] {
        io_uring_sqe* s = io_uring_get_sqe(&ring);
        if (!s) {
            io_uring_submit(&ring);
            s = io_uring_get_sqe(&ring);
        }
        return s;
    };
    auto arm_recv = [&](int fd) {
        io_uring_sqe* s = sqe();
        // No address or length is given: the kernel picks a buffer from group 0 for each arrival
        // and reports its id in the completion's flags.
        io_uring_prep_recv_multishot(s, fd, nullptr, 0, 0);
        s->flags |= IOSQE_BUFFER_SELECT;
        s->buf_group = 0;
        io_uring_sqe_set_data64(s, tag(op_recv, fd));
    };
    auto arm_accept = [&] {
        io_uring_sqe* s = sqe();
        io_uring_prep_multishot_accept(s, lfd, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data64(s, tag(op_accept, lfd));
    };
    arm_accept();
    std::vector<counter> counters(65536);
    // A positive count belongs to an open connection; a negative one to a connection that is
    // closing, with that many sends still to complete.
    std::vector<int> pending(65536, 0);  // sends in flight, so a close waits for them
    for (;;) {
        // Submits everything the last pass queued and waits for at least one completion, in a
        // single system call.
        io_uring_submit_and_wait(&ring, 1);
        io_uring_cqe* c;
        unsigned head, seen = 0, returned = 0;
        io_uring_for_each_cqe(&ring, head, c) {
            ++seen;
            unsigned op = unsigned(c->user_data >> 32);
            int fd = int(c->user_data & 0xffffffff);
            if (op == op_accept) {
                if (c->res >= 0) {
                    int one = 1;
                    setsockopt(c->res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    counters[c->res] = {};
                    arm_recv(c->res);
                }
                // A completion without the MORE flag is the multishot request's last, so it has to
                // be armed again or no further connection would be accepted.
                if (!(c->flags & IORING_CQE_F_MORE)) arm_accept();
            } else if (op == op_recv) {
                if (c->res > 0) {
                    unsigned id = c->flags >> IORING_CQE_BUFFER_SHIFT;
                    int heads = counters[fd].count(&pool[id * bufsize], size_t(c->res));
                    // Counting was the only use of the bytes, so the buffer goes back at once. Its
                    // place is the number returned so far in this pass, and the advance after the
                    // loop publishes them together.
                    io_uring_buf_ring_add(br, &pool[id * bufsize], bufsize, id, mask, int(returned++));
                    while (heads > 0) {
                        int k = std::min(heads, 16);
                        if (sync_send) {
                            send(fd, g_answer.data(), k * k_one, MSG_NOSIGNAL);
                            heads -= k;
                            continue;
                        }
                        io_uring_sqe* s = sqe();
                        io_uring_prep_send(s, fd, g_answer.data(), k * k_one, MSG_NOSIGNAL);
                        io_uring_sqe_set_data64(s, tag(op_send, fd));
                        ++pending[fd];
                        heads -= k;
                    }
                    if (!(c->flags & IORING_CQE_F_MORE)) arm_recv(fd);
                } else if (c->res == -ENOBUFS) {
                    // The group had run out of buffers, which ends the multishot receive but not
                    // the connection. Those returned in this pass are published before the next
                    // wait.
                    arm_recv(fd);
                } else {
                    // End of stream or an error. With 3 sends in flight the count becomes -3, and
                    // the third completion brings it to 0 and closes the descriptor; closing
                    // earlier could let its number be reused while completions still carry it.
                    if (pending[fd] == 0) close(fd);
                    else pending[fd] = -pending[fd];  // close when the last send completes
                }
            } else if (op == op_send) {
                if (pending[fd] > 0) --pending[fd];
                else if (pending[fd] < 0 && ++pending[fd] == 0) close(fd);
            }
        }
        io_uring_cq_advance(&ring, seen);
        if (returned) io_uring_buf_ring_advance(br, int(returned));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: uring_probe epoll|uring PORT THREADS\n");
        return 2;
    }
    std::string one = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4096\r\nX-Pad: ";
    // The text so far is 71 bytes, so 25 bytes of padding and the 4 that end the head bring it to
    // 100.
    one += std::string(k_one - 4096 - one.size() - 4, 'x') + "\r\n\r\n";
    one += std::string(4096, 'b');
    for (int i = 0; i < 16; ++i) g_answer += one;
    std::string mode = argv[1];
    bool uring = mode.starts_with("uring");
    int port = std::atoi(argv[2]);
    int threads = std::atoi(argv[3]);
    std::vector<std::thread> ts;
    // Any mode beginning with "uring" takes the ring, and any other takes epoll. Only the exact
    // word "epoll" registers EPOLLOUT.
    for (int i = 0; i < threads; ++i) ts.emplace_back([=] { uring ? run_uring(port, mode == "uringsync") : run_epoll(port, mode == "epoll"); });
    for (auto& t : ts) t.join();
}
