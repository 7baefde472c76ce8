#pragma once
// Claude Code records a text it took as a paste (the one it showed as "[Pasted text #1 …]") wrapped
// in `<pasted_content id="…">` … `</pasted_content id="…">`, on lines of their own. The user's
// words are what is inside.

#include <string>
#include <string_view>

namespace wenlow {

// `text` with each paste wrapper replaced by what it holds; unchanged when it holds none, or a
// wrapper without its closing tag.
std::string withoutPasteWrappers(std::string_view text);

} // namespace wenlow
