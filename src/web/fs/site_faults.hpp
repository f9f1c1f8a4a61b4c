// Faults of the site (a file it cannot read, a link loop, a folder that cannot be listed) said on
// standard error, each path at most once a minute, so that requests cannot flood the log.
#pragma once

#include <string_view>
#include <system_error>

#include "web/text/log.hpp"

namespace vitrine::web {

// The process or the system has no descriptor left (EMFILE, ENFILE): a passing shortage, not
// a fault of the file asked for.
bool is_descriptor_shortage(std::error_code ec);

// An error opening a path a client named that is the site's doing. A name that names nothing
// (ENOENT, ENOTDIR, ENAMETOOLONG) is the client's; a descriptor shortage passes and is answered 503.
bool is_site_fault(std::error_code ec);

// "vitrine: warning: op path: reason" on standard error, once a minute for each path; a path is
// written relative to the site's folder ("static/a.png"). A folder the site must have that is
// missing because the working directory itself was deleted is said as that.
void report_site_fault(std::string_view op, std::string_view path, std::error_code ec);

// Whether the folder the process serves (its working directory) has been deleted, as a release
// removed under a running instance is; and if so, says so once a minute with what to do.
bool report_if_site_folder_gone();

}  // namespace vitrine::web
