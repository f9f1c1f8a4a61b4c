// The page template set: directive parser, page assembly through include/extends/block,
// loading from a glob, and the per-page render cache.
#include "web/text/html_template.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "web/text/case_fold.hpp"
#include "web/text/page_text.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::web {
namespace {

struct node {
    enum class kind { text, include, block };
    kind k;
    std::string value;  // the text, the included name or the block name
    int line;
    std::vector<node> children;  // a block's content
};

struct template_def {
    std::string name;
    std::vector<node> nodes;
    std::string parent;  // the extends target; empty when none
    int parent_line = 0;
    std::map<std::string, const node*, std::less<>> blocks;  // every block, nested ones included
};

void index_blocks(template_def& def, const std::vector<node>& nodes) {
    for (const node& n : nodes)
        if (n.k == node::kind::block) {
            def.blocks[n.value] = &n;
            index_blocks(def, n.children);
        }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_name_start(char c) { return is_alpha(c) || c == '_'; }
bool is_name_char(char c) { return is_alnum(c) || c == '_'; }

bool is_block_name(std::string_view s) {
    return !s.empty() && is_name_start(s[0]) && std::all_of(s.begin(), s.end(), is_name_char);
}

// "name" or 'name' with nothing around it; nullopt otherwise.
std::optional<std::string> quoted_name(std::string_view s) {
    if (s.size() < 3 || (s[0] != '"' && s[0] != '\'') || s.back() != s[0]) return std::nullopt;
    std::string_view inner = s.substr(1, s.size() - 2);
    if (inner.find(s[0]) != std::string_view::npos) return std::nullopt;
    return std::string(inner);
}

class parser {
public:
    parser(std::string_view name, std::string_view src) : name_(name), src_(src) { def_.name = name; }

    std::optional<template_def> run(std::string& error) {
        if (!parse_all()) {
            error = error_;
            return std::nullopt;
        }
        return std::move(def_);
    }

private:
    std::string_view name_, src_;
    std::size_t pos_ = 0;
    int line_ = 1;
    std::string error_;
    template_def def_;
    std::vector<node> open_;  // blocks not closed yet, innermost last
    std::set<std::string, std::less<>> block_names_;
    bool seen_directive_ = false;

    bool fail(int line, std::string_view message) {
        error_ = std::string(name_) + ":" + std::to_string(line) + ": " + std::string(message);
        return false;
    }

    std::vector<node>& current() { return open_.empty() ? def_.nodes : open_.back().children; }

    void advance(std::size_t to) {
        line_ += static_cast<int>(std::count(src_.begin() + pos_, src_.begin() + to, '\n'));
        pos_ = to;
    }

    void add_text(std::size_t end) {
        if (end > pos_) current().push_back({node::kind::text, std::string(src_.substr(pos_, end - pos_)), line_, {}});
        advance(end);
    }

    // The next "{%" or "{#" at or after from, or the end of the source.
    std::size_t next_mark(std::size_t from) const {
        for (std::size_t i = src_.find('{', from); i != std::string_view::npos; i = src_.find('{', i + 1))
            if (i + 1 < src_.size() && (src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
        return src_.size();
    }

    bool parse_all() {
        while (pos_ < src_.size()) {
            add_text(next_mark(pos_));
            if (pos_ == src_.size()) break;
            if (!(src_[pos_ + 1] == '#' ? comment() : directive())) return false;
        }
        if (!open_.empty()) return fail(open_.back().line, "block \"" + open_.back().value + "\" is not closed");
        return def_.parent.empty() || check_child(def_.nodes);
    }

    bool comment() {
        std::size_t close = src_.find("#}", pos_ + 2);
        if (close == std::string_view::npos) return fail(line_, "\"{#\" is not closed by \"#}\"");
        advance(close + 2);
        return true;
    }

    bool directive() {
        int line = line_;
        std::size_t close = src_.find("%}", pos_ + 2);
        if (close == std::string_view::npos) return fail(line, "\"{%\" is not closed by \"%}\"");
        std::string_view body = trim(src_.substr(pos_ + 2, close - pos_ - 2));
        advance(close + 2);
        std::size_t k = 0;
        while (k < body.size() && is_name_char(body[k])) ++k;
        std::string_view keyword = body.substr(0, k), rest = trim(body.substr(k));
        bool first = !seen_directive_;
        seen_directive_ = true;

        if (keyword == "include") {
            auto target = quoted_name(rest);
            if (!target) return fail(line, "include needs one quoted template name");
            current().push_back({node::kind::include, *target, line, {}});
            return true;
        }
        if (keyword == "extends") {
            auto target = quoted_name(rest);
            if (!target) return fail(line, "extends needs one quoted template name");
            if (!first) return fail(line, "extends must be the first directive of its template");
            def_.parent = *target;
            def_.parent_line = line;
            return true;
        }
        if (keyword == "block") {
            if (!is_block_name(rest)) return fail(line, "block needs a name of letters, digits and '_'");
            if (!block_names_.insert(std::string(rest)).second)
                return fail(line, "block \"" + std::string(rest) + "\" is defined twice");
            open_.push_back({node::kind::block, std::string(rest), line, {}});
            return true;
        }
        if (keyword == "endblock") {
            if (open_.empty()) return fail(line, "endblock without an open block");
            if (!rest.empty() && rest != open_.back().value)
                return fail(line, "endblock \"" + std::string(rest) + "\" does not close block \"" +
                                      open_.back().value + "\"");
            node done = std::move(open_.back());
            open_.pop_back();
            current().push_back(std::move(done));
            return true;
        }
        if (keyword == "raw") {
            if (!rest.empty()) return fail(line, "raw takes no arguments");
            return raw(line);
        }
        if (keyword == "endraw") return fail(line, "endraw without raw");
        if (body.empty()) return fail(line, "empty directive");
        return fail(line, "unknown directive \"" + std::string(keyword.empty() ? body : keyword) + "\"");
    }

    // After "{% raw %}": everything up to the next "{% endraw %}" is text.
    bool raw(int line) {
        for (std::size_t i = src_.find("{%", pos_); i != std::string_view::npos; i = src_.find("{%", i + 2)) {
            std::size_t close = src_.find("%}", i + 2);
            if (close == std::string_view::npos) break;
            if (trim(src_.substr(i + 2, close - i - 2)) == "endraw") {
                add_text(i);
                advance(close + 2);
                return true;
            }
        }
        return fail(line, "raw is not closed by endraw");
    }

    // A template that extends another contributes only its blocks.
    bool check_child(const std::vector<node>& nodes) {
        for (const node& n : nodes) {
            if (n.k == node::kind::include)
                return fail(n.line, "include outside blocks in a template that extends another");
            if (n.k != node::kind::text) continue;
            auto first = std::find_if_not(n.value.begin(), n.value.end(), is_c_space);
            if (first != n.value.end())
                return fail(n.line + static_cast<int>(std::count(n.value.begin(), first, '\n')),
                            "text outside blocks in a template that extends another");
        }
        return true;
    }
};

// '*' matches any run of bytes, '?' any one byte; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The system's reason for e, in lower case as it reads inside a line: "permission denied".
std::string reason(int e) {
    std::string r = std::strerror(e);
    if (!r.empty()) r[0] = ascii_lower(r[0]);
    return r;
}

std::optional<std::string> read_file(const std::string& path, std::string& error) {
    // Non-blocking so that a FIFO that happens to match is refused instead of waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": cannot read: " + reason(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) error = path + ": cannot read: not a regular file";
    char buf[16384];
    while (ok) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            text.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            error = path + ": cannot read: " + reason(errno);
            ok = false;
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

// A template and its page, rendered once.
struct entry {
    template_def def;
    mutable std::once_flag once;
    mutable std::shared_ptr<const std::string> page;
    mutable std::string error;
};
using template_map = std::map<std::string, entry, std::less<>>;

// Puts a page's text together from its templates, following includes and extends, and keeps
// where each run of it was written, so that what is wrong in the page is told where it is in
// the files.
class assembler {
public:
    // folder: what the set's files were loaded from ("templates/"), put before each file named.
    assembler(const template_map& templates, std::string_view folder) : templates_(templates), folder_(folder) {}

    bool page(std::string_view name, std::string& out, std::string& error) {
        if (!template_text(name, {}, 0, out)) {
            error = error_;
            return false;
        }
        return true;
    }

    // The included templates and blocks of the page, for the escaper.
    std::span<const page_piece> pieces() const { return pieces_; }

    // "file:line: message" for what the escaper found wrong in page, the text page() made.
    std::string describe(std::string_view page, const page_text_error& e) const {
        auto mark = std::upper_bound(marks_.begin(), marks_.end(), e.at,
                                     [](std::size_t at, const source_mark& m) { return at < m.offset; });
        --mark;  // every byte of the page came from some template's text
        const auto from = page.begin() + std::ptrdiff_t(mark->offset);
        const int line = mark->line + static_cast<int>(std::count(from, page.begin() + std::ptrdiff_t(e.at), '\n'));
        const std::string where = std::string(folder_) + std::string(mark->file) + ":" + std::to_string(line) + ": ";
        if (!e.piece) return where + "page ends inside " + e.what + " opened here";
        return where + e.what + " opened here is not closed within " + piece_names_[*e.piece];
    }

private:
    // From offset on, the page holds the text of file from line on.
    struct source_mark {
        std::size_t offset;
        std::string_view file;
        int line;
    };

    struct block_def {
        const template_def* owner;
        const node* block;
    };
    using block_map = std::map<std::string_view, block_def>;

    const template_map& templates_;
    // The templates being rendered, outermost first; `included` marks those entered through an
    // include (or as the page), as opposed to the layouts they extend.
    struct active {
        std::string_view name;
        bool included;
    };
    std::vector<active> active_;
    std::string_view folder_;
    std::string error_;
    std::vector<source_mark> marks_;
    std::vector<page_piece> pieces_;  // in the order they begin
    std::vector<std::string> piece_names_;

    // A piece is entered before what it holds, so that the pieces stay sorted by begin.
    std::size_t open_piece(std::size_t begin, std::string name) {
        pieces_.push_back({begin, begin});
        piece_names_.push_back(std::move(name));
        return pieces_.size() - 1;
    }

    bool fail(std::string_view file, int line, std::string_view message) {
        error_ = file.empty() ? std::string(message)
                              : std::string(folder_) + std::string(file) + ":" + std::to_string(line) + ": " +
                                    std::string(message);
        return false;
    }

    const template_def* find(std::string_view name) const {
        auto it = templates_.find(name);
        return it == templates_.end() ? nullptr : &it->second.def;
    }

    // "a.html -> b.html -> a.html", from the outermost active entry of name.
    std::string cycle(std::string_view name, std::size_t from) const {
        std::string s;
        auto it = std::find_if(active_.begin() + static_cast<std::ptrdiff_t>(from), active_.end(),
                               [&](const active& a) { return a.name == name; });
        for (; it != active_.end(); ++it) s += std::string(it->name) + " -> ";
        return s + std::string(name);
    }

    // The text of template name, referred to from file:line (file empty for the page itself).
    bool template_text(std::string_view name, std::string_view file, int line, std::string& out) {
        const template_def* def = find(name);
        if (!def) return fail(file, line, "no template named \"" + std::string(name) + "\"");
        // An included template's text does not depend on who includes it, so the rendering
        // can only loop by entering the same template through include again.
        if (std::any_of(active_.begin(), active_.end(), [&](const active& a) { return a.included && a.name == name; }))
            return fail(file, line, "include cycle: " + cycle(name, 0));
        std::size_t depth = active_.size();
        active_.push_back({def->name, true});
        std::vector<const template_def*> chain{def};
        while (!chain.back()->parent.empty()) {
            const template_def* child = chain.back();
            const template_def* parent = find(child->parent);
            if (!parent)
                return fail(child->name, child->parent_line, "no template named \"" + child->parent + "\"");
            if (std::find(chain.begin(), chain.end(), parent) != chain.end())
                return fail(child->name, child->parent_line, "extends cycle: " + cycle(parent->name, depth));
            active_.push_back({parent->name, false});
            chain.push_back(parent);
        }
        block_map blocks;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            for (const auto& [block_name, block] : (*it)->blocks) blocks[block_name] = {*it, block};
        bool ok = emit(*chain.back(), chain.back()->nodes, blocks, out);
        active_.resize(depth);
        return ok;
    }

    bool emit(const template_def& owner, const std::vector<node>& nodes, const block_map& blocks, std::string& out) {
        for (const node& n : nodes) {
            switch (n.k) {
            case node::kind::text:
                marks_.push_back({out.size(), owner.name, n.line});
                out += n.value;
                break;
            case node::kind::include: {
                const std::size_t piece = open_piece(out.size(), "the include of \"" + n.value + "\"");
                if (!template_text(n.value, owner.name, n.line, out)) return false;
                pieces_[piece].end = out.size();
                break;
            }
            case node::kind::block: {
                const block_def& b = blocks.at(n.value);
                const std::size_t piece = open_piece(out.size(), "block \"" + n.value + "\"");
                if (!emit(*b.owner, b.block->children, blocks, out)) return false;
                pieces_[piece].end = out.size();
                break;
            }
            }
        }
        return true;
    }
};


bool parse_sources(std::vector<std::pair<std::string, std::string>> sources, template_map& into, std::string& error) {
    if (sources.empty()) {
        error = "no templates";
        return false;
    }
    for (auto& [name, text] : sources) {
        auto def = parser(name, text).run(error);
        if (!def) return false;
        auto [it, fresh] = into.try_emplace(name);
        if (!fresh) {
            error = name + ": more than one template of this name";
            return false;
        }
        it->second.def = std::move(*def);
        index_blocks(it->second.def, it->second.def.nodes);
    }
    return true;
}

}  // namespace

struct template_set::impl {
    template_map templates;
    std::string folder;  // before the names of files in what is reported: "templates/"
};

std::optional<template_set> template_set::parse(std::vector<std::pair<std::string, std::string>> sources,
                                                std::string& error) {
    auto set = std::make_shared<impl>();
    if (!parse_sources(std::move(sources), set->templates, error)) return std::nullopt;
    return template_set(std::move(set));
}

std::optional<template_set> template_set::load_glob(std::string_view pattern, std::string& error) {
    std::size_t slash = pattern.rfind('/');
    std::string prefix(slash == std::string_view::npos ? "" : pattern.substr(0, slash + 1));
    std::string_view leaf = pattern.substr(prefix.size());
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(prefix.empty() ? "." : prefix, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (glob_match(leaf, name)) names.push_back(std::move(name));
    }
    // A folder that is there but cannot be read is not one without matches.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        error = (prefix.empty() ? std::string("./") : prefix) + ": cannot list: " + reason(ec.value());
        return std::nullopt;
    }
    if (names.empty()) {
        error = std::string(pattern) + ": no file matches";
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> sources;
    std::string read_error;
    for (auto& name : names) {
        auto text = read_file(prefix + name, read_error);
        if (!text) {
            error = read_error;
            return std::nullopt;
        }
        sources.emplace_back(std::move(name), std::move(*text));
    }
    // Errors name the template; the user edits the file, so they name it by its path, parse
    // errors here and rendering's later.
    auto set = std::make_shared<impl>();
    set->folder = prefix;
    if (!parse_sources(std::move(sources), set->templates, error)) {
        error.insert(0, prefix);
        return std::nullopt;
    }
    return template_set(std::move(set));
}

std::shared_ptr<const std::string> template_set::render(std::string_view name, std::string& error) const {
    if (!contains(name)) {
        error = "no template named \"" + std::string(name) + "\"";
        return nullptr;
    }
    const entry& e = impl_->templates.find(name)->second;
    std::call_once(e.once, [&] {
        std::string text;
        assembler a(impl_->templates, impl_->folder);
        if (!a.page(name, text, e.error)) return;
        page_text_error escape_error;
        if (auto page = escape_page_text(text, a.pieces(), escape_error))
            e.page = std::make_shared<const std::string>(std::move(*page));
        else
            e.error = a.describe(text, escape_error);
    });
    if (!e.page) error = e.error;
    return e.page;
}

bool template_set::contains(std::string_view name) const {
    return impl_ && impl_->templates.find(name) != impl_->templates.end();
}

std::vector<std::string> template_set::names() const {
    std::vector<std::string> out;
    if (impl_)
        for (const auto& [name, e] : impl_->templates) out.push_back(name);
    return out;
}

}  // namespace vitrine::web
