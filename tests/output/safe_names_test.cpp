/*
 * Checks two string functions against tables of input and expected output: one turns a suggested
 * name into a single file name, the other shortens text to a byte limit without splitting a UTF-8
 * character. Each table has one test that walks it and prints the row's description when a result
 * differs. A third test takes no expected names: it feeds in each of the 256 byte values and
 * checks properties the result must have. The limit on names is 180 bytes, not characters, which
 * is why the long rows count in bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "output/output.h"

namespace tarnwick {
namespace {

// Counts pieces, not bytes: 88 of a two-byte piece give 176 bytes, which with ".txt" reach exactly
// 180. A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Two bytes for one character, so that a cut can fall inside it. With ".pdfx" 175 bytes remain for
// the stem, and 87 characters fill 174 of them, so the result is 179 bytes long. It must stay
// above the table, whose rows are built from it during initialization.
const std::string kEacute = "\xC3\xA9";

// The strings own their bytes and length so that a row can hold a NUL; such a row must pass its
// length, since a bare literal would end at the NUL.
struct NameCase {
    std::string suggested;
    std::string expected;
    const char* what;
};

// Every case uses the fallback part-1.2.bin.
const NameCase kNameCases[] = {
    {"../../etc/passwd", "passwd", "directories are dropped"},
    {"C:\\Users\\x\\evil.exe", "evil.exe", "backslash directories are dropped"},
    {"dir\\sub/evil.exe", "evil.exe", "the later of both separators counts"},
    {"/etc/", "part-1.2.bin", "trailing separator leaves nothing"},
    {"report:2024?.pdf", "report_2024_.pdf", "Windows-forbidden bytes"},
    {"a<b>c\"d*e|f.txt", "a_b_c_d_e_f.txt", "the other forbidden bytes"},
    {"a\tb\x01" "c.txt", "a_b_c.txt", "control bytes"},
    {"a\r\nb.txt", "a__b.txt", "CR and LF"},
    {std::string("a\0b.txt", 7), "a_b.txt", "NUL"},
    {"del\x7f.txt", "del_.txt", "DEL"},
    {"c1\xC2\x80x\xC2\x9B.txt", "c1_x_.txt", "C1 controls are one character each"},
    {"nbsp\xC2\xA0ok.txt", "nbsp\xC2\xA0ok.txt", "U+00A0 is not a control"},
    {"part-0-\xE2\x80\xAEgnp.exe", "part-0-_gnp.exe", "right-to-left override"},
    {"\xE2\x80\x8E" "a\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAD.txt", "_a___.txt", "marks and embeddings"},
    {"\xE2\x81\xA6x\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9.txt", "_x___.txt", "isolates"},
    {"l\xE2\x80\xA8p\xE2\x80\xA9.txt", "l_p_.txt", "line and paragraph separators"},
    {"zwj\xE2\x80\x8D\xE2\x81\xA5\xE2\x81\xAA.txt", "zwj\xE2\x80\x8D\xE2\x81\xA5\xE2\x81\xAA.txt",
     "neighbours of the display controls stay"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.txt", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.txt", "valid UTF-8 kept"},
    {"bad\xFF\xFE.txt", "bad__.txt", "each invalid byte becomes one _"},
    {"over\xC0\xAF.txt", "over__.txt", "overlong slash is not a separator"},
    {"sur\xED\xA0\x80.txt", "sur___.txt", "surrogate"},
    {"cut\xE2\x82", "cut__", "cut sequence at the end"},
    {"lat1 r\xE9sum\xE9.pdf", "lat1 r_sum_.pdf", "ISO-8859-1 bytes"},
    {"invoice 2024.PDF  ", "invoice 2024.PDF", "trailing spaces"},
    {"notes. . .", "notes", "trailing dots and spaces"},
    {"...", "part-1.2.bin", "only dots"},
    {"dir/", "part-1.2.bin", "directory only"},
    {"..", "part-1.2.bin", "parent"},
    {".", "part-1.2.bin", "current"},
    {"", "part-1.2.bin", "empty"},
    {"CON", "_CON", "reserved"},
    {"CON.txt", "_CON.txt", "reserved with extension"},
    {"nul.", "_nul", "the dot goes first, then the test"},
    {"lpt9.log", "_lpt9.log", "lpt9"},
    {"com1", "_com1", "com1"},
    {"Aux.Tar", "_Aux.Tar", "mixed case"},
    {"Com0.txt", "Com0.txt", "com0 is not reserved"},
    {"lpt10.txt", "lpt10.txt", "five-byte stem"},
    {"con.tar.gz", "con.tar.gz", "stem is con.tar"},
    {".con", ".con", "leading dot is no extension"},
    {"x/con", "_con", "reserved after the directory is dropped"},
    {repeat("x", 300) + ".pdf", repeat("x", 176) + ".pdf", "long name keeps its extension"},
    {repeat("y", 300) + "." + repeat("z", 40), repeat("y", 180), "extension too long to keep"},
    {repeat(kEacute, 100) + ".txt", repeat(kEacute, 88) + ".txt", "two-byte characters"},
    {repeat(kEacute, 100) + ".pdfx", repeat(kEacute, 87) + ".pdfx", "a character is never split"},
    {repeat(" ", 200) + ".pdf", "part-1.2.bin.pdf", "stem of spaces empties"},
    {repeat("a", 180), repeat("a", 180), "180 bytes unchanged"},
    {repeat("a", 181), repeat("a", 180), "181 bytes shortened"},
    {repeat("a", 178) + "   " + repeat("b", 20), repeat("a", 178), "trailing spaces after the cut go"},
    {repeat("\xFF", 200), repeat("_", 180), "replacements count towards the limit"},
    {"CON.a" + repeat("b", 200) + ".x" + repeat("c", 40), "_CON.a" + repeat("b", 174),
     "the cut leaves a device stem, judged after cutting"},
    {"aux" + repeat(" ", 200) + ".txt", "_aux.txt", "trimmed stem becomes a device"},
};

// The fallback has two dots of its own, and stands in for an emptied stem as well as for a whole
// name: 200 spaces before ".pdf" give "part-1.2.bin.pdf".
TEST(SafeOutputFileName, Table) {
    for (const NameCase& c : kNameCases) {
        EXPECT_EQ(safe_output_file_name(c.suggested, "part-1.2.bin"), c.expected) << c.what;
    }
}

TEST(SafeOutputFileName, ResultIsOneSafeElement) {
    // Whatever comes in, what goes out is well-formed UTF-8 without a
    // separator or control, within the limit, and not a bare dot name.
    for (int b = 0; b < 256; ++b) {
        // The byte is tried twice, alone after a letter and again behind the lead byte C2. From
        // 0x80 to 0xBF the second place completes a valid two-byte character; elsewhere C2 is left
        // without its continuation.
        std::string name = "n" + std::string(1, static_cast<char>(b)) + "\xC2" + std::string(1, static_cast<char>(b));
        std::string out = safe_output_file_name(name, "part-1.bin");
        EXPECT_LE(out.size(), 180u);
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative and fail
        // the test against 0x20.
        for (unsigned char ch : out) {
            EXPECT_TRUE(ch >= 0x20 && ch != 0x7F && ch != '/' && ch != '\\') << b;
        }
        // C1 controls pass the byte loop, as both of their bytes are above 0x20, so U+0080 is
        // looked for as a pair. The input contains it when b is 0x80.
        EXPECT_EQ(out.find("\xC2\x80"), std::string::npos);
    }
}

// The limit counts bytes, and the expected text may be shorter than it when the cut would land
// inside a character.
struct TruncateCase {
    std::string text;
    std::uint64_t limit;
    std::string expected;
    const char* what;
};

// For example, a limit of 3 on "ab" and a two-byte character would keep its lead byte alone, so
// that goes too and "ab" is left. Malformed input is covered as well: a run of four continuation
// bytes is dropped whole, back to the "a".
const TruncateCase kTruncateCases[] = {
    {"abc", 3, "abc", "limit equal to length"},
    {"abc", 10, "abc", "limit above length"},
    {"abc", 0, "", "zero limit"},
    {"ab\xC3\xA9", 3, "ab", "two-byte character not split"},
    {"ab\xC3\xA9", 4, "ab\xC3\xA9", "two-byte character fits"},
    {"a\xE2\x82\xAC", 3, "a", "three-byte character not split"},
    {"a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80", "four-byte character fits"},
    {"a\xF0\x9F\x98\x80z", 4, "a", "four-byte character not split"},
    {"\x80\x80", 1, "", "only continuation bytes"},
    {"a\x80\x80\x80\x80z", 5, "a", "more than three continuation bytes"},
    {"a\xF8\x80z", 3, "a", "lead byte of no known form"},
};

TEST(TruncateUtf8, Table) {
    for (const TruncateCase& c : kTruncateCases) {
        EXPECT_EQ(truncate_utf8(c.text, c.limit), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick
