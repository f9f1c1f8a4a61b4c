// type_by_extension and mime_table: built-ins, case folding, parsing of globs2 and mime.types
// fixtures, and extension_of.
#include "web/files/mime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using namespace std::literals;
using vitrine::test::temp_dir;
using vitrine::web::extension_of;
using vitrine::web::load_mime_table;
using vitrine::web::mime_table;
using vitrine::web::type_by_extension;

// One row of a table: an extension with its leading dot, and the type expected for it. An empty
// type means that the lookup must find nothing. Both are views, so rows are to be built from
// literals or from strings that outlive the check.
struct lookup_case {
    std::string_view ext;
    std::string_view type;
};

// Checks with EXPECT, not ASSERT, so a wrong row does not hide the rows after it; the trace names
// the extension that failed, below whatever trace the caller has set.
void expect_lookups(const mime_table& table, const std::vector<lookup_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(table.lookup(c.ext), c.type);
    }
}

// No table is passed here, so the answers come from a lookup that may also draw on the files of
// the machine running the test. The rows must therefore hold on any system, which limits them to
// extensions whose type no system file may change.
TEST(TypeByExtension, BuiltInsWhateverTheSystemSays) {
    // The charset goes with the text/ types alone: .svg and .json are text as well, yet their
    // image/ and application/ types are expected bare.
    const lookup_case cases[] = {
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".xml", "text/xml; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".mp4", "video/mp4"},
        {".woff2", "font/woff2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(type_by_extension(c.ext), c.type);
    }
}

// The media people publish, as browsers and players expect them, over system files that give
// some of these extensions other types first (as Debian's do) or leave them out.
TEST(MimeTable, MediaFormatsOverTheSystemFiles) {
    // The same rows are checked against three sources below, so a row belongs here only if its
    // type is the same under all of them. The last row repeats .ts in capitals, to see that
    // folding also reaches the entries the fixtures contest.
    const std::vector<lookup_case> media = {
        {".ts", "video/mp2t"},
        {".m2ts", "video/mp2t"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".mpd", "application/dash+xml"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".ogv", "video/ogg"},
        {".opus", "audio/ogg"},
        {".ogg", "audio/ogg"},
        {".flac", "audio/flac"},
        {".m4a", "audio/mp4"},
        {".mp3", "audio/mpeg"},
        {".aac", "audio/aac"},
        {".heic", "image/heic"},
        {".heif", "image/heif"},
        {".avif", "image/avif"},
        {".jxl", "image/jxl"},
        {".dng", "image/x-adobe-dng"},
        {".cr2", "image/x-canon-cr2"},
        {".nef", "image/x-nikon-nef"},
        {".arw", "image/x-sony-arw"},
        {".vtt", "text/vtt; charset=utf-8"},
        {".srt", "application/x-subrip"},
        {".TS", "video/mp2t"},
    };
    temp_dir dir;
    // Each line contests a row above with another type: .opus is audio/x-opus+ogg here but must
    // come out as audio/ogg. For .ts the wrong type stands first at the same weight of 50, so
    // neither order nor weight would give video/mp2t reliably. Extensions left out, such as .mkv,
    // must be found all the same.
    const auto globs = dir.write("globs2",
                                 "50:text/vnd.trolltech.linguist:*.ts\n"
                                 "50:video/mp2t:*.ts\n"
                                 "50:audio/x-mpegurl:*.m3u8\n"
                                 "50:audio/x-opus+ogg:*.opus\n"
                                 "50:image/heif:*.heic\n"
                                 "50:text/plain:*.srt\n"
                                 "50:text/x-other:*.vtt\n");
    // The same contest in the other format, where a type comes first and its extensions follow
    // without dots: .dng is image/x-other here and must still be image/x-adobe-dng.
    const auto types = dir.write("mime.types",
                                 "text/vnd.trolltech.linguist ts\n"
                                 "text/plain asc txt text pot brf srt\n"
                                 "audio/x-mpegurl m3u8\n"
                                 "image/x-other heic dng\n");
    // Nothing is created under this name. With no globs2 to read, the loader turns to the
    // mime.types list, which is how the second check reaches that parser.
    const auto missing = (dir.path() / "missing").string();
    // These traces last until the test ends, so a failure in a later stage also lists the labels
    // of the earlier ones; the newest label is the stage that failed.
    SCOPED_TRACE("globs2");
    expect_lookups(load_mime_table({globs.string()}, {}), media);
    SCOPED_TRACE("mime.types");
    expect_lookups(load_mime_table({missing}, {types.string()}), media);
    SCOPED_TRACE("this system's files");
    for (const auto& c : media) EXPECT_EQ(type_by_extension(c.ext), c.type) << c.ext;
}

// An unknown extension gives an empty type, and so does input that is no extension: a name without
// its dot, a lone dot, or nothing at all.
TEST(TypeByExtension, IgnoresCaseAndRejectsNonExtensions) {
    EXPECT_EQ(type_by_extension(".PNG"), "image/png");
    EXPECT_EQ(type_by_extension(".Jpg"), "image/jpeg");
    EXPECT_EQ(type_by_extension(".HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(type_by_extension(".no-such-extension-here"), "");
    EXPECT_EQ(type_by_extension("png"), "");
    EXPECT_EQ(type_by_extension("."), "");
    EXPECT_EQ(type_by_extension(""), "");
}

TEST(MimeTable, ReadsGlobs2AndSkipsTheMimeTypesFiles) {
    temp_dir dir;
    // Fields are weight, type, glob and optional flags. The built-in .html beats even weight 80,
    // and .foo takes weight 50 over 40. *.UPX folds to .upx, but *.OC, flagged cs for
    // case-sensitive, gives .oc nothing. Both .c and .C end as text/x-csrc, although the C++ lines
    // come first at equal weight. Globs that are not a star and one plain extension are dropped,
    // as is a type with a space in it; the carriage return must not become part of .crlf.
    const auto globs = dir.write("globs2",
                                 "# This file was generated\n"
                                 "80:text/x-override:*.html\n"
                                 "60:text/x-python:*.py\n"
                                 "50:image/x-heavy:*.foo\n"
                                 "40:image/x-light:*.foo\n"
                                 "50:image/x-upper:*.UPX\n"
                                 "50:text/x-c++src:*.C:cs\n"
                                 "50:text/x-c++src:*.C\n"
                                 "50:text/x-csrc:*.c:cs\n"
                                 "50:text/x-csrc:*.c\n"
                                 "50:text/x-only-capital:*.OC:cs\n"
                                 "50:application/x-core:core:cs\n"
                                 "50:application/x-sharedlib:*.so.[0-9]*\n"
                                 "50:application/x-compressed-tar:*.tar.gz\n"
                                 "50:bad type:*.bad\n"
                                 "50:image/x-crlf:*.crlf\r\n");
    // The .ign entry exists only here, so its empty result below shows that this file was not used
    // once a globs2 had been read.
    const auto types = dir.write("mime.types", "image/x-ignored ign\n");
    // The first path does not exist, so the table must come from the second: a missing candidate
    // is passed over and does not end the search.
    const auto table = load_mime_table({(dir.path() / "missing").string(), globs.string()}, {types.string()});
    // Types read from a file get the charset too when they are text/: text/x-python comes back
    // with it, image/x-heavy without. The .gz row is in neither fixture, so it comes from the
    // built-ins and not from the *.tar.gz line.
    expect_lookups(table, {
                              {".html", "text/html; charset=utf-8"},
                              {".png", "image/png"},
                              {".py", "text/x-python; charset=utf-8"},
                              {".PY", "text/x-python; charset=utf-8"},
                              {".foo", "image/x-heavy"},
                              {".upx", "image/x-upper"},
                              {".c", "text/x-csrc; charset=utf-8"},
                              {".C", "text/x-csrc; charset=utf-8"},
                              {".oc", ""},
                              {".crlf", "image/x-crlf"},
                              {".so", ""},
                              {".tar.gz", ""},
                              {".gz", "application/gzip"},
                              {".bad", ""},
                              {".ign", ""},
                          });
}

TEST(MimeTable, ReadsEveryMimeTypesFileWhenNoGlobs2) {
    temp_dir dir;
    // A # ends the line wherever it stands, so .nts gets no type while .notes does. Tabs and runs
    // of spaces both separate, CQL is folded to .cql, a type without extensions adds nothing, and
    // a type without a slash is skipped with its extensions.
    const auto first = dir.write("first.types",
                                 "# type\t\textensions\n"
                                 "application/x-thing\t\tthing thg\n"
                                 "text/html\t\t\t\thtml htm shtml\n"
                                 "text/x-notes   notes   # nts\n"
                                 "text/x-cql\t\t\t\tCQL\n"
                                 "image/x-first dup\n"
                                 "image/x-second dup\n"
                                 "application/x-lonely\n"
                                 "image/x-crlf crlf\r\n"
                                 "not-a-type ntt\n");
    // Here dup is claimed a third time and must stay image/x-first: the earliest claim wins across
    // files as it does within one. The .later entry proves that this file is read after the first.
    const auto second = dir.write("second.types",
                                  "image/x-third dup\n"
                                  "audio/x-later later\n");
    const auto table = load_mime_table({(dir.path() / "no-globs2").string()}, {first.string(), second.string()});
    expect_lookups(table, {
                              {".thing", "application/x-thing"},
                              {".thg", "application/x-thing"},
                              {".html", "text/html; charset=utf-8"},
                              {".shtml", "text/html; charset=utf-8"},
                              {".notes", "text/x-notes; charset=utf-8"},
                              {".nts", ""},
                              {".cql", "text/x-cql; charset=utf-8"},
                              {".dup", "image/x-first"},
                              {".crlf", "image/x-crlf"},
                              {".ntt", ""},
                              {".later", "audio/x-later"},
                          });
}

// Extensions of up to eight bytes are found by their bytes packed into a word, longer ones by
// name: lengths on both sides of that line, a key that differs only by a trailing NUL, and
// enough entries that the packed index grows several times over; only A to Z fold, not the
// bytes beside them.
TEST(MimeTable, ShortAndLongExtensionsAlike) {
    temp_dir dir;
    // The names count the dot: .abcdefg is eight bytes and .abcdefgh nine, one on each side of the
    // limit.
    std::string types = "image/x-seven abcdef\nimage/x-eight abcdefg\nimage/x-nine abcdefgh\nimage/x-ab ab\n"
                        "image/x-edges `z~\n";
    // Adds n0 to n499, so .n500 below is the first number that must be missing.
    for (int i = 0; i < 500; ++i) types += "application/x-n" + std::to_string(i) + " n" + std::to_string(i) + "\n";
    const auto file = dir.write("mime.types", types);
    const auto table = load_mime_table({(dir.path() / "globs2").string()}, {file.string()});
    // The sv suffix keeps the NUL in the key; a plain literal would end there and ask for .ab. The
    // key .abcdefgx shares its first eight bytes with .abcdefg and must not be cut down to it. In
    // the last rows @ and ^ differ from ` and ~ only by the bit that separates capitals from small
    // letters, so folding by that bit alone would wrongly match them.
    expect_lookups(table, {
                              {".abcdef", "image/x-seven"},
                              {".abcdefg", "image/x-eight"},
                              {".ABCDEFG", "image/x-eight"},
                              {".abcdefgh", "image/x-nine"},
                              {".AbcdefgH", "image/x-nine"},
                              {".abcde", ""},
                              {".abcdefgx", ""},
                              {".ab", "image/x-ab"},
                              {".ab\0"sv, ""},
                              {".n0", "application/x-n0"},
                              {".n499", "application/x-n499"},
                              {".N250", "application/x-n250"},
                              {".n500", ""},
                              {".`z~", "image/x-edges"},
                              {".`Z~", "image/x-edges"},
                              {".@z~", ""},
                              {".`z^", ""},
                          });
}

TEST(MimeTable, BuiltInsAloneWhenNoFileIsReadable) {
    temp_dir dir;
    // Neither path exists, which must still give a usable table and not an error. The empty .py
    // shows that its type in the globs2 test came from the fixture.
    const auto table = load_mime_table({(dir.path() / "globs2").string()}, {(dir.path() / "mime.types").string()});
    expect_lookups(table, {{".png", "image/png"}, {".CSS", "text/css; charset=utf-8"}, {".py", ""}});
}

// The result keeps its dot and its case, since folding is left to the lookup. A dot in a folder's
// name does not count, a name that starts with its only dot is all extension, and a trailing dot
// yields a lone dot, for which type_by_extension has no type.
TEST(ExtensionOf, LastDotOfLastPathElement) {
    const struct {
        std::string_view name, ext;
    } cases[] = {
        {"a.png", ".png"},
        {"images/cat.JPG", ".JPG"},
        {"archive.tar.gz", ".gz"},
        {"dir.d/file", ""},
        {"noext", ""},
        {"static/.hidden", ".hidden"},
        {"trailing.", "."},
        {"dir/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extension_of(c.name), c.ext);
    }
}

}  // namespace
