#include "integrations/agent_screen.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

namespace wenlow {
namespace {

// One line of a captured pane: its characters, and the same without the placeholder an agent
// draws dim in an empty input line (Claude Code draws its cursor over the placeholder's first
// character, in reverse video, so that one goes with it).
struct PaneLine {
    std::string plain;
    std::string shown;
    // `shown` without Claude Code's drawn cursor when it stands over nothing (a reverse-video space
    // at the end): what is left there was typed, white space too.
    std::string typed;
};

struct DrawnChar {
    std::string bytes;
    bool dim = false;
    bool reverse = false;
};

// Reads the SGR parameters of one "ESC [ ... m" into the current attributes.
void applySgr(std::string_view params, DrawnChar &attributes) {
    std::vector<int> values;
    size_t at = 0;
    while (at <= params.size()) {
        const size_t end = std::min(params.find_first_of(";:", at), params.size());
        values.push_back(std::atoi(std::string(params.substr(at, end - at)).c_str()));
        at = end + 1;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const int v = values[i];
        if (v == 0) attributes.dim = attributes.reverse = false;
        else if (v == 2) attributes.dim = true;
        else if (v == 22) attributes.dim = false;
        else if (v == 7) attributes.reverse = true;
        else if (v == 27) attributes.reverse = false;
        else if ((v == 38 || v == 48 || v == 58) && i + 1 < values.size())
            i += values[i + 1] == 5 ? 2 : values[i + 1] == 2 ? 4 : 1; // a colour's own numbers
    }
}

PaneLine shownLine(const std::vector<DrawnChar> &chars) {
    PaneLine line;
    for (size_t i = 0; i < chars.size(); ++i) {
        line.plain += chars[i].bytes;
        const bool placeholder = chars[i].dim || (chars[i].reverse && i + 1 < chars.size() && chars[i + 1].dim);
        if (placeholder) continue;
        line.shown += chars[i].bytes;
        const bool cursorOverNothing = chars[i].reverse && chars[i].bytes == " " && i + 1 == chars.size();
        if (!cursorOverNothing) line.typed += chars[i].bytes;
    }
    return line;
}

std::vector<PaneLine> paneLines(std::string_view screen) {
    std::vector<PaneLine> lines;
    std::vector<DrawnChar> current;
    DrawnChar attributes;
    for (size_t i = 0; i < screen.size();) {
        const unsigned char c = static_cast<unsigned char>(screen[i]);
        if (c == '\n') {
            lines.push_back(shownLine(current));
            current.clear();
            ++i;
        } else if (c == 0x1b && i + 1 < screen.size() && screen[i + 1] == '[') {
            size_t j = i + 2;
            while (j < screen.size() && !(screen[j] >= 0x40 && screen[j] <= 0x7e)) ++j;
            if (j < screen.size() && screen[j] == 'm') applySgr(screen.substr(i + 2, j - i - 2), attributes);
            i = j + 1;
        } else if (c == 0x1b) {
            i += 2;
        } else if ((c & 0xc0) == 0x80 && !current.empty()) {
            current.back().bytes.push_back(static_cast<char>(c)); // the rest of a multi-byte character
            ++i;
        } else {
            DrawnChar drawn = attributes;
            drawn.bytes.assign(1, static_cast<char>(c));
            current.push_back(std::move(drawn));
            ++i;
        }
    }
    lines.push_back(shownLine(current));
    return lines;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A rule across the pane, as Claude Code draws above and below its input line.
bool isRule(std::string_view line) {
    static constexpr std::string_view kRule = "\u2500";
    size_t n = 0;
    while (startsWith(line, kRule)) {
        line.remove_prefix(kRule.size());
        ++n;
    }
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    return n >= 10 && line.empty();
}

std::string trimmedSpaces(std::string text) {
    auto isSpace = [](std::string_view t, bool front) -> size_t {
        for (std::string_view space : {std::string_view(" "), std::string_view("\u00a0"), std::string_view("\t")}) {
            if (front ? startsWith(t, space) : (t.size() >= space.size() && t.substr(t.size() - space.size()) == space))
                return space.size();
        }
        return 0;
    };
    std::string_view t = text;
    while (const size_t n = isSpace(t, true)) t.remove_prefix(n);
    while (const size_t n = isSpace(t, false)) t.remove_suffix(n);
    return std::string(t);
}


// The input line's mark, where a line opens one: its length with the space after it.
struct InputMark {
    size_t length = 0;
    bool boxed = false; // Claude Code's, between two rules
    InputMode mode = InputMode::prompt;
};

std::optional<InputMark> inputMark(std::string_view line, bool underRule, bool codexShellMode) {
    static constexpr std::string_view kSpaces[] = {" ", "\u00a0"};
    auto markThenSpace = [&](std::string_view mark) -> size_t {
        if (!startsWith(line, mark)) return 0;
        const std::string_view rest = line.substr(mark.size());
        if (rest.empty()) return mark.size();
        for (std::string_view space : kSpaces)
            if (startsWith(rest, space)) return mark.size() + space.size();
        return 0;
    };
    if (const size_t n = markThenSpace("\u203a")) return InputMark{n, false, InputMode::prompt}; // Codex
    if (underRule) {
        if (const size_t n = markThenSpace("\u276f")) return InputMark{n, true, InputMode::prompt};
        if (const size_t n = markThenSpace("!")) return InputMark{n, true, InputMode::shell}; // Claude Code's shell mode
        return std::nullopt;
    }
    if (codexShellMode)
        if (const size_t n = markThenSpace("!")) return InputMark{n, false, InputMode::shell};
    return std::nullopt;
}

// Codex names its shell mode at the right of its foot line ("Shell mode", or "Shell mode · ⚠ 1
// warning · f2 to view").
bool showsCodexShellMode(const std::vector<PaneLine> &lines) {
    static constexpr std::string_view kName = "Shell mode";
    for (const PaneLine &line : lines) {
        const std::string_view plain = line.plain;
        const size_t at = plain.find_first_not_of(' ');
        if (at == std::string_view::npos || at < 4 || plain.substr(at, kName.size()) != kName) continue;
        const std::string_view rest = plain.substr(at + kName.size());
        if (rest.find_first_not_of(' ') == std::string_view::npos || startsWith(rest, " \u00b7 ")) return true;
    }
    return false;
}
} // namespace

namespace {
// The input line among `lines`, and the row after its last line.
std::optional<std::pair<AgentInputLine, size_t>> inputLineIn(const std::vector<PaneLine> &lines) {
    const bool codexShellMode = showsCodexShellMode(lines);
    std::optional<size_t> at;
    InputMark mark;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto found = inputMark(lines[i].plain, i > 0 && isRule(lines[i - 1].plain), codexShellMode);
        if (!found) continue;
        at = i;
        mark = *found;
    }
    if (!at) return std::nullopt;
    // The mark is drawn in full colour, so the shown text starts with it too, unless it was dim.
    const PaneLine &first = lines[*at];
    const std::string markText = first.plain.substr(0, mark.length);
    const bool markShown = startsWith(first.shown, markText);
    std::string text = markShown ? first.shown.substr(mark.length) : first.shown;
    std::string typed = startsWith(first.typed, markText) ? first.typed.substr(mark.length) : first.typed;
    // Claude Code's input line is boxed between two rules, its lines (empty ones too, from a
    // pasted line break) indented; a mark without the rule below is something else (a list drawn
    // under a rule). Codex's ends at its first empty line.
    size_t i = *at + 1;
    for (; i < lines.size(); ++i) {
        const std::string &plain = lines[i].plain;
        if (isRule(plain)) break;
        if (!mark.boxed && trimmedSpaces(plain).empty()) break;
        if (!startsWith(plain, "  ") && !(mark.boxed && plain.empty())) break;
        text += " " + lines[i].shown;
        typed += "\n" + lines[i].typed;
    }
    if (mark.boxed && (i >= lines.size() || !isRule(lines[i].plain))) return std::nullopt;
    AgentInputLine line{trimmedSpaces(std::move(text)), mark.mode, typed.empty(), {}};
    line.whole = line.text;
    // Codex draws an empty line of the text as an empty row, which also sets its foot apart: the text
    // may go on, indented, up to the last empty row above the foot (the screen's last rows).
    if (!mark.boxed && i < lines.size()) {
        size_t end = lines.size();
        while (end > i && trimmedSpaces(lines[end - 1].plain).empty()) --end; // rows below the foot
        while (end > i && !trimmedSpaces(lines[end - 1].plain).empty()) --end; // the foot
        std::string whole = line.text;
        bool indented = true;
        size_t emptyRows = 0;
        for (size_t j = i; j < end; ++j) {
            const std::string &plain = lines[j].plain;
            if (trimmedSpaces(plain).empty()) {
                ++emptyRows;
                continue;
            }
            if (!startsWith(plain, "  ")) indented = false;
            whole += " " + lines[j].shown;
        }
        if (indented) line.whole = trimmedSpaces(std::move(whole));
        // One empty row sets the foot apart; more are line breaks typed into the line.
        if (indented && emptyRows > 1) line.untouched = false;
    }
    return std::pair{std::move(line), i};
}
} // namespace

std::optional<AgentInputLine> agentInputLine(const std::string &screen) {
    if (auto found = inputLineIn(paneLines(screen))) return std::move(found->first);
    return std::nullopt;
}

std::optional<std::string> agentInputText(const std::string &screen) {
    if (auto line = agentInputLine(screen)) return std::move(line->text);
    return std::nullopt;
}

namespace {

// "N." at the start of `text` (after `skip` bytes): a numbered option.
bool numberedOption(std::string_view text) {
    const size_t digits = text.find_first_not_of("0123456789");
    return digits > 0 && digits != std::string_view::npos && text[digits] == '.';
}

} // namespace

namespace {
// Compared without white space, which the agents draw their own way (a tab as spaces, a line break
// or a wrap as an indented line), without the invisible characters they drop, and composed (Claude
// Code draws and sends a decomposed accent composed).
QString letters(const std::string &text) {
    std::u32string out;
    const QString composed = QString::fromStdString(text).normalized(QString::NormalizationForm_C);
    for (char32_t c : composed.toStdU32String()) {
        const auto u = static_cast<UChar32>(c);
        if (u_hasBinaryProperty(u, UCHAR_WHITE_SPACE) || u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
            u_charType(u) == U_FORMAT_CHAR)
            continue;
        out.push_back(c);
    }
    return QString::fromStdU32String(out);
}
} // namespace

bool inputHoldsWholeTyped(const std::string &shown, const std::string &typed) {
    const QString seen = letters(shown);
    const QString sent = letters(typed);
    return seen.contains(sent) || seen.contains(QStringLiteral("[Pasted"));
}

bool inputHoldsTyped(const std::string &shown, const std::string &typed) {
    const QString seen = letters(shown);
    const QString sent = letters(typed);
    // Claude Code takes a leading "!" as the mark of its shell mode, drawn in the mark's place.
    if (seen == sent || (sent.startsWith(u'!') && seen == sent.mid(1))) return true;
    // The one placeholder the agent draws for this paste, and nothing beside it: its count must be
    // the prompt's, so a paste of the user's own made meanwhile is not taken for ours.
    static const QRegularExpression claudePaste(QStringLiteral("^\\[Pastedtext#\\d+(?:\\+(\\d+)lines?)?\\]$"));
    static const QRegularExpression codexPaste(QStringLiteral("^\\[PastedContent(\\d+)chars\\]$"));
    if (const auto m = claudePaste.match(seen); m.hasMatch()) {
        const auto breaks = [](std::string_view t) { return std::count(t.begin(), t.end(), '\n'); };
        const long shownBreaks = m.captured(1).isEmpty() ? 0 : m.captured(1).toLong();
        const std::string trimmed = QString::fromStdString(typed).trimmed().toStdString();
        return shownBreaks == breaks(typed) || shownBreaks == breaks(trimmed);
    }
    if (const auto m = codexPaste.match(seen); m.hasMatch())
        return m.captured(1).toLongLong() == qsizetype(QString::fromStdString(typed).toStdU32String().size());
    return false;
}

bool agentChoiceOpen(const std::string &screen) {
    const std::vector<PaneLine> lines = paneLines(screen);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view text = lines[i].plain;
        const size_t indent = text.find_first_not_of(' ');
        if (indent == std::string_view::npos) continue;
        text.remove_prefix(indent);
        bool marked = false;
        for (std::string_view mark : {"\u276f ", "\u203a "})
            if (startsWith(text, mark)) {
                text.remove_prefix(mark.size());
                marked = indent > 0 || mark == "\u203a ";
            }
        if (!marked || !numberedOption(text)) continue;
        if (indent > 0) return true;
        // Codex draws its approval's cursor at column 0, where its input line's mark also stands:
        // a question has the next option below it, and no input line after it.
        bool nextOption = false;
        bool inputBelow = false;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            std::string_view below = lines[j].plain;
            if (startsWith(below, "\u203a")) inputBelow = true;
            const size_t at = below.find_first_not_of(' ');
            if (j == i + 1 && at != std::string_view::npos && at > 0) nextOption = numberedOption(below.substr(at));
        }
        if (nextOption && !inputBelow) return true;
    }
    return false;
}

