/*
 * Checks that a byte text is exactly one JSON value under RFC 8259 and, for numbers a double
 * cannot hold, rewrites them to the nearest value a double can hold. scanJsonText is a single-pass
 * state machine: it keeps a stack of the open brackets and a `want` state naming the next allowed
 * token, and it hands strings and numbers to scanString and scanNumber, each of which returns a
 * Step. Out-of-range numbers are spotted with std::from_chars and recorded in text order, so
 * withNumbersInRange can then splice replacements in by offset.
 */
#include "assistant/tools/json_text.h"

#include <charconv>
#include <system_error>

namespace wenlow::tools {
namespace {

// Only the four JSON white-space bytes count, so a form feed or vertical tab falls through to the
// value checks and is refused.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The end of one scanned token, or where and why the scan stopped.
struct Step {
    JsonVerdict verdict = JsonVerdict::Valid;
    qsizetype end = 0; // just past the token when Valid, else the offending offset
};

// The escape "\uXXXX" at s[j] == '\\': its four hex digits.
Step scanUnitEscape(QByteArrayView s, qsizetype j) {
    // The four digits sit at j+2..j+5. Running out of text gives Incomplete at the end, because
    // more bytes could still complete the escape.
    for (qsizetype k = j + 2; k < j + 6; ++k) {
        if (k >= s.size()) return {JsonVerdict::Incomplete, s.size()};
        if (!isHex(s[k])) return {JsonVerdict::Invalid, k};
    }
    return {JsonVerdict::Valid, j + 6};
}

// The UTF-16 unit of the escape at s[j] (its digits already checked).
char16_t hexUnit(QByteArrayView s, qsizetype j) {
    char16_t v = 0;
    for (qsizetype k = j + 2; k < j + 6; ++k) {
        const char c = s[k];
        // `c | 0x20` lowercases a hex letter, so 'B' (0x42) becomes 'b' and gives 'b' - 'a' + 10 =
        // 11. This relies on scanUnitEscape having passed every digit.
        v = char16_t(v * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10));
    }
    return v;
}

// The string that starts at s[i] == '"': escapes as the grammar lists them, no raw control
// character, and well-formed UTF-8 (no overlong forms, no encoded surrogates, nothing past U+10FFFF).
Step scanString(QByteArrayView s, qsizetype i) {
    const qsizetype n = s.size();
    qsizetype j = i + 1;
    while (true) {
        if (j >= n) return {JsonVerdict::Incomplete, n};
        const auto b = static_cast<unsigned char>(s[j]);
        if (b == '"') return {JsonVerdict::Valid, j + 1};
        if (b == '\\') {
            if (j + 1 >= n) return {JsonVerdict::Incomplete, n};
            const char e = s[j + 1];
            if (e == 'u') {
                const Step unit = scanUnitEscape(s, j);
                if (unit.verdict != JsonVerdict::Valid) return unit;
                const char16_t code = hexUnit(s, j);
                if (code >= 0xDC00 && code <= 0xDFFF) return {JsonVerdict::Invalid, j}; // a low half alone
                if (code >= 0xD800 && code <= 0xDBFF) {
                    // A high half stands only before a low one: alone it is no character, and no
                    // decoder can write it back as text.
                    if (j + 6 >= n) return {JsonVerdict::Incomplete, n};
                    if (s[j + 6] != '\\') return {JsonVerdict::Invalid, j};
                    if (j + 7 >= n) return {JsonVerdict::Incomplete, n};
                    if (s[j + 7] != 'u') return {JsonVerdict::Invalid, j};
                    const Step low = scanUnitEscape(s, j + 6);
                    if (low.verdict != JsonVerdict::Valid) return low;
                    const char16_t next = hexUnit(s, j + 6);
                    if (next < 0xDC00 || next > 0xDFFF) return {JsonVerdict::Invalid, j};
                    // Twelve bytes skip both six-byte escapes of the pair.
                    j += 12;
                    continue;
                }
                j += 6;
                continue;
            }
            // Any other byte after a backslash, such as "\x" or "\'", is refused at the escape
            // letter.
            if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                return {JsonVerdict::Invalid, j + 1};
            j += 2;
            continue;
        }
        // A raw byte below 0x20 inside a string, such as a tab or a line feed, is Invalid even
        // though it is a single byte.
        if (b < 0x20) return {JsonVerdict::Invalid, j};
        if (b < 0x80) {
            ++j;
            continue;
        }
        // The lead byte gives the length and the range of the first continuation byte.
        int more = 0;
        unsigned char low = 0x80, high = 0xBF;
        // E0 narrows the second byte to A0..BF to bar overlong three-byte forms, ED caps it at 9F
        // to bar the surrogates, F0 starts at 90 to bar overlong four-byte forms and F4 caps at 8F
        // to stay at or below U+10FFFF. C0, C1, F5..FF and stray continuation bytes reach the
        // final else.
        if (b >= 0xC2 && b <= 0xDF)
            more = 1;
        else if (b == 0xE0)
            more = 2, low = 0xA0;
        else if (b == 0xED)
            more = 2, high = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF)
            more = 2;
        else if (b == 0xF0)
            more = 3, low = 0x90;
        else if (b == 0xF4)
            more = 3, high = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3)
            more = 3;
        else
            return {JsonVerdict::Invalid, j};
        for (int k = 1; k <= more; ++k) {
            if (j + k >= n) return {JsonVerdict::Incomplete, n};
            const auto c = static_cast<unsigned char>(s[j + k]);
            // Only the first continuation byte uses the narrowed range; later ones take the whole
            // 80..BF.
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {JsonVerdict::Invalid, j + k};
        }
        j += more + 1;
    }
}

