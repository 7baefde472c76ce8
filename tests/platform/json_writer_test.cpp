/*
 * Checks writeJson's exact bytes. The default output is compact, with keys sorted by byte value
 * (so "C" comes before "a"), slashes written as \/, control characters escaped, non-ASCII text
 * left as raw UTF-8, and numbers in their shortest form. Passing options can give pretty output or
 * plain slashes.
 */
#include "platform/json_writer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace wenlow;

// Each case pairs a value with the exact text expected. Object cases are also parsed back, to show
// the output is valid JSON.
TEST(JsonWriter, CompactSortedWithEscapedSlashes) {
    struct Case {
        QJsonValue value;
        const char *expected;
    } cases[] = {
        {QJsonObject{{"b", 1}, {"a", "x/y"}, {"C", true}}, R"({"C":true,"a":"x\/y","b":1})"},
        {QJsonObject{{"z", QJsonObject{{"y", QJsonArray{}}, {"x", QJsonObject{}}}}}, R"({"z":{"x":{},"y":[]}})"},
        {QJsonArray{3, "b", QJsonValue::Null, false}, R"([3,"b",null,false])"},
        {QString("q\"b\\s\n\t\x01"), R"("q\"b\\s\n\t\u0001")"},
        {QString::fromUtf8("caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"),
         "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80\""},
        {0.5, "0.5"},
        {-2.0, "-2"},
        {qint64(9007199254740993), "9007199254740993"},
        {1e21, "1e+21"},
        {QJsonObject{{"path/key", "/"}}, R"({"path\/key":"\/"})"},
        // Escapes at both ends of a run and back to back.
        {QString("/\x1f\x7f\"\"x/\r"), "\"\\/\\u001f\x7f\\\"\\\"x\\/\\r\""},
    };
    for (const auto &c : cases) {
        const QByteArray out = writeJson(c.value);
        EXPECT_EQ(out.toStdString(), c.expected);
        // What we write is JSON that reads back to the same value.
        if (c.value.isObject()) {
            EXPECT_EQ(QJsonDocument::fromJson(out).object(), c.value.toObject());
        }
    }
}

TEST(JsonWriter, OptionsForOtherToolsFiles) {
    const QJsonObject o{{"statusLine", QJsonObject{{"command", "~/x.sh"}}}, {"a", QJsonArray{1}}};
    EXPECT_EQ(writeJson(o, {.pretty = false, .escapeSlash = false}).toStdString(),
              R"({"a":[1],"statusLine":{"command":"~/x.sh"}})");
    // Pretty output indents by two spaces, puts " : " between key and value, and ends without a
    // newline.
    EXPECT_EQ(writeJson(o, {.pretty = true, .escapeSlash = true}).toStdString(),
              "{\n  \"a\" : [\n    1\n  ],\n  \"statusLine\" : {\n    \"command\" : \"~\\/x.sh\"\n  }\n}");
    // An empty object stays "{}" even when pretty, with no line break inside.
    EXPECT_EQ(writeJson(QJsonObject{}, {.pretty = true}).toStdString(), "{}");
}
