// Response headers and body pieces.
#include "web/handler/response.hpp"

#include <algorithm>
#include <cstring>

#include "web/text/case_fold.hpp"
#include "web/text/sniff.hpp"

namespace vitrine::web {

namespace {

// An answer usually carries a handful of headers: room for them at once, not by doubling.
constexpr std::size_t usual_headers = 8;
constexpr std::size_t usual_header_bytes = 256;

// Copies n bytes to dst and tells whether any is at or below '\r', where CR, LF and NUL all
// lie, in the same pass: eight bytes at a time, the last eight overlapping the ones before,
// since the usual name or value is shorter than a vector loop's first step. A byte below 14 is
// the only kind whose subtraction borrows into its own top bit while that bit was clear.
bool copy_has_low_byte(char* dst, const char* src, std::size_t n) {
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
void copy_short(char* dst, const char* src, std::size_t n) {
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

// What the server must know of a header by its name; names are told apart by length first.
struct name_kind {
    bool framing = false, date = false, content_type = false;
};

// Names are compared where they are spelt alike first, as they nearly always are.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (std::memcmp(a.data(), b.data(), a.size()) == 0 || ascii_iequals(a, b));
}

template <std::size_t N>
bool is_name(std::string_view name, const char (&known)[N]) {
    return same_name(name, std::string_view(known, N - 1));
}

name_kind kind_of(std::string_view name) {
    switch (name.size()) {
        case 4: return {false, is_name(name, "Date"), false};
        case 10: return {is_name(name, "Connection"), false, false};
        case 12: return {false, false, is_name(name, "Content-Type")};
        case 14: return {is_name(name, "Content-Length"), false, false};
        case 17: return {is_name(name, "Transfer-Encoding"), false, false};
        default: return {};
    }
}

}  // namespace

bool is_framing_header(std::string_view name) { return kind_of(name).framing; }

void response::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void response::add(std::string_view name, std::string_view value) {
    const auto kind = kind_of(name);
    add_line<false>(name, value, kind.framing, kind.date, kind.content_type);
}

void response::add(const header_name& name, std::string_view value) {
    add_line<true>(name.text(), value, name.framing(), name.date(), name.content_type());
}

// NameChecked: the name is known to hold no CR, LF or NUL.
template <bool NameChecked>
void response::add_line(std::string_view name, std::string_view value, bool framing, bool date, bool content_type) {
    if (fields_.capacity() == 0) fields_.reserve(usual_headers);
    const field h{std::uint32_t(used_), std::uint32_t(name.size()), std::uint32_t(value.size()),
                  framing, date, content_type};
    // One size check for the whole line, then its parts copied into place.
    if (used_ + h.line_size() > lines_.size())
        lines_.resize(std::max({used_ + h.line_size(), 2 * lines_.size(), usual_header_bytes}));
    used_ += h.line_size();
    char* p = lines_.data() + h.at;
    bool low = false;
    if constexpr (NameChecked)
        copy_short(p, name.data(), name.size());
    else
        low = copy_has_low_byte(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    low |= copy_has_low_byte(p, value.data(), value.size());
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

void response::erase(std::string_view name) {
    for (std::size_t i = 0; i < fields_.size();) {
        const field h = fields_[i];
        if (!same_name(name_of(h), name)) {
            ++i;
            continue;
        }
        char* const line = lines_.data() + h.at;
        std::memmove(line, line + h.line_size(), used_ - h.at - h.line_size());
        used_ -= h.line_size();
        framing_headers_ -= h.framing;
        dates_ -= h.date;
        content_types_ -= h.content_type;
        fields_.erase(fields_.begin() + long(i));
        for (std::size_t j = i; j < fields_.size(); ++j) fields_[j].at -= std::uint32_t(h.line_size());
    }
}

std::optional<std::string_view> response::get(std::string_view name) const {
    for (const auto& h : fields_)
        if (same_name(name_of(h), name)) return value_of(h);
    return std::nullopt;
}

void response::write(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!body_.empty())
        if (auto* s = std::get_if<std::string>(&body_.back())) {
            s->append(bytes);
            return;
        }
    body_.emplace_back(std::string(bytes));
}

void response::write_shared(std::shared_ptr<const std::string> bytes) {
    if (bytes && !bytes->empty()) body_.emplace_back(std::move(bytes));
}

void response::write_file(std::shared_ptr<const file_handle> file, std::uint64_t offset, std::uint64_t length) {
    if (length > 0) body_.emplace_back(file_piece{std::move(file), offset, length});
}

void response::clear_body() {
    body_.clear();
    length_.reset();
}

std::uint64_t piece_size(const body_piece& piece) {
    if (const auto* fp = std::get_if<file_piece>(&piece)) return fp->length;
    return piece_bytes(piece).size();
}

std::string_view piece_bytes(const body_piece& piece) {
    if (const auto* s = std::get_if<std::string>(&piece)) return *s;
    if (const auto* sp = std::get_if<std::shared_ptr<const std::string>>(&piece)) return **sp;
    return {};
}

std::uint64_t response::body_size() const {
    std::uint64_t n = 0;
    for (const auto& p : body_) n += piece_size(p);
    return n;
}

// A member added to response must be cleared here too; the size is a reminder.
static_assert(sizeof(void*) != 8 || sizeof(response) == 128, "reset() clears every member of response");

void response::reset() {
    status_ = 200;
    used_ = 0;
    fields_.clear();
    framing_headers_ = 0;
    dates_ = 0;
    content_types_ = 0;
    body_.clear();
    length_.reset();
    close_connection = false;
}

bool response::operator==(const response& o) const {
    return status_ == o.status_ && header_lines() == o.header_lines() && fields_ == o.fields_ &&
           framing_headers_ == o.framing_headers_ && dates_ == o.dates_ && content_types_ == o.content_types_ &&
           body_ == o.body_ && length_ == o.length_ && close_connection == o.close_connection;
}

void response::finish() {
    if (has_content_type() || body_.empty()) return;
    // Only in-memory leading bytes are sniffed; file answers always carry their own type.
    std::string head;
    for (const auto& p : body_) {
        if (head.size() >= sniff_length || std::holds_alternative<file_piece>(p)) break;
        head.append(piece_bytes(p).substr(0, sniff_length - head.size()));
    }
    set("Content-Type", std::string(detect_content_type(head)));
}

}  // namespace vitrine::web
