// equal_fold: Unicode simple case folding, with stray bytes compared as they are.
#include "web/text/case_fold.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vitrine::web::equal_fold;

struct fold_case {
    std::string a, b;
    bool equal;
};

TEST(EqualFold, SimpleCaseFolding) {
    const fold_case cases[] = {
        {"", "", true},
        {"IMAGES", "images", true},
        {"Ascii_Art", "ASCII_ART", true},
        {"images", "image", false},
        {"image", "images", false},
        {"images", "imagez", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 but are not letters
        {"@", "`", false},
        // Characters outside ASCII that fold onto ASCII letters.
        {"\u017Fpicy", "spicy", true},      // LATIN SMALL LETTER LONG S
        {"a\u017Fcii_art", "ASCII_ART", true},
        {"\u212Aelvin", "kelvin", true},    // KELVIN SIGN
        {"\u212Aelvin", "Kelvin", true},
        // Greek sigma: final and capital forms fold to the small sigma.
        {"\u03C3", "\u03A3", true},
        {"\u03C2", "\u03C3", true},
        {"\u03C2", "\u03A3", true},
        {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C2", true},
        // Full folding would make these equal; simple folding does not.
        {"\u00DF", "ss", false},
        {"stra\u00DFe", "STRASSE", false},
        {"\u1E9E", "\u00DF", true},  // capital sharp s folds (status S) to the small one
        // Turkic foldings (status T) are not used.
        {"\u0131", "i", false},
        {"\u0130", "i", false},
        {"\u0131", "I", false},
        // Different byte lengths of one folded character: U+00C5 (2 bytes) and ANGSTROM SIGN (3).
        {"\u212B", "\u00E5", true},
        {"\u00E9", "e", false},
        // Beyond the BMP: Deseret capital and small long i.
        {"\U00010400", "\U00010428", true},
        {"\U00010400", "\U00010429", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal_fold(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(equal_fold(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

TEST(EqualFold, InvalidBytesCompareAsThemselves) {
    const fold_case cases[] = {
        {"\xFF", "\xFF", true},
        {"\xFF", "\xFE", false},
        {"\xFF", "\uFFFD", false},      // a stray byte is not the replacement character
        {"IMG\xC3", "img\xC3", true},   // truncated sequence at the end
        {"IMG\xC3", "img\xC3\x89", false},
        {"\xC3(", "\xC3(", true},
        {"\xC0\xAF", "/", false},       // overlong form of "/"
        {"\xC1\x81", "a", false},       // overlong form of "a" is not "A" folded
        {"\xC1\x81", "A", false},
        {"\xED\xA0\x80", "\xED\xA0\x80", true},  // a surrogate: three stray bytes
        {"\xED\xA0\x80x", "\xED\xA0\x80X", true},
        {"\xE2\x84\xAA", "k", true},    // complete KELVIN SIGN
        {"\xE2\x84", "k", false},       // its first two bytes only
        {"\x80K", "\x80k", true},
    };
    for (const auto& c : cases) {
        const std::string shown = testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b);
        EXPECT_EQ(equal_fold(c.a, c.b), c.equal) << shown;
        EXPECT_EQ(equal_fold(c.b, c.a), c.equal) << shown << " (swapped)";
    }
}

// Spot checks across the generated table: each upper/lower pair must fold together, and its
// neighbours must not fold into it (catches a wrong stride or off-by-one range end).
TEST(EqualFold, TableRanges) {
    const fold_case cases[] = {
        {"\u0100", "\u0101", true},  // start of an alternating run
        {"\u012E", "\u012F", true},  // its end
        {"\u0130", "\u0131", false},
        {"\u0101", "\u0102", false},
        {"\u0178", "\u00FF", true},  // Y WITH DIAERESIS: capital far from small
        {"\u0410", "\u0430", true},  // Cyrillic A
        {"\u042F", "\u044F", true},
        {"\u0400", "\u0450", true},
        {"\u13A0", "\uAB70", true},  // Cherokee: the capital has the lower code point
        {"\uFF21", "\uFF41", true},  // fullwidth A
        {"\uFF21", "A", false},
        {"\U0001E900", "\U0001E922", true},  // Adlam
    };
    for (const auto& c : cases) EXPECT_EQ(equal_fold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
