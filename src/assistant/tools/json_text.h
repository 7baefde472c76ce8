#pragma once
// A strict reading of JSON text as RFC 8259 spells it (Qt's parser lets through raw control
// characters in strings, unknown escapes, "1." and ".5", and refuses numbers past a double's range,
// which are valid JSON all the same). One pass, no allocation per value. A surrogate escape stands
// only in a pair: alone it is no text (RFC 8259 section 8.2), so it is refused.

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

namespace wenlow::tools {

enum class JsonVerdict {
    Valid,      // one complete JSON value, nothing but white space after it
    Invalid,    // not JSON: `offset` is the first byte that cannot belong
    Incomplete, // valid as far as it goes, but the text ends inside a value
    TooDeep,    // JSON, but arrays and objects nested deeper than allowed, first at `offset`
};

// A number whose value a double cannot hold.
struct OutOfRangeNumber {
    qsizetype offset = 0;
    qsizetype length = 0;
    bool tooLarge = false; // else too close to zero
    bool negative = false;
};

struct JsonScan {
    JsonVerdict verdict = JsonVerdict::Invalid;
    qsizetype offset = 0;
    std::vector<OutOfRangeNumber> outOfRange;
};

JsonScan scanJsonText(QByteArrayView text, int maxDepth);

// `text` with each of `numbers` written as the nearest value a double holds: the largest double
// (with its sign) past the top, 0 below the bottom.
QByteArray withNumbersInRange(QByteArrayView text, const std::vector<OutOfRangeNumber> &numbers);

} // namespace wenlow::tools
