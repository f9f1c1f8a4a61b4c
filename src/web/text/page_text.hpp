// The page-text escaper: strips comments from an assembled HTML page and escapes stray '<',
// following the HTML tokenizer's contexts so that script, style and attribute text is left alone.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vitrine::web {

// The page as a browser should get it:
// - HTML comments "<!-- ... -->" are removed (also the abrupt "<!-->" and "<!--->", and "--!>");
// - a '<' of text that opens neither a tag ('<' or "</" then an ASCII letter) nor a declaration
//   or processing instruction ("<!", "<?") becomes "&lt;";
// - in a <script> of JavaScript (no or an empty type, a JavaScript MIME type, "module"), "//" and
//   "/* */" comments are removed; a line comment keeps its line terminator, and a block comment
//   becomes "\n" when it spans lines and " " otherwise, so tokens never fuse. Strings, template
//   literals (with nested "${...}") and regular-expression literals are kept whole; a '/' starts a
//   regular expression unless the previous token ends an operand (a name other than a keyword
//   such as return or typeof, a number, a literal, ')' or ']'). "<!--" in a script is script
//   text. A script of any other type (data such as JSON, client-side templates) is kept as is;
// - in a <style>, "/* */" comments go the same way; strings and unquoted url(...) are kept;
// - everything else is copied byte for byte: tags and attribute values (quoted or not),
//   declarations such as "<!doctype html>", and the content of <title>, <textarea>, <xmp>,
//   <iframe>, <noembed>, <noframes> and <plaintext>, which is not markup.
// "</script", "</style" and the like end their element wherever they appear in it, as in a browser.
// nullopt (and error set, naming the line where the open construct began) when the page ends
// inside a tag, an attribute value, a comment, a declaration, a script, a style, or a <title>,
// <textarea>, <xmp>, <iframe>, <noembed> or <noframes> element.
std::optional<std::string> escape_page_text(std::string_view page, std::string& error);

// Bytes [begin, end) of a page written as one piece: an included template, a block's content.
struct page_piece {
    std::size_t begin = 0, end = 0;
};

struct page_text_error {
    std::string what;   // what was left open: "a comment", "a script", "a <title> element", ...
    std::size_t at = 0;  // where it opened: its '<'
    // The innermost piece it opened in, as an index into the pieces given, when that piece
    // ends before it closes; none when the page ends inside it outside any piece.
    std::optional<std::size_t> piece;
};

// The same, where a comment, a script of any type, a style or a <title>, <textarea>, <xmp>,
// <iframe>, <noembed> or <noframes> element opened inside a piece must also close inside it:
// left open, it would take in the text after the piece, markup and all. Tags and attribute
// values may span pieces. Pieces are sorted by begin, nested or apart, each nested one after
// the piece that holds it.
std::optional<std::string> escape_page_text(std::string_view page, std::span<const page_piece> pieces,
                                            page_text_error& error);

}  // namespace vitrine::web