Step digits(QByteArrayView s, qsizetype j) {
    // At least one digit is required. A text ending right after "1." or "1e" is Incomplete, while
    // "1.e5" is Invalid at the 'e'.
    if (j >= s.size()) return {JsonVerdict::Incomplete, s.size()};
    if (!isDigit(s[j])) return {JsonVerdict::Invalid, j};
    while (j < s.size() && isDigit(s[j]))
        ++j;
    return {JsonVerdict::Valid, j};
}

// The number that starts at s[i]: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
Step scanNumber(QByteArrayView s, qsizetype i) {
    const qsizetype n = s.size();
    qsizetype j = i;
    // Callers pass s[i] as '-' or a digit. After a leading '0' no more digits are taken, so "01"
    // scans as 0 and the '1' is then refused by scanJsonText as an unexpected byte.
    if (s[j] == '-') ++j;
    if (j >= n) return {JsonVerdict::Incomplete, n};
    if (s[j] == '0') {
        ++j;
    } else {
        const Step d = digits(s, j);
        if (d.verdict != JsonVerdict::Valid) return d;
        j = d.end;
    }
    if (j < n && s[j] == '.') {
        const Step d = digits(s, j + 1);
        if (d.verdict != JsonVerdict::Valid) return d;
        j = d.end;
    }
    if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        const Step d = digits(s, j);
        if (d.verdict != JsonVerdict::Valid) return d;
        j = d.end;
    }
    return {JsonVerdict::Valid, j};
}

// Whether a number that a double cannot hold is past the top (else below the bottom): the power of
// ten of its first significant digit is at least 0.
bool isAboveOne(QByteArrayView number) {
    // Takes a number scanNumber accepted. "123e-2" has 3 integer digits, so power is 2, and 2 - 2
    // = 0 gives true (too large). "0.00012e3" finds its first nonzero digit after 3 zeros, so
    // power is -4, and -4 + 3 = -1 gives false (too small).
    qsizetype i = number.startsWith('-') ? 1 : 0;
    long long power = 0;
    bool found = false;
    qsizetype intDigits = 0;
    while (i < number.size() && isDigit(number[i])) {
        if (found || number[i] != '0') {
            found = true;
            ++intDigits;
        }
        ++i;
    }
    if (found) power = intDigits - 1;
    if (i < number.size() && number[i] == '.') {
        ++i;
        qsizetype zeros = 0;
        while (i < number.size() && isDigit(number[i])) {
            if (!found && number[i] != '0') {
                found = true;
                power = -zeros - 1;
            }
            if (!found) ++zeros;
            ++i;
        }
    }
    if (!found) return false; // zero is always in range
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        const bool negative = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
        long long exponent = 0;
        for (; i < number.size(); ++i)
            if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (number[i] - '0');
        power += negative ? -exponent : exponent;
    }
    return power >= 0;
}

} // namespace

