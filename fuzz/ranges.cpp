// Range and conditional headers: parse_ranges on its own, HTTP dates, and serve_content on an
// in-memory file, whose answer must be consistent with the file and with its own headers.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "web/text/http_date.hpp"
#include "web/files/ranges.hpp"
#include "web/files/serve_content.hpp"

namespace {

using namespace vitrine::web;

// A result that is not partial must carry no ranges. A partial one must have between 1 and
// max_ranges, each non-empty and inside a file of the given size.
void check_ranges(std::string_view header, std::uint64_t size) {
    const range_set set = parse_ranges(header, size);
    if (set.status != range_status::partial) {
        FUZZ_CHECK(set.ranges.empty());
        return;
    }
    FUZZ_CHECK(!set.ranges.empty() && set.ranges.size() <= max_ranges);
    std::uint64_t total = 0;
    for (const auto& r : set.ranges) {
        // The order matters: once first < size holds, size - first cannot wrap, whereas first +
        // length could. For size 100 and first 90, a length of 10 passes and 11 fails.
        FUZZ_CHECK(r.length > 0 && r.first < size && r.length <= size - r.first);
        total += r.length;
    }
    // Overlapping ranges could ask for more than the file holds: "0-99,0-99" of 100 bytes adds up
    // to 200, which must not come back as partial.
    FUZZ_CHECK(total <= size);
}

// Text that is not a date is a valid outcome; only a successful parse has something to check.
void check_date(std::string_view text) {
    const auto t = parse_http_date(text);
    if (!t) return;
    // Whatever is read back from our own formatting must be the same instant.
    if (*t >= -62135596800 && *t <= 253402300799) FUZZ_CHECK(parse_http_date(format_http_date(*t)) == t);
}

// Reads by offset, so the descriptor's own position, left at the end by the write that filled the
// file, does not matter. A short read fails the check.
std::string read_at(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    FUZZ_CHECK(::pread(fd, out.data(), length, off_t(offset)) == ssize_t(length));
    return out;
}

// Joins the body's pieces in order into the bytes a client would receive, whether a piece is an
// owned string, a shared string or a stretch of a file.
std::string materialise(const response& res) {
    std::string out;
    for (const auto& piece : res.body()) {
        if (const auto* s = std::get_if<std::string>(&piece))
            out += *s;
        else if (const auto* sp = std::get_if<std::shared_ptr<const std::string>>(&piece))
            out += **sp;
        else {
            const auto& fp = std::get<file_piece>(piece);
            out += read_at(fp.file->fd(), fp.offset, fp.length);
        }
    }
    return out;
}

// "bytes first-last/size" of a 206, checked against the file and the body.
void check_content_range(std::string_view value, std::string_view content, std::string_view body) {
    FUZZ_CHECK(value.starts_with("bytes "));
    const auto dash = value.find('-'), slash = value.find('/');
    FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
    // In "bytes 0-99/1200" the first number starts at index 6, after "bytes ", and the dash and
    // slash bound the others. Where no number can be read stoull throws, which ends the run just
    // as a failed check does.
    const auto first = std::stoull(std::string(value.substr(6, dash - 6)));
    const auto last = std::stoull(std::string(value.substr(dash + 1, slash - dash - 1)));
    FUZZ_CHECK(std::stoull(std::string(value.substr(slash + 1))) == content.size());
    FUZZ_CHECK(first <= last && last < content.size());
    // Both ends are inclusive, hence the + 1: 0-99 is 100 bytes.
    FUZZ_CHECK(body == content.substr(first, last - first + 1));
}

// Each part of a multipart/byteranges body: its own Content-Range, then exactly those bytes.
void check_parts(std::string_view body, const std::string& boundary, std::string_view content) {
    const std::string delimiter = "\r\n--" + boundary;
    // Drops the opening "--", boundary and "\r\n", 4 bytes more than the boundary. The caller has
    // already checked that they are there.
    body.remove_prefix(boundary.size() + 4);
    std::size_t parts = 0;
    while (!body.starts_with("--")) {
        const auto head_end = body.find("\r\n\r\n");
        FUZZ_CHECK(head_end != std::string_view::npos);
        const auto head = body.substr(0, head_end);
        FUZZ_CHECK(head.starts_with("Content-Range: "));
        // 15 is the length of "Content-Range: ". If that is the head's only line, find gives npos
        // and the value runs to the end of the head.
        const auto range = head.substr(15, head.find("\r\n") - 15);
        body.remove_prefix(head_end + 4);
        // The file's content is made of lowercase letters alone, so the delimiter's "\r\n" cannot
        // occur inside a part's bytes.
        const auto end = body.find(delimiter);
        FUZZ_CHECK(end != std::string_view::npos);
        check_content_range(range, content, body.substr(0, end));
        body.remove_prefix(end + delimiter.size());
        // After a delimiter, "--" closes the body and ends the loop, while "\r\n" leads to another
        // part.
        if (!body.starts_with("--")) {
            FUZZ_CHECK(body.starts_with("\r\n"));
            body.remove_prefix(2);
        }
        ++parts;
    }
    // One range is answered as a plain 206, so a multipart body has at least two parts.
    FUZZ_CHECK(parts >= 2);
}

constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "DELETE"};
constexpr std::time_t mtimes[] = {0, 784111777, 1700000000};

}  // namespace

