// The "/files" handler against real folders: the catalogue document byte for byte, and the
// error reply when the static folder cannot be listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "file_handlers.hpp"
#include "support/body_text.hpp"
#include "support/permissions.hpp"
#include "support/temp_dir.hpp"
#include "web/text/case_fold.hpp"

namespace {

using vitrine::test::body_text;
using vitrine::test::permissions_enforced;
using vitrine::test::permissions_not_enforced;
using vitrine::test::scoped_cwd;
using vitrine::test::temp_dir;
namespace fs = std::filesystem;

// Builds small folder trees, runs the handler on them in-process and compares the reply with
// literal JSON or error text. The request names no folder, so serve_files enters the fixture's
// root for the length of the call and the handler finds the relative path static there. The
// working directory belongs to the whole process, so such calls must not overlap on several
// threads. Most tests pass the response to expect_catalogue or expect_error; one compares it with
// to_json over records gathered independently, and the last checks to_json without a handler.
vitrine::web::response serve_files(const fs::path& cwd) {
    scoped_cwd in(cwd);
    vitrine::web::request req;
    req.method = "GET";
    req.target = req.path = req.raw_path = "/files";
    vitrine::web::response res;
    vitrine::file_handler(res, req);
    return res;
}

// The json argument leaves out the document's final newline, which is added here. The handler must
// set Content-Type and no other header, so a new header on the success path fails here.
void expect_catalogue(const vitrine::web::response& res, const std::string& json, const std::string& name) {
    EXPECT_EQ(res.status(), 200) << name;
    // A failed ASSERT returns from this helper alone, so the table loop that calls it still goes
    // on to its next row.
    ASSERT_EQ(res.header_count(), 1u) << name;
    EXPECT_EQ(res.get("Content-Type"), "application/json") << name;
    EXPECT_EQ(body_text(res), json + "\n") << name;
}

void expect_error(const vitrine::web::response& res, const std::string& message) {
    EXPECT_EQ(res.status(), 500);
    EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.has("Content-Length"));
    EXPECT_EQ(body_text(res), message + "\n");
}

// Gives a folder back its permissions at the end of a test, so the fixture can be removed.
class locked_dir {
public:
    // Uses the throwing overload, so a test stops if the folder could not be locked. The body must
    // read path_, as p has already been moved from.
    explicit locked_dir(fs::path p) : path_(std::move(p)) { fs::permissions(path_, fs::perms::none); }
    ~locked_dir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing. It grants the owner full
        // access rather than restoring the earlier mode, which is enough to delete the contents.
        fs::permissions(path_, fs::perms::owner_all, ec);
    }
    // A copy's destructor would unlock the folder while the original still stands for a locked
    // one.
    locked_dir(const locked_dir&) = delete;
    locked_dir& operator=(const locked_dir&) = delete;

private:
    fs::path path_;
};

struct catalogue_case {
    const char* name;
    std::vector<std::string> dirs;   // below static/
    std::vector<std::string> files;  // below static/
    // Expected document without its closing newline.
    std::string json;
};

