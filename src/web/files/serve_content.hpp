// Answering a request with the content of one open file: Last-Modified, conditional requests,
// byte ranges (single and multipart) and a body the server sends with sendfile.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "web/handler/request.hpp"
#include "web/handler/response.hpp"
#include "web/fs/file_context.hpp"

namespace vitrine::web {

enum class precondition {
    proceed,       // answer normally
    not_modified,  // 304
    failed,        // 412
};

struct precondition_result {
    precondition outcome = precondition::proceed;
    // False when an If-Range does not match, so a Range must be ignored.
    bool honour_range = true;
};

// The modification time an answer made at now (whole seconds, the clock its Date comes from)
// may tell: a time in the future becomes now, since Last-Modified must not be later than Date
// (RFC 9110 section 8.8.2.1). 0, unknown, stays 0.
constexpr std::time_t last_modified(std::time_t mtime, std::time_t now) { return mtime > now ? now : mtime; }

// RFC 9110 section 13.2.2 for a representation that has no entity-tag and was last modified
// at mtime (whole seconds; 0 means unknown, and date conditions are then ignored), answered
// at now. The dates are compared with last_modified(mtime, now), the one the answer tells.
precondition_result evaluate_preconditions(const request& req, std::time_t mtime, std::time_t now);

// True for a GET or HEAD whose If-Modified-Since is a valid date, not in the future, and not
// older than last_modified (a time already passed through last_modified).
bool not_modified_since(const request& req, std::time_t last_modified, std::time_t now);

// Turns res into a 304: Last-Modified stays, type, length and body go.
void write_not_modified(response& res);

// Answers req with an opened regular file; name (a path or a bare file name) gives the
// Content-Type by its extension, otherwise the first bytes are sniffed, and names the file
// in the line said on standard error when they cannot be read. A Content-Type
// already set on res is kept. The body is the file's content when it was read whole, file
// pieces otherwise; nothing else is read but the bytes sniffed.
void serve_content(response& res, const request& req, std::string_view name, const opened_file& file);

}  // namespace vitrine::web