// Input: a method byte, a size byte pair, an mtime byte, then header lines "Name: value".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    request req;
    req.method = methods[data[0] % 4];
    // Gives sizes from 0 to 2999, so the empty file is covered too: bytes 0x0B and 0xB8 make 3000,
    // which wraps to 0.
    const std::size_t file_size = (std::size_t(data[1]) << 8 | data[2]) % 3000;
    const std::time_t mtime = mtimes[data[3] % 3];
    std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const auto line = rest.substr(0, eol);
        const auto colon = line.find(':');
        // A line without a colon becomes a Range header whole, so inputs reach the range code
        // without having to spell the name.
        if (colon == std::string_view::npos)
            req.headers.push_back({"Range", std::string(line)});
        else
            req.headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    for (const auto& h : req.headers) {
        // Every value goes through both parsers whatever its header's name, against an empty file,
        // a single byte, the real size and a huge one.
        for (std::uint64_t s : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(file_size), std::uint64_t(1) << 62})
            check_ranges(h.value, s);
        check_date(h.value);
    }

    std::string content(file_size, '\0');
    // The pattern repeats every 23 bytes, so a slice from a wrong offset shows unless it is off by
    // a multiple of 23; a shift of 512 moves it by 6 letters.
    for (std::size_t i = 0; i < file_size; ++i) content[i] = char('a' + i % 23);
    const int fd = ::memfd_create("content", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, content.data(), content.size()) == ssize_t(content.size()));
    opened_file file{std::make_shared<const file_handle>(fd), {}, {}, nullptr};
    FUZZ_CHECK(::fstat(fd, &file.st) == 0);
    // Must follow fstat, which fills the whole structure and would overwrite the chosen time.
    file.st.st_mtime = mtime;

    response res;
    serve_content(res, req, "file.txt", file);
    const int status = res.status();
    FUZZ_CHECK(status == 200 || status == 206 || status == 304 || status == 412 || status == 416);
    // A failed precondition may give 412 for any method, but "not modified" makes sense only for a
    // read.
    if (status == 304) FUZZ_CHECK(req.method == "GET" || req.method == "HEAD");
    if (status == 206 || status == 416) FUZZ_CHECK(req.method == "GET" || req.method == "HEAD");
    const std::string body = materialise(res);
    // HEAD is answered as GET would be; the server leaves the body out.

    if (status == 304 || status == 412) {
        FUZZ_CHECK(body.empty());
        return 0;
    }
    if (status == 416) {
        FUZZ_CHECK(res.get("Content-Range") == "bytes */" + std::to_string(file_size));
        return 0;
    }
    // Holds for HEAD as well, since the response still carries its body here.
    FUZZ_CHECK(res.content_length() == body.size());
    if (status == 200) FUZZ_CHECK(body == content);
    if (status == 206) {
        const auto type = res.get("Content-Type");
        FUZZ_CHECK(type.has_value());
        if (type->starts_with("multipart/byteranges; boundary=")) {
            // 31 is the length of the prefix just matched; the rest of the value is the boundary.
            const std::string boundary(type->substr(31));
            // Comes before check_parts, which strips this opening line without looking at it.
            FUZZ_CHECK(body.starts_with("--" + boundary + "\r\n"));
            FUZZ_CHECK(body.ends_with("\r\n--" + boundary + "--\r\n"));
            check_parts(body, boundary, content);
        } else {
            const auto range = res.get("Content-Range");
            FUZZ_CHECK(range.has_value());
            check_content_range(*range, content, body);
        }
    }
    return 0;
}
