// Tests of the page-text escaper: what it rewrites, what it keeps, and pages it refuses.
#include "web/text/page_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/text/html_template.hpp"

namespace vitrine::web {
namespace {

TEST(PageText, RewritesOnlyCommentsAndStrayLessThan) {
    // Every input here must be accepted as a whole page, so whatever it opens is either closed or
    // may run to the end of the page, as plaintext does.
    struct tcase {
        std::string in, want;
    };
    // The script rows with slashes check the choice between division and regular expression, which
    // depends on what comes before the slash. After a value such as "i++", ")" or a number it
    // divides; after "=", "[", "," or "return" it opens a regular expression. In "x = i++ / 2; s =
    // '/'; // c" a wrong choice would end the expression at the quoted slash, take the next quote
    // for the start of a string and keep the comment.
    const std::vector<tcase> cases = {
        // HTML comments, including the tokenizer's abrupt and bang endings.
        {"a<!-- c -->b", "ab"},
        {"a<!--\n multi -- line\n-->b", "ab"},
        {"a<!---->b", "ab"},
        {"a<!-->b", "ab"},
        {"a<!--->b", "ab"},
        {"a<!-- x --!>b", "ab"},
        {"a<!-- <p> --> <!-- -- -->b", "a b"},
        // '<' that opens nothing.
        {"a < b", "a &lt; b"},
        {"<3", "&lt;3"},
        {"< p>", "&lt; p>"},
        {"</ p>", "&lt;/ p>"},
        {"</>", "&lt;/>"},
        {"<<p>>", "&lt;<p>>"},
        {"1<2<!---->3<", "1&lt;23&lt;"},
        {"<\xc3\xa9>", "&lt;\xc3\xa9>"},
        // Declarations and processing instructions are kept.
        {"<!DOCTYPE html><!doctype html>", "<!DOCTYPE html><!doctype html>"},
        {"<?xml version=\"1.0\"?><![CDATA[x]]><!x>", "<?xml version=\"1.0\"?><![CDATA[x]]><!x>"},
        // Attribute values are kept byte for byte.
        {"<a href=\"//example.com/a\">", "<a href=\"//example.com/a\">"},
        {"<a href=//example.com/a title=a<b>x</a>", "<a href=//example.com/a title=a<b>x</a>"},
        {"<a title=\"<!-- no -->\" data-x='a > b' onclick=\"f() // no\">",
         "<a title=\"<!-- no -->\" data-x='a > b' onclick=\"f() // no\">"},
        {"<img src=x alt = \"/* y */\"/><br/>", "<img src=x alt = \"/* y */\"/><br/>"},
        {"<p =a x=>b<!-- c --></p>", "<p =a x=>b</p>"},
        // RCDATA and raw-text elements: not markup, kept as is up to their end tag.
        {"<title>a < b <!-- c --></titlex></TITLE ><!-- d -->", "<title>a < b <!-- c --></titlex></TITLE >"},
        {"<textarea><p>// x /* y */</textarea>", "<textarea><p>// x /* y */</textarea>"},
        {"<iframe><!-- x --></iframe><xmp>< <!----></xmp>", "<iframe><!-- x --></iframe><xmp>< <!----></xmp>"},
        {"<plaintext><!-- x < y", "<plaintext><!-- x < y"},
        // Script: comments removed, the rest kept.
        {"<script>a(); // note\nb();</script>", "<script>a(); \nb();</script>"},
        {"<script>a(); // note\r\nb(); // end</script>", "<script>a(); \r\nb(); </script>"},
        {"<script>a/* x */b/* one\ntwo */c</script>", "<script>a b\nc</script>"},
        {"<script>s = \"http://x/*y*/\" + 'it\\'s // no' + \"\\\"//\";</script>",
         "<script>s = \"http://x/*y*/\" + 'it\\'s // no' + \"\\\"//\";</script>"},
        {"<script>t = `a//b ${ {k: `//${ y /* c */ }`}.k } /*no*/`; // c\n</script>",
         "<script>t = `a//b ${ {k: `//${ y   }`}.k } /*no*/`; \n</script>"},
        {"<script>r = /\\/\\/ [/*]/g.test(s); // c\n</script>", "<script>r = /\\/\\/ [/*]/g.test(s); \n</script>"},
        {"<script>if (x) return /[/]\"/.source // c\n</script>", "<script>if (x) return /[/]\"/.source \n</script>"},
        {"<script>x = a / b; y = \"/\"; // c\n</script>", "<script>x = a / b; y = \"/\"; \n</script>"},
        {"<script>x = (a) / 2 / f[0] / 3; // c\n</script>", "<script>x = (a) / 2 / f[0] / 3; \n</script>"},
        {"<script>x = i++ / 2; s = '/'; // c\n</script>", "<script>x = i++ / 2; s = '/'; \n</script>"},
        {"<script>x = 1.5e3 / 2; s = '/'; // c\n</script>", "<script>x = 1.5e3 / 2; s = '/'; \n</script>"},
        {"<script>x = [/a/, /b/]; // c\n</script>", "<script>x = [/a/, /b/]; \n</script>"},
        {"<script>x = `${a}` / 2; s = '/'; // c\n</script>", "<script>x = `${a}` / 2; s = '/'; \n</script>"},
        {"<script><!--\nx();\n--></script>", "<script><!--\nx();\n--></script>"},
        // The end tag ends a script wherever it appears, strings and comments included.
        {"<script>s = \"</script><!-- c -->", "<script>s = \"</script>"},
        {"<script>f() // x </SCRIPT ><!-- c -->", "<script>f() </SCRIPT >"},
        {"<script>x = 1 </scripts> y</script>", "<script>x = 1 </scripts> y</script>"},
        {"<script type=module>a() // c\n</script><script type=' Text/JavaScript '>b() // c\n</script>",
         "<script type=module>a() \n</script><script type=' Text/JavaScript '>b() \n</script>"},
        {"<script type=\"text/template\"><!-- keep --> // keep</script>",
         "<script type=\"text/template\"><!-- keep --> // keep</script>"},
        {"<script type=\"application/ld+json\">{\"u\": \"//x\"} // keep</script>",
         "<script type=\"application/ld+json\">{\"u\": \"//x\"} // keep</script>"},
        {"<scripts>// x</scripts>", "<scripts>// x</scripts>"},
        // Style: comments removed; strings and unquoted url() kept.
        {"<style>a{b:c}/* x */d{e:\"/* s */\"}f{g:url(//x/a/*b*/c.png)}h{i:url( \"q\" )/**/}</style>",
         "<style>a{b:c} d{e:\"/* s */\"}f{g:url(//x/a/*b*/c.png)}h{i:url( \"q\" ) }</style>"},
        {"<style>a{}/*\n*/b{content:'\\'/*'}</style>", "<style>a{}\nb{content:'\\'/*'}</style>"},
        {"<style>p{x:'</style>", "<style>p{x:'</style>"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a message from one case cannot show up in the next.
        std::string error;
        auto out = escape_page_text(c.in, error);
        // Fatal, because the next line dereferences the optional; a refused page ends the test
        // here and later cases do not run.
        ASSERT_TRUE(out) << c.in << ": " << error;
        EXPECT_EQ(*out, c.want) << c.in;
    }
}

TEST(PageText, PageEndingInsideAConstructFails) {
    struct tcase {
        std::string in, error;
    };
    const std::vector<tcase> cases = {
        {"<p", "page ends inside a tag opened on line 1"},
        {"x\n<p class=", "page ends inside a tag opened on line 2"},
        {"<p class=x", "page ends inside a tag opened on line 1"},
        {"<p\nclass=\"x>", "page ends inside an attribute value opened on line 2"},
        {"<p title='x>", "page ends inside an attribute value opened on line 1"},
        {"a\n\n<!-- x -- >", "page ends inside a comment opened on line 3"},
        {"<!--", "page ends inside a comment opened on line 1"},
        {"<!doctype html", "page ends inside a declaration opened on line 1"},
        {"<script>x()", "page ends inside a script opened on line 1"},
        {"<script>\nx = \"abc", "page ends inside a script opened on line 1"},
        {"<script>x = `abc ${ y }", "page ends inside a script opened on line 1"},
        {"<script>x = /abc", "page ends inside a script opened on line 1"},
        {"<script>/* x", "page ends inside a script opened on line 1"},
        {"<script>x</script", "page ends inside a tag opened on line 1"},
        {"<script type=text/x-tmpl>x", "page ends inside a <script> element opened on line 1"},
        {"<style>a{}", "page ends inside a style opened on line 1"},
        {"<style>/* a", "page ends inside a style opened on line 1"},
        {"<style>a{b:url(x", "page ends inside a style opened on line 1"},
        {"<title>x</title", "page ends inside a tag opened on line 1"},
        {"<textarea>x", "page ends inside a <textarea> element opened on line 1"},
    };
    for (const auto& c : cases) {
        std::string error;
        // Nothing is dereferenced here, so a non-fatal check is enough and the remaining cases
        // still run.
        EXPECT_FALSE(escape_page_text(c.in, error)) << c.in;
        EXPECT_EQ(error, c.error) << c.in;
    }
}

// A comment, script, style or raw-text element must close in the piece it opened in; tags need not.
TEST(PageText, WhatOpensInAPieceClosesInIt) {
    struct tcase {
        std::string in;
        // Byte ranges with the end excluded, which may overlap or nest. "<!--a-->" is 8 bytes
        // long, so {0, 8} holds it whole while {0, 7} cuts off the final ">".
        std::vector<page_piece> pieces;
        // Holds the construct, the byte offset where it opens and the index of the piece that it
        // outruns. The index is empty when the construct opens outside every piece, as in "ab<!--"
        // with {0, 2}.
        std::optional<page_text_error> error;  // none: the page is fine
    };
    // A script counts as closed once the piece reaches the "<" of its end tag. In
    // "x<script>a</script>" that byte is at offset 10, so {1, 11} passes and {1, 10} fails. A
    // piece lying wholly inside a script, such as {8, 10} over "ab", opens nothing and passes.
    // With {0, 10} and {1, 5} over "a<!--b-->c" the first piece holds the comment and the second
    // cuts it, so the index is 1.
    const std::vector<tcase> cases = {
        {"<!--a-->", {{0, 8}}, std::nullopt},
        {"<!--a-->", {{0, 7}}, page_text_error{"a comment", 0, 0}},
        {"<!---->", {{0, 6}}, page_text_error{"a comment", 0, 0}},
        {"x<script>a</script>", {{1, 11}}, std::nullopt},
        {"x<script>a</script>", {{1, 10}}, page_text_error{"a script", 1, 0}},
        {"<style>a{}</style>", {{0, 5}}, page_text_error{"a style", 0, 0}},
        {"<textarea>a</textarea>", {{0, 11}}, page_text_error{"a <textarea> element", 0, 0}},
        {"a<!--b-->c", {{0, 10}, {1, 5}}, page_text_error{"a comment", 1, 1}},
        {"a<!--b-->c<!--", {{0, 14}, {1, 9}}, page_text_error{"a comment", 10, 0}},
        {"<p>x</p><style>", {{0, 3}, {8, 15}}, page_text_error{"a style", 8, 1}},
        {"<script>ab</script>", {{8, 10}}, std::nullopt},
        {"<a title='x'>", {{0, 5}}, std::nullopt},
        {"ab<!--", {{0, 2}}, page_text_error{"a comment", 2, std::nullopt}},
    };
    for (const auto& c : cases) {
        page_text_error error;
        // This overload takes the pieces and reports a structured error instead of a message
        // string.
        const auto out = escape_page_text(c.in, c.pieces, error);
        EXPECT_EQ(out.has_value(), !c.error) << c.in;
        // The fields are compared only when a refusal was expected and did happen; without an
        // expected error, c.error-> would dereference an empty optional.
        if (!c.error || out) continue;
        EXPECT_EQ(error.what, c.error->what) << c.in;
        EXPECT_EQ(error.at, c.error->at) << c.in;
        EXPECT_EQ(error.piece, c.error->piece) << c.in;
    }
}

// The page is full of text that resembles comments or markup but must survive: "//" inside a
// quoted selector, the regular expression ending in "\//", a division just before it, and "<" and
// "&&" in the script.
TEST(PageText, PlainPageIsUnchanged) {
    const std::string page =
        "<!DOCTYPE html>\r\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
        "  <title>Gallery &amp; more</title>\n"
        "  <style>\n    body { font: 12px/1.4 sans-serif; background: url(\"bg.png\"); }\n"
        "    a[href^='http://'] { color: #c00 }\n  </style>\n</head>\n<body>\n"
        "  <a href=\"https://example.com/a?b=1&amp;c=2\" class=nav>Caf\xc3\xa9</a>\n"
        "  <div id=\"app\" data-x='{\"a\": 1}'>{{ message }}</div>\n"
        "  <script>\n    const ratio = width / height, re = /^\\/static\\//;\n"
        "    fetch(\"/files\").then(r => r.json()).then(d => { app.textContent = `${d.images.length} images`; });\n"
        "    if (a < b && c > d) { x = { y: 1 }; }\n  </script>\n</body>\n</html>\n";
    std::string error;
    auto out = escape_page_text(page, error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(*out, page);
    // The template set is given the original page, not the escaped copy, so this checks a separate
    // path to the same bytes.
    auto set = template_set::parse({{"images.html", page}}, error);
    ASSERT_TRUE(set) << error;
    auto rendered = set->render("images.html", error);
    ASSERT_TRUE(rendered);
    // Equality also means that "{{ message }}" comes out literally instead of being replaced.
    EXPECT_EQ(*rendered, page);
}

}  // namespace
}  // namespace vitrine::web
