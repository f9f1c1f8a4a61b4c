// The page template set: templates loaded once from files, assembled through include and
// extends, passed through the page-text escaper, and each page's bytes cached on first use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vitrine::web {

// Template syntax, beyond plain HTML:
//   {% include "name.html" %}  inserts the page text of another template of the set (its own
//                              extends and blocks resolved on their own; the includer's blocks
//                              do not reach into it).
//   {% extends "base.html" %}  renders the named template instead, with this template's blocks
//                              in place of the blocks of the same name there. It must be the first
//                              directive of its template, outside any block. In such a template
//                              only blocks count: text outside blocks may only be whitespace, and
//                              an include outside blocks is an error. Chains of extends work as
//                              usual: the most derived definition of a block wins.
//   {% block name %}...{% endblock %}   a named, overridable part; "{% endblock name %}" may
//                              repeat the name. Blocks nest, and a nested block can be overridden
//                              on its own; a name may be defined once per template.
//   {# ... #}                  a comment, dropped (it may span lines).
//   {% raw %}...{% endraw %}   text kept as written, "{%" and "{#" included.
// Names are quoted with '"' or '\''; block names are letters, digits and '_', not starting
// with a digit. Whitespace inside "{% %}" is free; there is no whitespace control. "{{" and
// "}}" mean nothing and pass through, as does any "%}" or "#}" outside a directive.
// An unknown directive, a malformed one, an unclosed "{%", "{#", raw or block, and a stray
// endblock or endraw are parse errors reported as "name.html:LINE: message".
// A missing include or extends target and a cycle of includes or extends fail the rendering
// of the pages that reach them, not the set. So does a page the escaper refuses: one that ends
// inside a construct, or where a comment, script, style or raw-text element opened in an
// included template or a block is still open at its end (it would take in the text that
// follows). Those are reported where the construct opened, as "name.html:LINE: message"; in
// a set loaded by load_glob every file is named by its path ("templates/name.html:LINE").
class template_set {
public:
    // Every file matching a glob such as "templates/*.html" ('*' and '?' in the last path
    // element; they match any byte but '/', a leading '.' included), in ascending byte order of
    // names, each known by its base name. nullopt (and error set) when the folder cannot be
    // listed ("templates/: cannot list: permission denied"), nothing matches, a match cannot be
    // read (a folder, for one), or a file does not parse. Errors, the set's rendering errors
    // too, name a file by its path, e.g. "templates/b.html:2: ...".
    static std::optional<template_set> load_glob(std::string_view pattern, std::string& error);

    // The same from in-memory sources (name, text). nullopt (and error set) when there are no
    // sources, a name repeats, or a source does not parse.
    static std::optional<template_set> parse(std::vector<std::pair<std::string, std::string>> sources,
                                             std::string& error);

    // The page produced by the named template: assembled, then passed through
    // escape_page_text. Rendered on first use and cached, failures included; safe to call from
    // many threads at once. nullptr (and error set) when the name is unknown or rendering fails.
    std::shared_ptr<const std::string> render(std::string_view name, std::string& error) const;

    bool contains(std::string_view name) const;
    // The names of the set's templates, in ascending order.
    std::vector<std::string> names() const;

private:
    struct impl;
    explicit template_set(std::shared_ptr<const impl> p) : impl_(std::move(p)) {}
    std::shared_ptr<const impl> impl_;
};

}  // namespace vitrine::web
