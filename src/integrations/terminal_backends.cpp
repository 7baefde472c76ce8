#include "integrations/terminal_backends.h"

namespace wenlow {
namespace {

// Skips the escape sequence that starts at text[i] (an ESC) and answers the index after it.
size_t skipEscapeSequence(std::string_view text, size_t i) {
    const size_t n = text.size();
    if (i + 1 >= n) return n;
    const unsigned char kind = static_cast<unsigned char>(text[i + 1]);
    if (kind == '[') {
        // CSI: parameter and intermediate bytes, then one final byte in 0x40-0x7E.
        size_t j = i + 2;
        while (j < n) {
            const unsigned char c = static_cast<unsigned char>(text[j]);
            if (c >= 0x40 && c <= 0x7E) return j + 1;
            if (c < 0x20 || c > 0x3F) return j; // malformed: stop before the stray byte
            ++j;
        }
        return n;
    }
    if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
        // OSC, DCS, APC, PM, SOS: a string ended by BEL or ESC backslash.
        for (size_t j = i + 2; j < n; ++j) {
            if (text[j] == '\a') return j + 1;
            if (text[j] == '\x1b') return (j + 1 < n && text[j + 1] == '\\') ? j + 2 : j;
        }
        return n;
    }
    // Two-byte sequences (ESC O, ESC 7, Alt+key ...); the byte after ESC goes with it unless it is
    // itself a control or the start of a multi-byte character.
    if (kind >= 0x20 && kind < 0x7F) {
        if ((kind == 'O' || (kind >= 0x20 && kind <= 0x2F)) && i + 2 < n) {
            const unsigned char next = static_cast<unsigned char>(text[i + 2]);
            if (next >= 0x20 && next < 0x7F) return i + 3; // SS3 key (ESC O A) or charset (ESC ( B)
        }
        return i + 2;
    }
    return i + 1;
}

} // namespace

std::string promptTextForTyping(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out.push_back(' ');
            i += (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == '\t') {
            out.push_back(' ');
            ++i;
        } else if (c == 0x1b) {
            i = skipEscapeSequence(text, i);
        } else if (c < 0x20 || c == 0x7F) {
            ++i;
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            i += 2; // a C1 control in UTF-8 (U+0080-U+009F)
        } else {
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

std::string appleScriptEscapedPath(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 8);
    for (char c : path) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out.push_back(c);
    }
    return out;
}

std::string appleScriptEscapedText(std::string_view text) {
    std::string flat(text);
    for (char &c : flat)
        if (c == '\n') c = ' ';
    return appleScriptEscapedPath(flat);
}

} // namespace wenlow
