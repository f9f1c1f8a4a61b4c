// The page-text escaper: a context-tracking scanner over HTML text, tags, comments, raw-text
// elements, JavaScript and CSS that removes comments and escapes stray '<'.
#include "web/text/page_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::web {
namespace {


std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = ascii_lower(c);
    return r;
}

std::string_view trim_html_space(std::string_view s) {
    while (!s.empty() && is_html_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_html_space(s.back())) s.remove_suffix(1);
    return s;
}

// What follows a start tag, by the element's content model.
enum class content { markup, script, data, style, raw_until_end, raw_to_eof };

constexpr std::array<std::string_view, 6> raw_text_elements = {"title", "textarea", "xmp",
                                                               "iframe", "noembed", "noframes"};

constexpr std::array<std::string_view, 16> javascript_types = {
    "application/ecmascript", "application/javascript", "application/x-ecmascript",
    "application/x-javascript", "text/ecmascript", "text/javascript", "text/javascript1.0",
    "text/javascript1.1", "text/javascript1.2", "text/javascript1.3", "text/javascript1.4",
    "text/javascript1.5", "text/jscript", "text/livescript", "text/x-ecmascript",
    "text/x-javascript"};

// Words after which a '/' starts a regular expression rather than a division.
constexpr std::array<std::string_view, 14> expression_keywords = {
    "return", "typeof", "instanceof", "in", "of", "new", "delete",
    "void", "throw", "case", "do", "else", "yield", "await"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& table, std::string_view s) {
    for (auto t : table)
        if (t == s) return true;
    return false;
}

bool is_script_type(const std::optional<std::string>& type) {
    if (!type) return true;
    std::string t = lower(trim_html_space(*type));
    return t.empty() || t == "module" || one_of(javascript_types, t);
}

// The innermost piece holding an offset, for offsets asked for in ascending order: one pass
// over the pieces, which are sorted by begin and nested.
class piece_finder {
public:
    explicit piece_finder(std::span<const page_piece> pieces) : pieces_(pieces) {}

    std::optional<std::size_t> innermost(std::size_t at) {
        if (at < last_) {
            next_ = 0;
            open_.clear();
        }
        last_ = at;
        for (; next_ < pieces_.size() && pieces_[next_].begin <= at; ++next_) {
            while (!open_.empty() && pieces_[open_.back()].end <= pieces_[next_].begin) open_.pop_back();
            open_.push_back(next_);
        }
        while (!open_.empty() && pieces_[open_.back()].end <= at) open_.pop_back();
        if (open_.empty()) return std::nullopt;
        return open_.back();
    }
    const page_piece& operator[](std::size_t i) const { return pieces_[i]; }

private:
    std::span<const page_piece> pieces_;
    std::size_t next_ = 0, last_ = 0;
    std::vector<std::size_t> open_;  // the pieces holding the last offset, outermost first
};

class scanner {
public:
    scanner(std::string_view in, std::span<const page_piece> pieces) : in_(in), pieces_(pieces) {
        out_.reserve(in.size());
    }

    std::optional<std::string> run(page_text_error& error) {
        if (!markup()) {
            error = failure_;
            return std::nullopt;
        }
        return std::move(out_);
    }

private:
    std::string_view in_;
    piece_finder pieces_;
    std::size_t pos_ = 0;
    std::string out_;
    page_text_error failure_;

