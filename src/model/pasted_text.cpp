/*
 * Strips Claude Code's paste wrappers in one left-to-right scan: for each wrapper, the text before
 * it and the text inside it are appended, and the scan resumes after its closing tag. The first
 * malformed or unclosed wrapper ends the scan, and everything from there on is copied verbatim.
 */
#include "model/pasted_text.h"

namespace wenlow {

std::string withoutPasteWrappers(std::string_view text) {
    static constexpr std::string_view kOpen = "<pasted_content id=\"";
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t open = text.find(kOpen, at);
        if (open == std::string_view::npos) break;
        const size_t idEnd = text.find("\">", open + kOpen.size());
        if (idEnd == std::string_view::npos) break;
        const std::string_view id = text.substr(open + kOpen.size(), idEnd - open - kOpen.size());
        // An id holding a quote, angle bracket or newline is not a real tag, so the scan stops and
        // the rest is kept as written.
        if (id.find_first_of("\"<>\n") != std::string_view::npos) break;
        const std::string close = "</pasted_content id=\"" + std::string(id) + "\">";
        size_t innerStart = idEnd + 2;
        const size_t closeAt = text.find(close, innerStart);
        if (closeAt == std::string_view::npos) break;
        // The tags stand on lines of their own: the line breaks that set them apart are theirs.
        size_t innerEnd = closeAt;
        // With `<pasted_content id="1">` then "\nhi\n" then the closing tag, both steps drop one
        // line break each, leaving "hi". The bounds checks stop an empty or single-break body from
        // crossing itself.
        if (innerStart < innerEnd && text[innerStart] == '\n') ++innerStart;
        if (innerEnd > innerStart && text[innerEnd - 1] == '\n') --innerEnd;
        out.append(text.substr(at, open - at));
        out.append(text.substr(innerStart, innerEnd - innerStart));
        // Text after the closing tag, including its line break, is kept as the next wrapper's
        // leading text.
        at = closeAt + close.size();
    }
    out.append(text.substr(at));
    return out;
}

} // namespace wenlow
