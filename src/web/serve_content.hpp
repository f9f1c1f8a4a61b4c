// Answering a request with the content of one open file: Last-Modified, conditional requests,
// byte ranges (single and multipart) and a body the server sends with sendfile.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "web/request.hpp"
#include "web/response.hpp"
#include "web/turn_files.hpp"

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

// RFC 9110 section 13.2.2 for a representation that has no entity-tag and was last modified
// at mtime (whole seconds; 0 means unknown, and date conditions are then ignored).
precondition_result evaluate_preconditions(const request& req, std::time_t mtime);

// True for a GET or HEAD whose If-Modified-Since is a valid date not older than mtime.
bool not_modified_since(const request& req, std::time_t mtime);

// Turns res into a 304: Last-Modified stays, type, length and body go.
void write_not_modified(response& res);

// Answers req with an opened regular file; name (a path or a bare file name) gives the
// Content-Type by its extension, otherwise the first bytes are sniffed. A Content-Type
// already set on res is kept. The body is the file's content when it was read whole, file
// pieces otherwise; nothing else is read but the bytes sniffed.
void serve_content(response& res, const request& req, std::string_view name, const opened_file& file);

}  // namespace vitrine::web
