// The strict JSON reading the protocol engine judges lines by: RFC 8259's grammar and UTF-8, where
// Qt's parser is laxer or stricter.
#include "assistant/tools/json_text.h"

#include <gtest/gtest.h>

namespace wenlow::tools {
namespace {

TEST(JsonText, VerdictsFollowTheGrammar) {
    struct Case {
        QByteArray text;
        JsonVerdict verdict;
        qsizetype offset = -1; // checked when not -1
    } cases[] = {
        {"{\"a\":[1,-0,0.5e-3,1E+2,true,false,null,\"\\u00e9\\n\\/\"],\"b\":{}}", JsonVerdict::Valid},
        {" \t\r\n42 ", JsonVerdict::Valid},
        {"\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"", JsonVerdict::Valid},
        // Surrogate escapes stand in pairs; one alone is no character and no text (RFC 8259 section 8.2).
        {"\"\\ud83d\\ude00\"", JsonVerdict::Valid},
        {"\"\\ud800\"", JsonVerdict::Invalid, 1},
        {"\"a\\udc00\"", JsonVerdict::Invalid, 2},
        {"\"\\ud800\\u0041\"", JsonVerdict::Invalid, 1},
        {"\"\\ud800\\n\"", JsonVerdict::Invalid, 1},
        {"\"\\ud800", JsonVerdict::Incomplete},
        // Numbers Qt reads loosely, or not at all.
        {"01", JsonVerdict::Invalid, 1},
        {"[1.]", JsonVerdict::Invalid, 3},
        {"[.5]", JsonVerdict::Invalid, 1},
        {"[+1]", JsonVerdict::Invalid, 1},
        {"[1e]", JsonVerdict::Invalid, 3},
        {"[-]", JsonVerdict::Invalid, 2},
        {"[NaN]", JsonVerdict::Invalid, 1},
        // Structure.
        {"[1,]", JsonVerdict::Invalid, 3},
        {"{\"a\":1,}", JsonVerdict::Invalid, 7},
        {"{a:1}", JsonVerdict::Invalid, 1},
        {"[1] [2]", JsonVerdict::Invalid, 4},
        {"[tru]", JsonVerdict::Invalid, 4},
        {"'a'", JsonVerdict::Invalid, 0},
        // Strings: raw control characters, unknown escapes, malformed UTF-8.
        {"\"a\tb\"", JsonVerdict::Invalid, 2},
        {"\"\\q\"", JsonVerdict::Invalid, 2},
        {"\"\\u12G4\"", JsonVerdict::Invalid, 5},
        {"\"\x80\"", JsonVerdict::Invalid, 1},
        {"\"\xc0\xaf\"", JsonVerdict::Invalid, 1},         // overlong
        {"\"\xe0\x80\xaf\"", JsonVerdict::Invalid, 2},     // overlong
        {"\"\xed\xa0\x80\"", JsonVerdict::Invalid, 2},     // an encoded surrogate
        {"\"\xf4\x90\x80\x80\"", JsonVerdict::Invalid, 2}, // past U+10FFFF
        {"\"\xf5\x80\x80\x80\"", JsonVerdict::Invalid, 1},
        {"\"\xc3x\"", JsonVerdict::Invalid, 2},
        // Cut short.
        {"", JsonVerdict::Incomplete},
        {"{\"a\":", JsonVerdict::Incomplete},
        {"[1,", JsonVerdict::Incomplete},
        {"\"abc", JsonVerdict::Incomplete},
        {"\"\\u12", JsonVerdict::Incomplete},
        {"\"\xc3", JsonVerdict::Incomplete},
        {"[tr", JsonVerdict::Incomplete},
        {"[-", JsonVerdict::Incomplete},
        // Depth.
        {QByteArray(4, '[') + QByteArray(4, ']'), JsonVerdict::Valid},
        {QByteArray(5, '[') + QByteArray(5, ']'), JsonVerdict::TooDeep, 4},
        {"{\"a\":{\"b\":{\"c\":{\"d\":{}}}}}", JsonVerdict::TooDeep, 20},
        // Too deep is said of JSON only: deep text that is no JSON is a parse error.
        {QByteArray(5, '[') + "x" + QByteArray(5, ']'), JsonVerdict::Invalid, 5},
        {QByteArray(6, '['), JsonVerdict::Incomplete},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const JsonScan scan = scanJsonText(c.text, 4);
        EXPECT_EQ(int(scan.verdict), int(c.verdict));
        if (c.offset >= 0) {
            EXPECT_EQ(scan.offset, c.offset);
        }
    }
}

// Valid numbers a double cannot hold are found, and stand at the nearest value it can.
TEST(JsonText, NumbersPastADoublesRangeAreFoundAndBroughtIn) {
    const QByteArray digits400(400, '9');
    const QByteArray tiny = "0." + QByteArray(400, '0') + "1";
    const QByteArray text = "[1e309,-1e309,1e-400," + digits400 + "," + tiny + ",4.9e-324,1.7976931348623157e308," +
                            "-0.0e99999,\"1e999\"]";
    const JsonScan scan = scanJsonText(text, 8);
    ASSERT_EQ(int(scan.verdict), int(JsonVerdict::Valid));
    ASSERT_EQ(scan.outOfRange.size(), 5u);
    EXPECT_TRUE(scan.outOfRange[0].tooLarge);
    EXPECT_FALSE(scan.outOfRange[0].negative);
    EXPECT_TRUE(scan.outOfRange[1].tooLarge);
    EXPECT_TRUE(scan.outOfRange[1].negative);
    EXPECT_FALSE(scan.outOfRange[2].tooLarge);
    EXPECT_TRUE(scan.outOfRange[3].tooLarge);
    EXPECT_EQ(scan.outOfRange[3].length, 400);
    EXPECT_FALSE(scan.outOfRange[4].tooLarge);
    EXPECT_EQ(withNumbersInRange(text, scan.outOfRange),
              "[1.7976931348623157e308,-1.7976931348623157e308,0,1.7976931348623157e308,0,4.9e-324,"
              "1.7976931348623157e308,-0.0e99999,\"1e999\"]");
}

} // namespace
} // namespace wenlow::tools
