// Sending answers with sendmsg and sendfile on a non-blocking socket.
#include "web/http1/sender.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "web/fs/file_io.hpp"

namespace vitrine::web::http1 {

namespace {

// Gathers the run of byte segments from at.next into one call, stopping at a file, a full iov or
// the budget, then moves at by what the kernel took. A short send still returns done;
// send_segments simply calls again from the new position.
send_result send_bytes(int fd, std::span<const segment> segs, send_position& at, std::uint64_t& budget) {
    std::array<iovec, send_vectors> iov;
    std::size_t n = 0, i = at.next;
    std::uint64_t total = 0;
    for (; i < segs.size() && !segs[i].file && n < iov.size() && total < budget; ++i) {
        std::string_view b = segs[i].bytes;
        // The offset belongs only to the segment where the last send stopped; later ones start at
        // their first byte.
        if (i == at.next) b.remove_prefix(std::size_t(at.offset));
        if (b.size() > budget - total) b = b.substr(0, std::size_t(budget - total));
        if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
        total += b.size();
    }
    // Whatever follows (a file, more bytes) leaves in the same segments where it can.
    const bool more_after = i < segs.size() || total == budget;
    ssize_t sent = 0;
    if (n > 0) {
        const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more_after ? MSG_MORE : 0);
        do {
            if (n == 1) {
                // One buffer (a head before a file, say) goes by plain send, which the kernel takes faster.
                sent = ::send(fd, iov[0].iov_base, iov[0].iov_len, flags);
            } else {
                msghdr msg{};
                msg.msg_iov = iov.data();
                msg.msg_iovlen = n;
                sent = ::sendmsg(fd, &msg, flags);
            }
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return send_result::blocked;
        // Each gathered buffer is non-empty, so a result of 0 is no progress and counts as
        // failure.
        if (sent <= 0) return send_result::failed;
        budget -= std::uint64_t(sent);
    }
    // Turns the byte count into a position. With segments of 100 and 50 bytes and 120 sent, the
    // first is passed, k falls to 20, and at rests at offset 20 of the second. Empty segments are
    // passed even when nothing was sent.
    for (auto k = std::size_t(sent);;) {
        if (at.next >= segs.size() || segs[at.next].file) break;
        const std::size_t left = segs[at.next].bytes.size() - std::size_t(at.offset);
        if (left > k) {
            at.offset += k;
            break;
        }
        k -= left;
        ++at.next;
        at.offset = 0;
    }
    return send_result::done;
}

// How much of the file's next bytes may be sent without waiting for the disk; 0 for none.
std::uint64_t cached_ahead(const file_piece& fp, const send_position& at, disk_probe& probe) {
    if (probe.trusted == 0) {
        const std::uint64_t w = std::min(fp.length - at.offset, probe.window);
        if (probe.always || !fp.file->residency_told() || !pages_ready(fp.file->fd(), fp.offset + at.offset, w))
            return 0;
        probe.trusted = w;
    }
    return probe.trusted;
}

send_result send_file(int fd, const file_piece& fp, send_position& at, std::uint64_t& budget, disk_probe* probe) {
    while (at.offset < fp.length) {
        if (budget == 0) return send_result::yielded;
        // sendfile reads at this offset and leaves the file's own position alone; progress is kept
        // in at.offset instead.
        off_t from = off_t(fp.offset + at.offset);
        std::size_t chunk = std::size_t(std::min(fp.length - at.offset, budget));
        if (probe) {
            const std::uint64_t cached = cached_ahead(fp, at, *probe);
            if (cached == 0) return send_result::disk;
            chunk = std::size_t(std::min<std::uint64_t>(chunk, cached));
        }
        const ssize_t n = ::sendfile(fd, fp.file->fd(), &from, chunk);
        if (n > 0) {
            at.offset += std::uint64_t(n);
            budget -= std::uint64_t(n);
            // The chunk was capped by trusted, so what remains still describes the bytes right
            // after the new offset.
            if (probe) probe->trusted -= std::min<std::uint64_t>(probe->trusted, std::uint64_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return send_result::blocked;
        } else {
            // A return of 0 also ends here: the file ended before fp.length, and trying again
            // would loop without progress.
            return send_result::failed;
        }
    }
    ++at.next;
    at.offset = 0;
    // The trust was earned by this file's pages and must not pass to the next file.
    if (probe) probe->trusted = 0;
    return send_result::done;
}

}  // namespace

send_result send_segments(int fd, std::span<const segment> segs, send_position& at, std::uint64_t& budget,
                          disk_probe* probe) {
    while (at.next < segs.size()) {
        // Without this test a budget of 0 would make send_bytes gather nothing and return done,
        // and the loop would never end. When the last byte uses up the budget, the loop condition
        // ends first and the result is done, not yielded.
        if (budget == 0) return send_result::yielded;
        const send_result r = segs[at.next].file ? send_file(fd, *segs[at.next].file, at, budget, probe)
                                                 : send_bytes(fd, segs, at, budget);
        // at and budget already reflect what was sent, so a later call with the same segments
        // resumes there.
        if (r != send_result::done) return r;
    }
    return send_result::done;
}

}  // namespace vitrine::web::http1