TEST(Catalogue, ListsMatchingFolders) {
    // A kind with no entries is written as [], never as null or left out.
    const std::string empty = R"({"ImageNames":[],"SpicyImageNames":[],"AsciiFiles":[]})";
    const catalogue_case cases[] = {
        {"no matching folders", {}, {}, empty},
        {"other folders and files only", {"imagesx", "image", "art", "ascii"}, {"imagesx/a.png", "readme.txt"}, empty},
        {"one of each kind",
         {},
         {"images/a.png", "spicy/hot.jpg", "ascii_art/cat.txt"},
         R"({"ImageNames":["static/images/a.png"],"SpicyImageNames":["static/spicy/hot.jpg"],)"
         R"("AsciiFiles":[{"Name":"static/ascii_art/cat.txt","FontSize":12}]})"},
        {"empty matching folders", {"images", "spicy", "ascii_art"}, {}, empty},
        {"plain file named images", {}, {"images", "spicy/x.png"},
         R"({"ImageNames":[],"SpicyImageNames":["static/spicy/x.png"],"AsciiFiles":[]})"},
        {"folder case kept in the path", {}, {"Images/a.png"},
         R"({"ImageNames":["static/Images/a.png"],"SpicyImageNames":[],"AsciiFiles":[]})"},
        {"several folders of one kind, in byte order",
         {},
         {"images/1.png", "Images/2.png", "IMAGES/3.png", "iMaGeS/4.png"},
         R"({"ImageNames":["static/IMAGES/3.png","static/Images/2.png","static/iMaGeS/4.png",)"
         R"("static/images/1.png"],"SpicyImageNames":[],"AsciiFiles":[]})"},
        {"names folded beyond ASCII", {}, {"\u017Fpicy/x.png"},
         R"({"ImageNames":[],"SpicyImageNames":["static/)"
         "\u017F"
         R"(picy/x.png"],"AsciiFiles":[]})"},
        {"sub-folder listed as one entry, not entered",
         {"images/sub/deeper"},
         {"images/sub/inner.png", "images/z.png"},
         R"({"ImageNames":["static/images/sub","static/images/z.png"],"SpicyImageNames":[],"AsciiFiles":[]})"},
        {"entries in byte order",
         {},
         {"images/a.png", "images/B.png", "images/_.png", "images/\u00E9.png", "images/z.png", "images/.hidden"},
         R"({"ImageNames":["static/images/.hidden","static/images/B.png","static/images/_.png",)"
         R"("static/images/a.png","static/images/z.png","static/images/)"
         "\u00E9"
         R"(.png"],"SpicyImageNames":[],"AsciiFiles":[]})"},
        {"HTML characters escaped", {}, {"images/a<b>&c.png"},
         R"({"ImageNames":["static/images/a\u003cb\u003e\u0026c.png"],"SpicyImageNames":[],"AsciiFiles":[]})"},
        {"no URL escaping", {}, {"spicy/my cat #1?%20.png"},
         R"({"ImageNames":[],"SpicyImageNames":["static/spicy/my cat #1?%20.png"],"AsciiFiles":[]})"},
        {"quotes, backslashes and controls", {}, {"images/say \"hi\"\\\t.png"},
         R"({"ImageNames":["static/images/say \"hi\"\\\t.png"],"SpicyImageNames":[],"AsciiFiles":[]})"},
        {"invalid UTF-8 in a name", {}, {"images/\xFF\xC3.png"},
         R"({"ImageNames":["static/images/\ufffd\ufffd.png"],"SpicyImageNames":[],"AsciiFiles":[]})"},
        {"ASCII_ART in upper case", {}, {"ASCII_ART/b.txt", "ASCII_ART/a.txt"},
         R"({"ImageNames":[],"SpicyImageNames":[],"AsciiFiles":[{"Name":"static/ASCII_ART/a.txt","FontSize":12},)"
         R"({"Name":"static/ASCII_ART/b.txt","FontSize":12}]})"},
    };
    for (const auto& c : cases) {
        temp_dir tmp;
        // Made even for the row without entries, since a missing static folder is answered with
        // 500 instead of an empty catalogue.
        tmp.mkdir("static");
        for (const auto& d : c.dirs) tmp.mkdir("static/" + d);
        for (const auto& f : c.files) tmp.write("static/" + f, "x");
        expect_catalogue(serve_files(tmp.path()), c.json, c.name);
    }
}

