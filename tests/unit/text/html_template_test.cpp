// Tests of the template set: directives, assembly, loading, caching.
#include "web/text/html_template.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/permissions.hpp"
#include "support/temp_dir.hpp"

namespace vitrine::web {
namespace {

using sources = std::vector<std::pair<std::string, std::string>>;

// The build stops if a member is added whose move may throw; std::vector, for one, copies its
// elements on growth instead of moving them when their move may throw and they can be copied.
static_assert(std::is_nothrow_move_constructible_v<template_set>);

// The set the directive cases share; "page.html" is what each case renders.
sources with_library(std::string page) {
    // The names here are what a case's include and extends directives refer to. frame.html nests
    // block inner in block outer, and mid.html overrides only inner, so a page that extends
    // mid.html makes a chain of three levels.
    return {
        {"page.html", std::move(page)},
        {"b.html", "B"},
        {"nest.html", "(<{% include 'b.html' %}>)"},
        {"base.html", "<h1>{% block title %}Base{% endblock %}</h1>{% block body %}body{% endblock body %}"},
        {"frame.html", "[{% block outer %}o{% block inner %}i{% endblock %}{% endblock %}]"},
        {"mid.html", "{% extends 'frame.html' %}{% block inner %}I{% endblock %}"},
        {"titled.html", "{% extends \"base.html\" %}{% block title %}T{% endblock %}"},
        {"code.html", "x = 1; // c\n"},
    };
}

// Every case parses a set of its own and compares the whole rendered text, which has been through
// the escaper too: HTML comments are gone and a lone "<" has become "&lt;".
TEST(TemplateRender, DirectivesAssembleThePage) {
    struct tcase {
        std::string page, want;
    };
    // Overriding, traced for the pages that extend mid.html: with no blocks of their own they get
    // frame.html's "o" and mid.html's "I", so "[oI]". A page that redefines outer as "O" around an
    // empty inner gets "[O]", because its empty inner is more derived than mid.html's "I". With
    // "y" in that inner and "O+" before it the result is "[O+y]".
    const std::vector<tcase> cases = {
        {"<p>plain</p>", "<p>plain</p>"},
        {"<p>{% include \"b.html\" %}</p>", "<p>B</p>"},
        {"{%include 'b.html'%}|{%   include\t\"b.html\"\n%}", "B|B"},
        {"{% include 'nest.html' %}", "(<B>)"},
        {"a{# one #}b{# two\nlines {% include 'x' %} #}c", "abc"},
        {"{% raw %}{% include 'b.html' %} {# kept #} {% endblock %}{% endraw %}!",
         "{% include 'b.html' %} {# kept #} {% endblock %}!"},
        {"{{ user.name }} {{x}} %} #} { % }", "{{ user.name }} {{x}} %} #} { % }"},
        {"<i>{% block a %}A{% endblock a %}</i>", "<i>A</i>"},
        // Only the child's blocks count; whitespace and comments around them are fine.
        {"{% extends 'base.html' %}\n  {# note #}\n{% block title %}Child{% endblock %}\n",
         "<h1>Child</h1>body"},
        {"{% extends 'base.html' %}{% block body %}{% include 'b.html' %}{% endblock %}", "<h1>Base</h1>B"},
        {"{% extends 'base.html' %}{% block unused %}X{% endblock %}", "<h1>Base</h1>body"},
        // A nested block is overridden on its own; the most derived definition wins.
        {"{% extends 'frame.html' %}{% block inner %}x{% endblock %}", "[ox]"},
        {"{% extends 'frame.html' %}{% block outer %}O{% endblock %}", "[O]"},
        {"{% extends 'mid.html' %}", "[oI]"},
        {"{% extends 'mid.html' %}{% block outer %}O{% block inner %}{% endblock %}{% endblock %}", "[O]"},
        {"{% extends 'mid.html' %}{% block outer %}O+{% block inner %}y{% endblock %}{% endblock %}", "[O+y]"},
        // An included template is rendered on its own, with its own extends.
        {"{% include 'titled.html' %}", "<h1>T</h1>body"},
        {"{% extends 'base.html' %}{% block title %}{% include 'titled.html' %}{% endblock %}",
         "<h1><h1>T</h1>body</h1>body"},
        // Template marks do not protect page text from the escaper.
        {"{% raw %}a<!-- c -->b < c{% endraw %}", "ab &lt; c"},
        // A piece may stand inside what its includer opened and closes.
        {"<script>{% include 'code.html' %}</script>", "<script>x = 1; \n</script>"},
        {"<!-- {% include 'nest.html' %} -->ok", "ok"},
        {"<title>{% block t %}<T>{% endblock %}</title>", "<title><T></title>"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto set = template_set::parse(with_library(c.page), error);
        // ASSERT leaves the whole test, since the lines below dereference the result; the mismatch
        // check at the end is an EXPECT, so the cases after a wrong text still run.
        ASSERT_TRUE(set) << c.page << ": " << error;
        auto page = set->render("page.html", error);
        ASSERT_TRUE(page) << c.page << ": " << error;
        EXPECT_EQ(*page, c.want) << c.page;
    }
}

// A missing name or a cycle passes the parse and shows only when a page that reaches it is
// rendered, so one broken page does not take the others away.
TEST(TemplateRender, BrokenReferencesFailOnlyTheirPages) {
    struct tcase {
        sources set;
        std::string error;
    };
    // The place named is the directive that cannot be followed, not the page asked for: two
    // newlines before the include in b.html give "b.html:3". A cycle is told from the template it
    // returns to, so page.html, which includes c.html, is left out of "c.html -> b.html ->
    // c.html". In the last case the open quote in b.html takes in the page's "</p>" as well, and
    // the error still points to where the value began.
    const std::vector<tcase> cases = {
        {{{"page.html", "a\n{% include 'gone.html' %}"}}, "page.html:2: no template named \"gone.html\""},
        {{{"page.html", "{% include 'b.html' %}"}, {"b.html", "\n\n{% include 'gone.html' %}"}},
         "b.html:3: no template named \"gone.html\""},
        {{{"page.html", "{% extends 'gone.html' %}"}}, "page.html:1: no template named \"gone.html\""},
        {{{"page.html", "x{% include 'page.html' %}"}}, "page.html:1: include cycle: page.html -> page.html"},
        {{{"page.html", "{% include 'b.html' %}"}, {"b.html", "{% block k %}{% include 'page.html' %}{% endblock %}"}},
         "b.html:1: include cycle: page.html -> b.html -> page.html"},
        {{{"page.html", "{% extends 'b.html' %}"}, {"b.html", "{% extends 'page.html' %}"}},
         "b.html:1: extends cycle: page.html -> b.html -> page.html"},
        {{{"page.html", "{% extends 'b.html' %}"}, {"b.html", "{% include 'page.html' %}"}},
         "b.html:1: include cycle: page.html -> b.html -> page.html"},
        {{{"page.html", "{% include 'c.html' %}"},
          {"c.html", "{% extends 'b.html' %}"},
          {"b.html", "{% extends 'c.html' %}"}},
         "b.html:1: extends cycle: c.html -> b.html -> c.html"},
        {{{"page.html", "<p>{% include 'b.html' %}</p>"}, {"b.html", "<a href='x"}},
         "b.html:1: page ends inside an attribute value opened here"},
    };
    for (const auto& c : cases) {
        auto all = c.set;
        // This page refers to none of the others, so it has to render whatever is wrong with them.
        all.emplace_back("fine.html", "<p>fine</p>");
        std::string error;
        auto set = template_set::parse(all, error);
        ASSERT_TRUE(set) << error;
        EXPECT_EQ(set->render("page.html", error), nullptr) << c.error;
        EXPECT_EQ(error, c.error);
        // The failure is remembered, and the rest of the set is unaffected.
        error.clear();
        // The text was cleared before this call, so the message has to be written again; without
        // the clearing, the one left from the first call would pass the check below.
        EXPECT_EQ(set->render("page.html", error), nullptr);
        EXPECT_EQ(error, c.error);
        // error still holds the other page's message here, so success is read from the pointer and
        // not from an empty text.
        auto fine = set->render("fine.html", error);
        ASSERT_TRUE(fine);
        EXPECT_EQ(*fine, "<p>fine</p>");
    }
}

// What the escaper finds is told at the file and line it was written on, not the assembled page's.
TEST(TemplateRender, PageTextErrorsPointIntoTheTemplates) {
    struct tcase {
        std::string what;
        sources set;
        std::string error;
    };
    const std::vector<tcase> cases = {
        {"comment left open in a partial",
         {{"page.html", "<h1>x</h1>\n\n{% include 'part.html' %}\n<p>after</p>\n"}, {"part.html", "ok\n<!-- note\n"}},
         "part.html:2: a comment opened here is not closed within the include of \"part.html\""},
        {"script in a partial closed by the includer's next script",
         {{"page.html", "a\n{% include 'part.html' %}\n<p>b</p>\n<script>x()</script>\n"},
          {"part.html", "<div>\n\n<script>\nvar a = 1;\n"}},
         "part.html:3: a script opened here is not closed within the include of \"part.html\""},
        {"end tag right after the include",
         {{"page.html", "{% include 'part.html' %}</script>"}, {"part.html", "\n<script type=text/x-tmpl><b>"}},
         "part.html:2: a <script> element opened here is not closed within the include of \"part.html\""},
        {"innermost include",
         {{"page.html", "{% include 'part.html' %}"}, {"part.html", "{% include 'inner.html' %} -->"},
          {"inner.html", "<!-- x"}},
         "inner.html:1: a comment opened here is not closed within the include of \"inner.html\""},
        {"style in a block, closed by the layout",
         {{"page.html", "{% extends 'base.html' %}\n{% block head %}\n<style>a{}\n{% endblock %}"},
          {"base.html", "<head>\n{% block head %}{% endblock %}\n</head><style>b{}</style>"}},
         "page.html:3: a style opened here is not closed within block \"head\""},
        {"title in a block at the page's end",
         {{"page.html", "{% extends 'base.html' %}{% block t %}\n\n<title>x{% endblock %}"},
          {"base.html", "<p>{% block t %}{% endblock %}"}},
         "page.html:3: a <title> element opened here is not closed within block \"t\""},
        {"layout text after a long block",
         {{"page.html", "{% extends 'base.html' %}{% block body %}1\n2\n3\n4\n{% endblock %}"},
          {"base.html", "{% block body %}{% endblock %}\n<p>\n<a title='x>"}},
         "base.html:3: page ends inside an attribute value opened here"},
        {"the page's own text after a long partial",
         {{"page.html", "{% include 'long.html' %}\n<p"}, {"long.html", "1\n2\n3\n4\n"}},
         "page.html:2: page ends inside a tag opened here"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto set = template_set::parse(c.set, error);
        // The parse looks at directives only; an element or comment left open in the page text is
        // found when the page is rendered.
        ASSERT_TRUE(set) << c.what << ": " << error;
        EXPECT_EQ(set->render("page.html", error), nullptr) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(TemplateRender, UnknownNamesAndEmptySets) {
    std::string error;
    auto set = template_set::parse({{"a.html", "A"}}, error);
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->contains("a.html"));
    // Names match in full, extension included.
    EXPECT_FALSE(set->contains("a"));
    EXPECT_EQ(set->render("images.html", error), nullptr);
    // No directive led to this name, so the message has no file and line in front.
    EXPECT_EQ(error, "no template named \"images.html\"");

    // A set without templates is refused. Only the refusal is checked here, not its message.
    EXPECT_FALSE(template_set::parse({}, error));
    // Two sources of one name are refused outright; neither the first nor the last wins.
    EXPECT_FALSE(template_set::parse({{"a.html", "A"}, {"a.html", "B"}}, error));
    EXPECT_EQ(error, "a.html: more than one template of this name");
}

// Unlike a missing name, a malformed directive fails the parse itself, and no set comes back.
TEST(TemplateParse, ErrorsNameFileAndLine) {
    struct tcase {
        std::string source, error;
    };
    const std::vector<tcase> cases = {
        {"{% foo %}", "t.html:1: unknown directive \"foo\""},
        {"{% include('a') %}", "t.html:1: include needs one quoted template name"},
        {"{% includes 'a' %}", "t.html:1: unknown directive \"includes\""},
        {"\n\n{%   %}", "t.html:3: empty directive"},
        {"{% include %}", "t.html:1: include needs one quoted template name"},
        {"{% include a.html %}", "t.html:1: include needs one quoted template name"},
        {"{% include 'a.html' 'b.html' %}", "t.html:1: include needs one quoted template name"},
        {"{% include \"a.html' %}", "t.html:1: include needs one quoted template name"},
        {"{% extends %}", "t.html:1: extends needs one quoted template name"},
        {"{% extends 'a' %}\n{% extends 'b' %}", "t.html:2: extends must be the first directive of its template"},
        {"{% block a %}\n{% extends 'b' %}{% endblock %}",
         "t.html:2: extends must be the first directive of its template"},
        {"{% block %}", "t.html:1: block needs a name of letters, digits and '_'"},
        {"{% block 1a %}", "t.html:1: block needs a name of letters, digits and '_'"},
        {"{% block a b %}", "t.html:1: block needs a name of letters, digits and '_'"},
        {"{% block a %}{% endblock %}\n{% block a %}{% endblock %}", "t.html:2: block \"a\" is defined twice"},
        {"{% block a %}{% block a %}{% endblock %}{% endblock %}", "t.html:1: block \"a\" is defined twice"},
        {"x\n{% endblock %}", "t.html:2: endblock without an open block"},
        {"{% block a %}{% block b %}\n{% endblock a %}", "t.html:2: endblock \"a\" does not close block \"b\""},
        {"{% block a %}\n{% block b %}{% endblock %}", "t.html:1: block \"a\" is not closed"},
        {"\n{% raw %}{% endblock %}", "t.html:2: raw is not closed by endraw"},
        {"{% raw x %}{% endraw %}", "t.html:1: raw takes no arguments"},
        {"{% endraw %}", "t.html:1: endraw without raw"},
        {"a\n{# open", "t.html:2: \"{#\" is not closed by \"#}\""},
        {"{% include 'a' }", "t.html:1: \"{%\" is not closed by \"%}\""},
        // Lines count through comments, raw text and multi-line directives.
        {"{#\n\n#}{% raw %}\n{% endraw %}{%\ninclude 'a'\n%}\n{% bad %}", "t.html:7: unknown directive \"bad\""},
        {"{% extends 'b.html' %}\n\n  hello {% block a %}{% endblock %}",
         "t.html:3: text outside blocks in a template that extends another"},
        {"{% extends 'b.html' %}{% raw %}x{% endraw %}",
         "t.html:1: text outside blocks in a template that extends another"},
        {"{% extends 'b.html' %}\n{% include 'c.html' %}",
         "t.html:2: include outside blocks in a template that extends another"},
    };
    for (const auto& c : cases) {
        std::string error;
        // ok.html is well formed and comes first, so the case also shows that one bad template is
        // enough to refuse the set.
        EXPECT_FALSE(template_set::parse({{"ok.html", "fine"}, {"t.html", c.source}}, error)) << c.source;
        EXPECT_EQ(error, c.error) << c.source;
    }
}

TEST(TemplateLoad, GlobTakesMatchingFilesByBaseName) {
    test::temp_dir dir;
    dir.write("templates/images.html", "<p>{% include \"part.html\" %}</p>");
    dir.write("templates/part.html", "part");
    dir.write("templates/.hidden.html", "hidden");
    // This file and the two below hold an unclosed directive, so the load would fail if the
    // pattern took them in; its success shows that they were left out, beyond what contains()
    // says.
    dir.write("templates/notes.txt", "{% broken");
    dir.write("templates/x.html.bak", "{% broken");
    dir.write("templates/sub/inner.html", "{% broken");
    // The patterns are relative, so the working directory has to be the test's folder. Declared
    // after dir, this object is destroyed before it.
    test::scoped_cwd cwd(dir.path());

    std::string error;
    auto set = template_set::load_glob("templates/*.html", error);
    ASSERT_TRUE(set) << error;
    EXPECT_TRUE(set->contains("images.html"));
    // Unlike in a shell, "*" also matches a leading dot.
    EXPECT_TRUE(set->contains(".hidden.html"));
    // The folder is not part of the name, which is why images.html can include "part.html" without
    // one.
    EXPECT_FALSE(set->contains("templates/images.html"));
    EXPECT_FALSE(set->contains("notes.txt"));
    EXPECT_FALSE(set->contains("inner.html"));
    auto page = set->render("images.html", error);
    ASSERT_TRUE(page) << error;
    EXPECT_EQ(*page, "<p>part</p>");

    // "?" stands for one character, so "p?rt.*" finds part.html and passes over images.html.
    auto one = template_set::load_glob("templates/p?rt.*", error);
    ASSERT_TRUE(one) << error;
    EXPECT_TRUE(one->contains("part.html"));
    EXPECT_FALSE(one->contains("images.html"));

    auto absolute = template_set::load_glob((dir.path() / "templates" / "*.html").string(), error);
    ASSERT_TRUE(absolute) << error;
    EXPECT_TRUE(absolute->contains("part.html"));
}

TEST(TemplateLoad, NoSetWhenNothingMatchesOrAFileFails) {
    struct tcase {
        std::string what;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> folders;
        std::string error;
    };
    // A folder that is missing and one with no match give the same message. Once a name matches it
    // has to load: a folder called b.html is an error and is not skipped, and the well-formed
    // a.html and c.html do not save a set whose b.html fails.
    const std::vector<tcase> cases = {
        {"empty folder", {}, {"templates"}, "templates/*.html: no file matches"},
        {"no folder", {}, {}, "templates/*.html: no file matches"},
        {"only other files", {{"templates/a.htm", "A"}}, {}, "templates/*.html: no file matches"},
        {"one file does not parse",
         {{"templates/a.html", "A"}, {"templates/b.html", "x\n{% block %}"}, {"templates/c.html", "C"}},
         {},
         "templates/b.html:2: block needs a name of letters, digits and '_'"},
        {"a folder matches", {{"templates/a.html", "A"}}, {"templates/b.html"},
         "templates/b.html: cannot read: not a regular file"},
    };
    for (const auto& c : cases) {
        test::temp_dir dir;
        for (const auto& [path, text] : c.files) dir.write(path, text);
        for (const auto& folder : c.folders) dir.mkdir(folder);
        test::scoped_cwd cwd(dir.path());
        std::string error;
        EXPECT_FALSE(template_set::load_glob("templates/*.html", error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// A loaded set names a file by its path in every error, rendering's as well as parsing's, so
// that the line can be pasted into an editor as it is.
TEST(TemplateLoad, RenderErrorsNameTheFileByItsPath) {
    test::temp_dir dir;
    dir.write("templates/images.html", "<p>a</p>\n{% include \"gone.html\" %}");
    dir.write("templates/ascii.html", "<p>a</p>\n{% include \"part.html\" %}");
    dir.write("templates/part.html", "<div>\n<script>\nvar a = 1;\n");
    test::scoped_cwd cwd(dir.path());
    std::string error;
    auto set = template_set::load_glob("templates/*.html", error);
    // The load succeeds although gone.html does not exist, because references are followed only in
    // rendering.
    ASSERT_TRUE(set) << error;
    EXPECT_FALSE(set->render("images.html", error));
    // The path stands only in front; the quoted name stays as the directive wrote it.
    EXPECT_EQ(error, "templates/images.html:2: no template named \"gone.html\"");
    EXPECT_FALSE(set->render("ascii.html", error));
    EXPECT_EQ(error, "templates/part.html:2: a script opened here is not closed within the include of \"part.html\"");
}

// A folder that is there but may not be read is said as such, not as one without matches.
TEST(TemplateLoad, AnUnreadableFolderSaysPermissionDenied) {
    // Mode bits do not stop a user such as root; the reads would then succeed and none of the
    // expected errors would come.
    if (!test::permissions_enforced()) GTEST_SKIP() << test::permissions_not_enforced;
    namespace fs = std::filesystem;
    // Listing a folder needs its read bit, and opening a file in it needs the execute bit. With
    // execute alone the listing fails; with read alone the name a.html is found, so the error
    // moves from the folder to the file.
    const struct {
        fs::perms mode;
        std::string error;
    } cases[] = {
        {fs::perms::none, "templates/: cannot list: permission denied"},
        {fs::perms::owner_exec, "templates/: cannot list: permission denied"},
        {fs::perms::owner_read, "templates/a.html: cannot read: permission denied"},
    };
    for (const auto& c : cases) {
        test::temp_dir dir;
        dir.write("templates/a.html", "A");
        // This comes after the write, which needs the folder's rights itself.
        fs::permissions(dir.path() / "templates", c.mode);
        test::scoped_cwd cwd(dir.path());
        std::string error;
        EXPECT_FALSE(template_set::load_glob("templates/*.html", error)) << c.error;
        EXPECT_EQ(error, c.error);
        // The rights are given back before dir is destroyed, since a folder's content cannot be
        // deleted without them. The checks above are EXPECTs, so a mismatch does not skip this
        // line.
        fs::permissions(dir.path() / "templates", fs::perms::owner_all);
    }
}

// Eight threads ask for a page that has not been rendered yet, and all must end up with the same
// string object, not merely equal text.
TEST(TemplateConcurrency, ManyThreadsGetTheSameCachedPage) {
    std::string error;
    std::string big;
    // The 2000 includes make the rendering long enough for the threads to overlap. The numbered
    // comments make the source lines differ, yet the escaper drops them, so the output lines are
    // all alike.
    for (int i = 0; i < 2000; ++i) big += "<li>{% include 'item.html' %}<!-- " + std::to_string(i) + " --></li>\n";
    auto set = template_set::parse({{"list.html", big}, {"item.html", "<a href=\"//x/\">x</a>"}}, error);
    ASSERT_TRUE(set);
    constexpr int threads = 8;
    // Sized before the threads start: each one writes only its own element, and the vector does
    // not reallocate, so no lock is needed.
    std::vector<std::shared_ptr<const std::string>> pages(threads);
    {
        // The threads join when this vector is destroyed at the end of the block, so pages is read
        // only after all of them have finished.
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                // An error text for each thread; writing to the shared one from several threads
                // would be a data race.
                std::string own;
                pages[t] = set->render("list.html", own);
            });
    }
    ASSERT_TRUE(pages[0]);
    // One output line is 30 characters, so the page has 60000.
    EXPECT_EQ(pages[0]->size(), 2000 * std::string("<li><a href=\"//x/\">x</a></li>\n").size());
    // This compares the pointers, so a second rendering with the same text would fail here.
    for (const auto& p : pages) EXPECT_EQ(p, pages[0]);
    EXPECT_EQ(set->render("list.html", error), pages[0]);
}

}  // namespace
}  // namespace vitrine::web
