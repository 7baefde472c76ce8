/*
 * Prepares text for the backends to type or embed: a prompt has its terminal controls removed, and
 * a path or text becomes an AppleScript string body.
 */
#include "integrations/terminal_backends.h"

#include "platform/text.h"

namespace wenlow {

std::string promptTextForTyping(std::string_view text) { return withoutTerminalControls(text); }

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
    // Line feeds are already spaces here, so the escaped result never holds a raw line feed.
    return appleScriptEscapedPath(flat);
}

} // namespace wenlow
