// The response writer a handler fills in: status, headers and a body made of pieces
// (bytes, shared bytes, or ranges of an open file that the server sends with sendfile).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web/fs/file_handle.hpp"
#include "web/handler/request.hpp"
#include "web/text/case_fold.hpp"

namespace vitrine::web {

struct file_piece {
    std::shared_ptr<const file_handle> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const file_piece&) const = default;
};

using body_piece = std::variant<std::string, std::shared_ptr<const std::string>, file_piece>;

// The bytes a piece puts on the wire.
std::uint64_t piece_size(const body_piece& piece);
// The bytes of an in-memory piece; empty for a file piece.
std::string_view piece_bytes(const body_piece& piece);

// Content-Length, Connection and Transfer-Encoding: the framing of an answer, the server's alone.
bool is_framing_header(std::string_view name);

namespace detail {

// An answer usually carries a handful of headers: room for them at once, not by doubling.
constexpr std::size_t usual_headers = 8;
constexpr std::size_t usual_header_bytes = 256;

// Copies n bytes to dst and tells whether any is at or below '\r', where CR, LF and NUL all
// lie, in the same pass: eight bytes at a time, the last eight overlapping the ones before,
// since the usual name or value is shorter than a vector loop's first step. A byte below 14 is
// the only kind whose subtraction borrows into its own top bit while that bit was clear.
inline bool copy_has_low_byte(char* dst, const char* src, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101, tops = 0x8080808080808080;
    auto low = [](std::uint64_t x) { return (x - ones * ('\r' + 1)) & ~x & tops; };
    if (n < 8) {
        bool found = false;
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = src[i];
            found |= static_cast<unsigned char>(src[i]) <= '\r';
        }
        return found;
    }
    std::uint64_t found = 0, x;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&x, src + i, 8);
        std::memcpy(dst + i, &x, 8);
        found |= low(x);
    }
    std::memcpy(&x, src + n - 8, 8);
    std::memcpy(dst + n - 8, &x, 8);
    return (found | low(x)) != 0;
}

// copy_has_low_byte without the check.
inline void copy_short(char* dst, const char* src, std::size_t n) {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
        return;
    }
    std::uint64_t x;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&x, src + i, 8);
        std::memcpy(dst + i, &x, 8);
    }
    std::memcpy(&x, src + n - 8, 8);
    std::memcpy(dst + n - 8, &x, 8);
}

}  // namespace detail

// A header name spelt in the program, with what the server must know of it worked out when the
// program is built, so that adding it looks neither at the name's bytes nor up its kind.
class header_name {
public:
    consteval explicit header_name(const char* text) : text_(text) {
        for (char c : text_)
            if (c <= ' ' || c == ':' || c == 0x7f) throw "a header name is a token";
        framing_ = ascii_iequals(text_, "Content-Length") || ascii_iequals(text_, "Connection") ||
                   ascii_iequals(text_, "Transfer-Encoding");
        date_ = ascii_iequals(text_, "Date");
        content_type_ = ascii_iequals(text_, "Content-Type");
    }
    std::string_view text() const { return text_; }
    bool framing() const { return framing_; }
    bool date() const { return date_; }
    bool content_type() const { return content_type_; }

private:
    std::string_view text_;
    bool framing_ = false, date_ = false, content_type_ = false;
};

// The names the file server adds to every answer.
namespace header {
inline constexpr header_name accept_ranges{"Accept-Ranges"};
inline constexpr header_name content_range{"Content-Range"};
inline constexpr header_name content_type{"Content-Type"};
inline constexpr header_name last_modified{"Last-Modified"};
}  // namespace header

class response {
public:
    int status() const { return status_; }
    void set_status(int code) { status_ = code; }