// The handler writes its document straight from the listings: it must be what to_json gives for
// the records filled from another way of reading the same folders.
TEST(Catalogue, SameAsTheRecordsFilledAnotherWay) {
    // Names that strain escaping or reading: HTML characters, quotes, invalid UTF-8, U+2028 and
    // U+2029, control bytes, a four-byte character, and 250 bytes, close to the usual 255-byte
    // limit for a name.
    const std::vector<std::string> awkward = {
        "a<b>&c.png", "say \"hi\"\\\t.png", "\xFF\xC3.png", "line\u2028sep\u2029", "\x01\x1f", "sp ace #1?%20",
        "\u00E9.png", "\U0001F600", std::string(250, 'n'), ".hidden", "B.png", "a.png",
    };
    temp_dir tmp;
    for (const std::string folder : {"images", "IMAGES", "\u017Fpicy", "Ascii_Art", "ASCII_ART", "imagesx"})
        for (const auto& name : awkward) tmp.write("static/" + folder + "/" + name, "x");
    // The name matches a kind but cannot be listed, so it must add nothing on either side of the
    // comparison.
    tmp.write("static/Spicy", "a plain file");
    // More records than one read returns.
    for (int i = 0; i < 3000; ++i) tmp.write("static/images/photo-" + std::to_string(i * 7919 % 3000) + ".jpg", "");

    // Directory order is unspecified, so the names are sorted; std::string compares bytes as
    // unsigned, which places é after z. A path that cannot be listed, such as the plain file
    // Spicy, sets ec and yields an empty list.
    const auto sorted_names = [](const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    vitrine::FileData data;
    for (const auto& folder : sorted_names(tmp.path() / "static")) {
        const std::string dir = "static/" + folder;
        for (const auto& name : sorted_names(tmp.path() / dir)) {
            const std::string path = dir + "/" + name;
            // The outer loop runs in byte order, so the IMAGES entries come before the images
            // ones. The folder imagesx matches no branch and is dropped.
            if (vitrine::web::equal_fold(folder, "images"))
                data.ImageNames.push_back(path);
            else if (vitrine::web::equal_fold(folder, "spicy"))
                data.SpicyImageNames.push_back(path);
            else if (vitrine::web::equal_fold(folder, "ascii_art"))
                data.AsciiFiles.push_back({path, 12});
        }
    }
    // With 12 awkward names this is 2 * 12 + 3000 = 3024. 7919 shares no factor with 3000, so i *
    // 7919 % 3000 gives each number below 3000 once, out of order (0, 1919, 838, ...). The counts
    // guard against both sides agreeing on too few files, as on a file system that ignores case.
    ASSERT_EQ(data.ImageNames.size(), 2u * awkward.size() + 3000u);
    ASSERT_EQ(data.SpicyImageNames.size(), awkward.size());
    ASSERT_EQ(data.AsciiFiles.size(), 2u * awkward.size());
    const auto res = serve_files(tmp.path());
    EXPECT_EQ(res.status(), 200);
    // Nothing is appended here because to_json ends its text with the newline itself.
    EXPECT_EQ(body_text(res), vitrine::to_json(data));
}

TEST(Catalogue, ListsLinksWithoutFollowingThem) {
    temp_dir tmp;
    tmp.write("static/images/a.png", "x");
    // The target is relative to the link's own folder, so it means static/images. A linked folder
    // is listed, and its entries carry the link's name, spicy, in their paths.
    fs::create_directory_symlink("images", tmp.path() / "static/spicy");
    // Dangling on purpose: the entry must appear although its target does not exist. It shows
    // under both folders, as they are the same directory.
    fs::create_symlink("missing.png", tmp.path() / "static/images/broken.png");
    expect_catalogue(serve_files(tmp.path()),
                     R"({"ImageNames":["static/images/a.png","static/images/broken.png"],)"
                     R"("SpicyImageNames":["static/spicy/a.png","static/spicy/broken.png"],"AsciiFiles":[]})",
                     "links");
}

TEST(Catalogue, ScansAfreshOnEveryRequest) {
    temp_dir tmp;
    tmp.write("static/images/a.png", "x");
    expect_catalogue(serve_files(tmp.path()),
                     R"({"ImageNames":["static/images/a.png"],"SpicyImageNames":[],"AsciiFiles":[]})", "before");
    // One file added and one removed keeps the count at one, so a remembered list and a merely
    // extended one both fail.
    tmp.write("static/images/b.png", "x");
    fs::remove(tmp.path() / "static/images/a.png");
    expect_catalogue(serve_files(tmp.path()),
                     R"({"ImageNames":["static/images/b.png"],"SpicyImageNames":[],"AsciiFiles":[]})", "after");
}

TEST(Catalogue, UnreadableSubFolderContributesNothing) {
    // Some accounts, root above all, bypass permission bits, and the folder would then be readable
    // after all.
    if (!permissions_enforced()) GTEST_SKIP() << permissions_not_enforced;
    temp_dir tmp;
    tmp.write("static/images/a.png", "x");
    tmp.write("static/spicy/hidden.png", "x");
    // Must follow the writes, which need access to the folder, and be declared after tmp:
    // destruction runs in reverse, so the permissions return before the tree is removed.
    locked_dir lock(tmp.path() / "static/spicy");
    expect_catalogue(serve_files(tmp.path()),
                     R"({"ImageNames":["static/images/a.png"],"SpicyImageNames":[],"AsciiFiles":[]})", "locked spicy");
}

TEST(Catalogue, StaticFolderCannotBeListed) {
    {
        temp_dir tmp;
        expect_error(serve_files(tmp.path()), "open static: no such file or directory");
    }
    {
        temp_dir tmp;
        // The link exists, but opening it follows it to a missing target, so the message equals
        // that for no static folder at all.
        fs::create_directory_symlink("gone", tmp.path() / "static");
        expect_error(serve_files(tmp.path()), "open static: no such file or directory");
    }
    {
        // Opening a plain file succeeds; reading it as a folder is what fails.
        temp_dir tmp;
        tmp.write("static", "not a folder");
        expect_error(serve_files(tmp.path()), "readdirent static: not a directory");
    }
}

TEST(Catalogue, StaticFolderWithoutPermission) {
    if (!permissions_enforced()) GTEST_SKIP() << permissions_not_enforced;
    temp_dir tmp;
    tmp.write("static/images/a.png", "x");
    // Unlike a locked sub-folder, which is skipped with status 200, a locked static folder fails
    // the whole request.
    locked_dir lock(tmp.path() / "static");
    expect_error(serve_files(tmp.path()), "open static: permission denied");
}

// SpicyImageNames is left unset to show that it still appears, as [], between the other two. The
// -1 shows that FontSize is written as a signed number taken from the record, not as a fixed 12.
TEST(CatalogueDocument, MembersInOrder) {
    vitrine::FileData data;
    data.ImageNames = {"static/images/a.png", "static/images/b.png"};
    data.AsciiFiles = {{"static/ascii_art/x.txt", 12}, {"static/ascii_art/y.txt", -1}};
    EXPECT_EQ(vitrine::to_json(data),
              R"({"ImageNames":["static/images/a.png","static/images/b.png"],"SpicyImageNames":[],)"
              R"("AsciiFiles":[{"Name":"static/ascii_art/x.txt","FontSize":12},)"
              R"({"Name":"static/ascii_art/y.txt","FontSize":-1}]})"
              "\n");
}

}  // namespace