bool agentCompletionOpen(const std::string &screen) {
    const std::vector<PaneLine> lines = paneLines(screen);
    // Codex names the keys of its pickers ("enter insert · esc close", "enter/tab insert · esc close").
    for (const PaneLine &line : lines)
        if (line.plain.find("insert \u00b7 esc close") != std::string::npos) return true;
    // Claude Code lists its emoji for a ":name" right above its input line: "  😄   :smile:".
    static const QRegularExpression emojiRow(QStringLiteral("^\\s+\\S+\\s+:[\\w+-]+:\\s*$"));
    const auto found = inputLineIn(lines);
    if (!found) return false;
    size_t top = found->second; // the rule under the line; the line's first row is above it
    while (top > 0 && !isRule(lines[top - 1].plain)) --top;
    return top >= 2 && emojiRow.match(QString::fromStdString(lines[top - 2].plain)).hasMatch();
}

bool agentTurnRunning(const std::string &screen) {
    for (const PaneLine &line : paneLines(screen)) {
        std::string_view text = line.plain;
        if (text.find("esc to interrupt") != std::string_view::npos) return true;
        const size_t at = text.find_first_not_of(' ');
        if (at == std::string_view::npos) continue;
        text.remove_prefix(at);
        for (std::string_view glyph : {"\u273b ", "\u2736 ", "\u2733 ", "\u2722 ", "\u273d ", "\u00b7 ", "* "})
            if (startsWith(text, glyph) && text.find("\u2026") != std::string_view::npos) return true;
    }
    return false;
}

