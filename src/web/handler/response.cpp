// Response headers and body pieces.
#include "web/handler/response.hpp"

#include <unistd.h>

#include <algorithm>

#include "web/text/case_fold.hpp"
#include "web/files/sniff.hpp"

namespace vitrine::web {

file_handle::~file_handle() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// An answer usually carries a handful of headers: room for them at once, not by doubling.
constexpr std::size_t usual_headers = 8;

}  // namespace

void response::set(std::string_view name, std::string value) {
    erase(name);
    add(name, std::move(value));
}

void response::add(std::string_view name, std::string value) {
    if (headers_.capacity() == 0) headers_.reserve(usual_headers);
    headers_.push_back({std::string(name), std::move(value)});
}

void response::erase(std::string_view name) {
    std::erase_if(headers_, [&](const header_field& h) { return ascii_iequals(h.name, name); });
}

std::optional<std::string_view> response::get(std::string_view name) const {
    for (const auto& h : headers_)
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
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

void response::reset() {
    static const response blank{};
    *this = blank;
}

void response::finish() {
    if (has("Content-Type") || body_.empty()) return;
    // Only in-memory leading bytes are sniffed; file answers always carry their own type.
    std::string head;
    for (const auto& p : body_) {
        if (head.size() >= sniff_length || std::holds_alternative<file_piece>(p)) break;
        head.append(piece_bytes(p).substr(0, sniff_length - head.size()));
    }
    set("Content-Type", std::string(detect_content_type(head)));
}

}  // namespace vitrine::web