    // Header names compare case-insensitively; set replaces every earlier value. CR, LF and NUL
    // in a name or value are made spaces as they are added, so a header is always one line.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void add(const header_name& name, std::string_view value) {
        add_line<true>(name.text(), value, name.framing(), name.date(), name.content_type());
    }
    void erase(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    std::size_t header_count() const { return fields_.size(); }
    // f(name, value) for every header, in order.
    template <class F>
    void for_each_header(F&& f) const {
        for (const auto& h : fields_) f(name_of(h), value_of(h));
    }
    // The headers as they go on the wire, "Name: value\r\n" each, in order.
    std::string_view header_lines() const { return {lines_.data(), used_}; }
    // Whether the handler set a header that only the server may write (Content-Length,
    // Connection, Transfer-Encoding), or a Date.
    bool has_framing_header() const { return framing_headers_ != 0; }
    bool has_date() const { return dates_ != 0; }
    bool has_content_type() const { return content_types_ != 0; }

    // Body writes, in order.
    void write(std::string_view bytes);
    void write_shared(std::shared_ptr<const std::string> bytes);
    void write_file(std::shared_ptr<const file_handle> file, std::uint64_t offset, std::uint64_t length);
    // Drops the body and any length set for it.
    void clear_body();
    const std::vector<body_piece>& body() const { return body_; }
    std::uint64_t body_size() const;

    // The length the answer announces. It is the body's own unless a handler set another, as
    // one that answers HEAD without building the body would; the server never sends more
    // than the body, and sends no body at all for HEAD.
    void set_content_length(std::uint64_t length) { length_ = length; }
    std::uint64_t content_length() const { return length_ ? *length_ : body_size(); }

    // A handler may ask for the connection to be closed after this answer.
    bool close_connection = false;

    // What the server does once the handler returns: add a Content-Type sniffed from the
    // first bytes of the body when the handler set none and there is a body.
    void finish();

    // Back to a fresh response's every value by clearing what was written: the header lines,
    // the header and body lists keep their storage for the next answer.
    void reset();

    bool operator==(const response& o) const;

private:
    // One header's line in lines_: the name at `at`, ": ", the value, CR LF.
    struct field {
        std::uint32_t at;
        std::uint32_t name_size;
        std::uint32_t value_size;
        bool framing;
        bool date;
        bool content_type;
        bool operator==(const field&) const = default;
        std::size_t line_size() const { return name_size + value_size + 4; }
    };
    std::string_view name_of(const field& h) const { return {lines_.data() + h.at, h.name_size}; }
    std::string_view value_of(const field& h) const {
        return {lines_.data() + h.at + h.name_size + 2, h.value_size};
    }

    template <bool NameChecked>
    void add_line(std::string_view name, std::string_view value, bool framing, bool date, bool content_type);
    // Room for a line of `need` bytes in all, and for the usual number of headers.
    void grow_lines(std::size_t need);

    int status_ = 200;
    // The lines are the first used_ bytes; the string is only ever grown, so that writing a line
    // costs no zeroing, and what lies beyond used_ is never read.
    std::string lines_;
    std::size_t used_ = 0;
    std::vector<field> fields_;
    unsigned framing_headers_ = 0;
    unsigned dates_ = 0;
    unsigned content_types_ = 0;
    std::vector<body_piece> body_;
    std::optional<std::uint64_t> length_;
};

// NameChecked: the name is known to hold no CR, LF or NUL.
template <bool NameChecked>
inline void response::add_line(std::string_view name, std::string_view value, bool framing, bool date, bool content_type) {
    const field h{std::uint32_t(used_), std::uint32_t(name.size()), std::uint32_t(value.size()),
                  framing, date, content_type};
    // One size check for the whole line, then its parts copied into place.
    if (used_ + h.line_size() > lines_.size() || fields_.capacity() == 0) grow_lines(used_ + h.line_size());
    used_ += h.line_size();
    char* p = lines_.data() + h.at;
    bool low = false;
    if constexpr (NameChecked)
        detail::copy_short(p, name.data(), name.size());
    else
        low = detail::copy_has_low_byte(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    low |= detail::copy_has_low_byte(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p = '\n';
    // A header reaches the wire on one line whatever a handler put in it.
    if (low)
        for (char* c = lines_.data() + h.at; c < p - 1; ++c)
            if (*c == '\r' || *c == '\n' || *c == '\0') *c = ' ';
    framing_headers_ += h.framing;
    dates_ += h.date;
    content_types_ += h.content_type;
    fields_.push_back(h);
}

}  // namespace vitrine::web