// A finished top-level value sets want to Nothing, so any later byte other than white space is
// Invalid.
JsonScan scanJsonText(QByteArrayView s, int maxDepth) {
    JsonScan r;
    const qsizetype n = s.size();
    std::vector<char> open; // the '{' and '[' not yet closed
    enum class Want { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose, Nothing } want = Want::Value;
    const auto afterValue = [&] { return open.empty() ? Want::Nothing : Want::CommaOrClose; };
    const auto stop = [&](JsonVerdict verdict, qsizetype at) {
        r.verdict = verdict;
        r.offset = at;
        return r;
    };
    qsizetype i = 0;
    qsizetype tooDeepAt = -1; // the first '{' or '[' past maxDepth
    while (true) {
        while (i < n && isWs(s[i]))
            ++i;
        if (i >= n) {
            // An empty or all-white-space text still wants a value, so it is Incomplete rather
            // than Valid.
            if (want != Want::Nothing) return stop(JsonVerdict::Incomplete, n);
            return tooDeepAt >= 0 ? stop(JsonVerdict::TooDeep, tooDeepAt) : stop(JsonVerdict::Valid, n);
        }
        const char c = s[i];
        switch (want) {
        case Want::Nothing: return stop(JsonVerdict::Invalid, i);
        case Want::Colon:
            if (c != ':') return stop(JsonVerdict::Invalid, i);
            ++i;
            want = Want::Value;
            continue;
        case Want::CommaOrClose:
            if (c == ',') {
                ++i;
                // After a comma only a key or a value is accepted, never a close, so "[1,]" and
                // {"a":1,} are refused at the bracket.
                want = open.back() == '{' ? Want::Key : Want::Value;
                continue;
            }
            if (c != (open.back() == '{' ? '}' : ']')) return stop(JsonVerdict::Invalid, i);
            ++i;
            open.pop_back();
            want = afterValue();
            continue;
        // KeyOrClose and ValueOrClose hold only right after the opening bracket, which is what
        // admits "{}" and "[]".
        case Want::KeyOrClose:
            if (c == '}') {
                ++i;
                open.pop_back();
                want = afterValue();
                continue;
            }
            [[fallthrough]];
        case Want::Key: {
            if (c != '"') return stop(JsonVerdict::Invalid, i);
            const Step step = scanString(s, i);
            if (step.verdict != JsonVerdict::Valid) return stop(step.verdict, step.end);
            i = step.end;
            want = Want::Colon;
            continue;
        }
        case Want::ValueOrClose:
            if (c == ']') {
                ++i;
                open.pop_back();
                want = afterValue();
                continue;
            }
            [[fallthrough]];
        case Want::Value: break;
        }
        // A value.
        if (c == '{' || c == '[') {
            // Too deep is judged once the text is known to be JSON: text that is not is a parse
            // error however it nests. The stack costs a byte a level, and the line is bounded.
            if (qsizetype(open.size()) >= maxDepth && tooDeepAt < 0) tooDeepAt = i;
            open.push_back(c);
            ++i;
            want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
            continue;
        }
        Step step;
        if (c == '"') {
            step = scanString(s, i);
        } else if (c == '-' || isDigit(c)) {
            step = scanNumber(s, i);
            if (step.verdict == JsonVerdict::Valid) {
                double value = 0;
                // The parsed value is thrown away; the call only tests the range, and
                // result_out_of_range covers both overflow and underflow.
                const auto [end, ec] = std::from_chars(s.data() + i, s.data() + step.end, value);
                if (ec == std::errc::result_out_of_range) {
                    const QByteArrayView number = s.sliced(i, step.end - i);
                    r.outOfRange.push_back({i, number.size(), isAboveOne(number), c == '-'});
                }
            }
        } else {
            step = {JsonVerdict::Invalid, i};
            // Only one literal shares the first byte, so `step` is set at most once. `here` is cut
            // to the bytes left: "tr" at the end is Incomplete, and "trye" is Invalid at i+2, the
            // first byte that differs.
            for (const QByteArrayView word :
                 {QByteArrayView("true"), QByteArrayView("false"), QByteArrayView("null")}) {
                if (word.front() != c) continue;
                const QByteArrayView here = s.sliced(i, std::min(word.size(), n - i));
                if (here == word)
                    step = {JsonVerdict::Valid, i + word.size()};
                else if (word.startsWith(here))
                    step = {JsonVerdict::Incomplete, n};
                else {
                    qsizetype k = 0;
                    // This cannot run past `here`: it is neither equal to the word nor a prefix of
                    // it, so some byte within it differs.
                    while (here[k] == word[k])
                        ++k;
                    step = {JsonVerdict::Invalid, i + k};
                }
            }
        }
        if (step.verdict != JsonVerdict::Valid) return stop(step.verdict, step.end);
        i = step.end;
        want = afterValue();
    }
}

// `numbers` must be in ascending, non-overlapping order, as scanJsonText records them. For
// example, "[1e400,-1e-400]" becomes "[1.7976931348623157e308,0]", and a negative underflow is
// written as plain 0, without its sign.
QByteArray withNumbersInRange(QByteArrayView text, const std::vector<OutOfRangeNumber> &numbers) {
    QByteArray out;
    out.reserve(text.size());
    qsizetype from = 0;
    for (const OutOfRangeNumber &number : numbers) {
        out += text.sliced(from, number.offset - from);
        if (number.tooLarge)
            out += number.negative ? "-1.7976931348623157e308" : "1.7976931348623157e308";
        else
            out += '0';
        from = number.offset + number.length;
    }
    // The text after the last replaced number, or all of it when `numbers` is empty, is copied
    // unchanged.
    out += text.sliced(from);
    return out;
}

} // namespace wenlow::tools
