// Response headers and body pieces.
#include "web/handler/response.hpp"

#include <algorithm>
#include <cstring>

#include "web/text/case_fold.hpp"
#include "web/text/sniff.hpp"

namespace vitrine::web {

namespace {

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
    // N counts the literal's closing zero: "Date" has N 5 and is compared as 4 characters.
    return same_name(name, std::string_view(known, N - 1));
}

// Each length has one known name, so a header costs at most one compare; a case label must equal
// the length of its name, or that name is never recognised.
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

// Every field of that name goes before the new one is added, so name and value must not be views
// into this response's own lines, which erase shifts.
void response::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void response::add(std::string_view name, std::string_view value) {
    const auto kind = kind_of(name);
    add_line<false>(name, value, kind.framing, kind.date, kind.content_type);
}

void response::grow_lines(std::size_t need) {
    if (fields_.capacity() == 0) fields_.reserve(detail::usual_headers);
    // lines_.size() is the room, used_ the part written. Doubling keeps growth rare: with room for
    // 1000 bytes and a need of 1001, it becomes at least 2000.
    if (need > lines_.size()) lines_.resize(std::max({need, 2 * lines_.size(), detail::usual_header_bytes}));
}

void response::erase(std::string_view name) {
    for (std::size_t i = 0; i < fields_.size();) {
        // A copy, since its size is still needed after fields_.erase slides the next field into
        // slot i; i then stays put, so a repeated header is caught too.
        const field h = fields_[i];
        if (!same_name(name_of(h), name)) {
            ++i;
            continue;
        }
        char* const line = lines_.data() + h.at;
        // Closes the gap: with lines at 0, 30 and 70 and used_ at 100, erasing the second moves 30
        // bytes down, leaves used_ at 60 and puts the third at 30.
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

// Text joins the last piece only when that is a plain string; after a shared or file piece it
// starts a new one, which keeps the order.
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
    // Null and empty buffers add no piece, so piece_bytes can dereference the pointer and finish
    // can take an empty body_ for no body.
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
    // Only the count goes back: lines_ keeps its room for the next answer.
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
    // Bodies compare piece by piece, shared buffers by pointer, so equal bytes held differently
    // make unequal responses.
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
        // Takes only what is still missing, so short pieces are joined and head never exceeds
        // sniff_length.
        head.append(piece_bytes(p).substr(0, sniff_length - head.size()));
    }
    set("Content-Type", std::string(detect_content_type(head)));
}

}  // namespace vitrine::web
