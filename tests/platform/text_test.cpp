/*
 * Tests the text helpers: graphemeCount, truncateWithEllipsis on both std::string and QString,
 * firstGraphemes, newUuidText and isValidUtf8. Counts and cuts are in user-perceived characters,
 * grapheme clusters, not bytes or UTF-16 units, so one visible character made of several code
 * points counts as one and is never split. The cases are UTF-8 byte strings converted with
 * QString::fromUtf8 where a QString is needed.
 */
#include "platform/text.h"
#include "platform/uuid.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <set>

using namespace wenlow;

// Each visible unit counts once however many code points form it: the flag, family and skin-tone
// cases each hold several code points, and a CR LF pair also counts as one.
TEST(Text, GraphemesAreWhatAPersonSees) {
    struct Case {
        const char *text;
        qsizetype count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                        // e + combining acute
        {"\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7", 1}, // flag: two regional indicators
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1}, // ZWJ family
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                                         // thumbs up + skin tone
        {"\r\n", 1},
        {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1}, // Hangul jamo syllable
        {"a\xF0\x9F\x98\x80"
         "b",
         3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(graphemeCount(QString::fromUtf8(c.text)), c.count) << c.text;
}

// The ellipsis is added only when text is cut and is not counted in max: "hello!" with max 5 keeps
// five characters and adds one, while "hello" with max 5 is returned as it is. With max 0 a
// non-empty text becomes the ellipsis alone and an empty text stays empty.
TEST(Text, TruncationCutsWholeCharactersAndAddsAnEllipsis) {
    struct Case {
        const char *text;
        qsizetype max;
        const char *expected;
    } cases[] = {
        {"hello", 5, "hello"},
        {"hello", 10, "hello"},
        {"hello!", 5, "hello\xE2\x80\xA6"},
        {"", 0, ""},
        {"ab", 0, "\xE2\x80\xA6"},
        {"e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81",
         2,
         "e\xCC\x81"
         "e\xCC\x81\xE2\x80\xA6"},
        {"\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7", 1,
         "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7\xE2\x80\xA6"},
        {"a\xF0\x9F\x98\x80"
         "bc",
         2, "a\xF0\x9F\x98\x80\xE2\x80\xA6"},
    };
    for (const auto &c : cases) {
        // Both overloads must give the same result for each case, the std::string one working on
        // UTF-8 bytes directly.
        EXPECT_EQ(truncateWithEllipsis(std::string(c.text), c.max), c.expected) << c.text << " " << c.max;
        EXPECT_EQ(truncateWithEllipsis(QString::fromUtf8(c.text), c.max), QString::fromUtf8(c.expected));
    }
    // The combining accent stays with its base letter, so taking one grapheme returns two code
    // points.
    EXPECT_EQ(firstGraphemes(QString::fromUtf8("e\xCC\x81x"), 1), QString::fromUtf8("e\xCC\x81"));
    // A count beyond the length returns the whole text, and a negative count returns an empty
    // text.
    EXPECT_EQ(firstGraphemes("abc", 9), "abc");
    EXPECT_EQ(firstGraphemes("abc", -1), "");
}

TEST(Text, UuidsAreCanonicalUpperCaseAndFresh) {
    // Eight, four, four, four and twelve upper-case hex digits; the third group must begin with 4
    // and the fourth with 8, 9, A or B.
    const QRegularExpression form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = newUuidText();
        EXPECT_TRUE(form.match(QString::fromStdString(id)).hasMatch()) << id;
        seen.insert(id);
    }
    // All 100 ids must differ.
    EXPECT_EQ(seen.size(), 100u);
}

// The cases reject truncated sequences, overlong forms, encoded surrogates, code points beyond
// U+10FFFF, bytes that never occur in UTF-8, lone continuation bytes and a lead byte followed by
// ASCII. An embedded NUL is valid, built with an explicit length of 3 so the string keeps it.
TEST(Text, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},
        {std::string("a\0b", 3), true},
        {"\xC3", false}, // cut at the end
        {"\xE2\x80", false},
        {"\xC0\xAF", false}, // overlong "/"
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xFF", false},
        {"\x80", false}, // lone continuation
        {"\xC3\x28", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}