std::optional<ScreenRefusal> agentScreenRefusal(const std::string &screen) {
    if (agentChoiceOpen(screen)) return ScreenRefusal::question;
    const std::vector<PaneLine> lines = paneLines(screen);
    std::string plain;
    for (const PaneLine &line : lines)
        plain += line.plain + "\n";
    if (const auto found = inputLineIn(lines)) {
        const AgentInputLine *input = &found->first;
        // Whatever is typed there would run as a command.
        if (input->mode == InputMode::shell) return ScreenRefusal::shellMode;
        if (!input->text.empty() || !input->untouched) return ScreenRefusal::lineHoldsText;
        // Codex draws its shortcuts and its pickers under an empty line; a paste would go to them.
        const bool overlay = std::any_of(lines.begin() + std::ptrdiff_t(found->second), lines.end(),
                                         [](const PaneLine &l) { return l.plain.find("esc close") != std::string::npos; });
        if (overlay) return ScreenRefusal::pickList;
        return std::nullopt;
    }
    if (plain.find("Showing detailed transcript") != std::string::npos) return ScreenRefusal::transcript;
    if (plain.find("esc to close") != std::string::npos || plain.find("type to search") != std::string::npos)
        return ScreenRefusal::pickList;
    return ScreenRefusal::noInputLine;
}

} // namespace wenlow
