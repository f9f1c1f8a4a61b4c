// The page-text escaper: strips comments from an assembled HTML page and escapes stray '<',
// following the HTML tokenizer's contexts so that script, style and attribute text is left alone.
#pragma once

#include <optional>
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

}  // namespace vitrine::web