    char at(std::size_t i) const { return i < in_.size() ? in_[i] : '\0'; }
    bool has(std::size_t i) const { return i < in_.size(); }
    bool looking_at(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

    void copy_to(std::size_t end) {
        out_.append(in_.substr(pos_, end - pos_));
        pos_ = end;
    }

    bool fail(std::string_view what, std::size_t from) {
        failure_ = {std::string(what), from, std::nullopt};
        return false;
    }

    // For what must close in the piece it opened in: the page ends inside it, so that piece,
    // if any, ends before it closes.
    bool unclosed(std::string_view what, std::size_t from) {
        failure_ = {std::string(what), from, pieces_.innermost(from)};
        return false;
    }

    // What opened at from closes at close (the start of its end): true unless a piece it
    // opened in has ended before.
    bool closes(std::string_view what, std::size_t from, std::size_t close) {
        const auto piece = pieces_.innermost(from);
        if (!piece || pieces_[*piece].end > close) return true;
        failure_ = {std::string(what), from, piece};
        return false;
    }

    // "</name" followed by whitespace, '/', '>' or the end: the end tag a browser looks for to
    // leave a script, style or raw-text element.
    bool end_tag_at(std::size_t i, std::string_view name) const {
        if (at(i) != '<' || at(i + 1) != '/') return false;
        if (!ascii_iequals(in_.substr(i + 2, name.size()), name)) return false;
        std::size_t after = i + 2 + name.size();
        return !has(after) || is_html_space(in_[after]) || in_[after] == '/' || in_[after] == '>';
    }

    bool markup() {
        while (has(pos_)) {
            std::size_t lt = in_.find('<', pos_);
            if (lt == std::string_view::npos) lt = in_.size();
            copy_to(lt);
            if (!has(pos_)) break;
            char c1 = at(pos_ + 1);
            if (looking_at("<!--")) {
                if (!comment()) return false;
            } else if (c1 == '!' || c1 == '?') {
                if (!declaration()) return false;
            } else if (is_alpha(c1) || (c1 == '/' && is_alpha(at(pos_ + 2)))) {
                if (!tag()) return false;
            } else {
                out_ += "&lt;";
                ++pos_;
            }
        }
        return true;
    }

    bool comment() {
        std::size_t start = pos_;
        pos_ += 4;
        std::size_t end = std::string_view::npos;
        if (looking_at(">")) end = pos_ + 1;
        else if (looking_at("->")) end = pos_ + 2;
        for (std::size_t i = in_.find("--", pos_); end == std::string_view::npos && i != std::string_view::npos;
             i = in_.find("--", i + 1)) {
            if (at(i + 2) == '>') end = i + 3;
            else if (at(i + 2) == '!' && at(i + 3) == '>') end = i + 4;
        }
        if (end == std::string_view::npos) return unclosed("a comment", start);
        if (!closes("a comment", start, end - 1)) return false;
        pos_ = end;
        return true;
    }

    // "<!doctype ...>", other "<!...>" and "<?...>": kept through the first '>'.
    bool declaration() {
        std::size_t gt = in_.find('>', pos_);
        if (gt == std::string_view::npos) return fail("a declaration", pos_);
        copy_to(gt + 1);
        return true;
    }

    bool tag() {
        std::size_t start = pos_;
        bool end_tag = at(pos_ + 1) == '/';
        std::size_t i = pos_ + (end_tag ? 2 : 1);
        std::size_t name_start = i;
        while (has(i) && !is_html_space(in_[i]) && in_[i] != '/' && in_[i] != '>') ++i;
        std::string name = lower(in_.substr(name_start, i - name_start));
        std::optional<std::string> type;
        for (;;) {
            while (has(i) && (is_html_space(in_[i]) || in_[i] == '/')) ++i;
            if (!has(i)) return fail("a tag", start);
            if (in_[i] == '>') break;
            std::size_t attr_start = i++;
            while (has(i) && !is_html_space(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '=') ++i;
            std::string attr = lower(in_.substr(attr_start, i - attr_start));
            while (has(i) && is_html_space(in_[i])) ++i;
            if (at(i) != '=') continue;
            ++i;
            while (has(i) && is_html_space(in_[i])) ++i;
            if (!has(i)) return fail("a tag", start);
            std::string_view value;
            if (in_[i] == '"' || in_[i] == '\'') {
                std::size_t close = in_.find(in_[i], i + 1);
                if (close == std::string_view::npos) return fail("an attribute value", i);
                value = in_.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                std::size_t value_start = i;
                while (has(i) && !is_html_space(in_[i]) && in_[i] != '>') ++i;
                value = in_.substr(value_start, i - value_start);
            }
            if (attr == "type" && !type) type = std::string(value);
        }
        copy_to(i + 1);
        if (end_tag) return true;
        switch (content_of(name, type)) {
        case content::markup: return true;
        case content::script: return script(name, start);
        case content::style: return style(name, start);
        case content::data:
        case content::raw_until_end: return raw_text(name, start);
        case content::raw_to_eof: copy_to(in_.size()); return true;
        }
        return true;
    }

    static content content_of(std::string_view name, const std::optional<std::string>& type) {
        if (name == "script") return is_script_type(type) ? content::script : content::data;
        if (name == "style") return content::style;
        if (name == "plaintext") return content::raw_to_eof;
        if (one_of(raw_text_elements, name)) return content::raw_until_end;
        return content::markup;
    }

    // Element content that is not markup: kept as is up to the element's end tag.
    bool raw_text(std::string_view name, std::size_t start) {
        const std::string what = "a <" + std::string(name) + "> element";
        for (std::size_t lt = in_.find('<', pos_); lt != std::string_view::npos; lt = in_.find('<', lt + 1))
            if (end_tag_at(lt, name)) {
                copy_to(lt);
                return closes(what, start, lt);
            }
        return unclosed(what, start);
    }

    // JavaScript line terminators: LF, CR, U+2028 and U+2029; the length of the one at i, or 0.
    std::size_t line_terminator_at(std::size_t i) const {
        if (at(i) == '\n' || at(i) == '\r') return 1;
        if (at(i) == '\xE2' && at(i + 1) == '\x80' && (at(i + 2) == '\xA8' || at(i + 2) == '\xA9')) return 3;
        return 0;
    }

    // Removes a "/* */" comment at pos_, leaving a newline or a space in its place. A comment
    // that the element's end tag cuts short goes up to that end tag. false at the end of input.
    bool block_comment(std::string_view element) {
        std::size_t i = pos_ + 2;
        bool multiline = false;
        while (has(i) && !(in_[i] == '*' && at(i + 1) == '/') && !end_tag_at(i, element)) {
            multiline = multiline || line_terminator_at(i) != 0;
            ++i;
        }
        if (!has(i)) return false;
        out_ += multiline ? '\n' : ' ';
        pos_ = in_[i] == '*' ? i + 2 : i;
        return true;
    }

    // A quoted string in script or style: up to the closing quote, an unescaped line break (a
    // broken string), or the element's end tag. false at the end of input.
    bool quoted(std::string_view element) {
        char quote = in_[pos_];
        std::size_t i = pos_ + 1;
        while (has(i) && in_[i] != quote && in_[i] != '\n' && in_[i] != '\r' && !end_tag_at(i, element))
            i += in_[i] != '\\' ? 1 : at(i + 1) == '\r' && at(i + 2) == '\n' ? 3 : 2;
        if (!has(i)) return false;
        copy_to(in_[i] == quote ? i + 1 : i);
        return true;
    }

    // A regular-expression literal at pos_, kept whole: '/' inside a class "[...]" or after a
    // backslash does not end it. false at the end of input.
    bool regex_literal(std::string_view element) {
        std::size_t i = pos_ + 1;
        bool in_class = false, closed = false;
        while (has(i) && !line_terminator_at(i) && !end_tag_at(i, element)) {
            char c = in_[i];
            if (c == '\\') {
                i += 2;
                continue;
            }
            ++i;
            if (c == '[') in_class = true;
            else if (c == ']') in_class = false;
            else if (c == '/' && !in_class) {
                closed = true;
                break;
            }
        }
        if (!has(i) && !closed) return false;
        copy_to(std::min(i, in_.size()));
        return true;
    }

    static bool is_identifier_char(char c) {
        return is_alpha(c) || is_digit(c) || c == '_' || c == '$' || c == '\\' ||
               static_cast<unsigned char>(c) >= 0x80;
    }

    // Where the JavaScript scanner is, between tokens.
    struct script_state {
        bool regex_allowed = true;       // by the previous significant token
        bool in_template = false;        // inside the text of a template literal
        std::vector<int> substitutions;  // brace depth within each open "${"
    };

    // start: where the element's start tag began.
    bool script(std::string_view element, std::size_t start) {
        script_state st;
        for (;;) {
            if (!has(pos_)) return unclosed("a script", start);
            if (end_tag_at(pos_, element)) return closes("a script", start, pos_);
            bool ok = st.in_template ? (template_text(st), true) : script_token(st, element);
            if (!ok) return unclosed("a script", start);
        }
    }

    void template_text(script_state& st) {
        char c = in_[pos_];
        if (c == '`') {
            st.in_template = false;
            st.regex_allowed = false;
            copy_to(pos_ + 1);
        } else if (c == '$' && at(pos_ + 1) == '{') {
            st.substitutions.push_back(0);
            st.in_template = false;
            st.regex_allowed = true;
            copy_to(pos_ + 2);
        } else {
            copy_to(std::min(pos_ + (c == '\\' ? 2 : 1), in_.size()));
        }
    }

    // One token (or comment, or blank) of script code; false at the end of input inside it.
    bool script_token(script_state& st, std::string_view element) {
        char c = in_[pos_];
        if (c == '/' && at(pos_ + 1) == '/') {
            std::size_t i = pos_ + 2;
            while (has(i) && !line_terminator_at(i) && !end_tag_at(i, element)) ++i;
            pos_ = i;
            return true;
        }
        if (c == '/' && at(pos_ + 1) == '*') return block_comment(element);
        if (std::size_t n = line_terminator_at(pos_)) {
            copy_to(pos_ + n);
            return true;
        }
        bool ok = true;
        if (c == '/' && st.regex_allowed) {
            ok = regex_literal(element);
            st.regex_allowed = false;
        } else if (c == '\'' || c == '"') {
            ok = quoted(element);
            st.regex_allowed = false;
        } else if (c == '`') {
            st.in_template = true;
            copy_to(pos_ + 1);
        } else if (c == '}' && !st.substitutions.empty() && st.substitutions.back() == 0) {
            st.substitutions.pop_back();
            st.in_template = true;
            copy_to(pos_ + 1);
        } else if (is_digit(c)) {
            std::size_t i = pos_;
            while (has(i) && (is_identifier_char(in_[i]) || in_[i] == '.')) ++i;
            st.regex_allowed = false;
            copy_to(i);
        } else if (is_identifier_char(c)) {
            std::size_t i = pos_;
            while (has(i) && is_identifier_char(in_[i])) ++i;
            st.regex_allowed = one_of(expression_keywords, in_.substr(pos_, i - pos_));
            copy_to(i);
        } else if ((c == '+' || c == '-') && at(pos_ + 1) == c) {
            copy_to(pos_ + 2);  // "++" and "--" leave the operand state as it was
        } else {
            if (!st.substitutions.empty() && c == '{') ++st.substitutions.back();
            if (!st.substitutions.empty() && c == '}') --st.substitutions.back();
            if (!is_html_space(c)) st.regex_allowed = c != ')' && c != ']';
            copy_to(pos_ + 1);
        }
        return ok;
    }

    bool style(std::string_view element, std::size_t start) {
        for (;;) {
            if (!has(pos_)) return unclosed("a style", start);
            if (end_tag_at(pos_, element)) return closes("a style", start, pos_);
            char c = in_[pos_];
            if (c == '/' && at(pos_ + 1) == '*') {
                if (!block_comment(element)) return unclosed("a style", start);
            } else if (c == '\'' || c == '"') {
                if (!quoted(element)) return unclosed("a style", start);
            } else if (c == '\\') {
                copy_to(std::min(pos_ + 2, in_.size()));
            } else if (is_alpha(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
                std::size_t i = pos_;
                while (has(i) && (is_identifier_char(in_[i]) || in_[i] == '-')) ++i;
                bool url = ascii_iequals(in_.substr(pos_, i - pos_), "url") && at(i) == '(';
                copy_to(i);
                if (url && !unquoted_url(element)) return unclosed("a style", start);
            } else {
                copy_to(pos_ + 1);
            }
        }
    }

    // The rest of "url(" when its argument is not quoted: CSS takes it whole, "/*" included.
    bool unquoted_url(std::string_view element) {
        std::size_t i = pos_ + 1;
        while (has(i) && is_html_space(in_[i])) ++i;
        if (at(i) == '"' || at(i) == '\'') return true;
        while (has(i) && in_[i] != ')' && !end_tag_at(i, element)) ++i;
        if (!has(i)) return false;
        copy_to(i);
        return true;
    }
};

}  // namespace

std::optional<std::string> escape_page_text(std::string_view page, std::span<const page_piece> pieces,
                                            page_text_error& error) {
    return scanner(page, pieces).run(error);
}

std::optional<std::string> escape_page_text(std::string_view page, std::string& error) {
    page_text_error failure;
    auto out = escape_page_text(page, {}, failure);
    if (!out) {
        const auto line = 1 + std::count(page.begin(), page.begin() + std::ptrdiff_t(failure.at), '\n');
        error = "page ends inside " + failure.what + " opened on line " + std::to_string(line);
    }
    return out;
}

}  // namespace vitrine::web
