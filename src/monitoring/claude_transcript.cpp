// Reading a Claude Code transcript line by line into its accumulator, and building the Session.
#include "monitoring/claude_session_source.h"

#include "model/pasted_text.h"
#include "monitoring/formatters.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "platform/uuid.h"

#include <QCoreApplication>

#include <algorithm>
#include <charconv>
#include <limits>

namespace wenlow {
namespace {

using simdjson::SUCCESS;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

using Accum = ClaudeSessionSource::Accum;

// None for any value that is not a string, including null and numbers. The view points into the
// parsed line, so callers copy it (ownedText, std::string) before keeping it.
std::optional<std::string_view> textOf(element e) {
    std::string_view s;
    if (e.get_string().get(s) == SUCCESS)
        return s;
    return std::nullopt;
}

// A missing key and a non-string value both come back as none, so callers cannot tell them apart.
std::optional<std::string_view> textAt(object o, std::string_view key) {
    element e;
    if (o.at_key(key).get(e) != SUCCESS)
        return std::nullopt;
    return textOf(e);
}

// Copies the text so it outlives the parsed line; used for values kept in the Accum, such as tool
// arguments.
std::optional<std::string> ownedText(object o, std::string_view key) {
    if (const auto s = textAt(o, key))
        return std::string(*s);
    return std::nullopt;
}

// A JSON array whose every element is an object (an empty array qualifies).
bool isListOfObjects(element e, array &out) {
    // out is filled as soon as e is an array, even when a later item is not an object. Every
    // caller uses out only after a true result.
    if (e.get_array().get(out) != SUCCESS)
        return false;
    for (element item : out) {
        if (!item.is_object())
            return false;
    }
    return true;
}

// A count read from the file: anything but a non-negative integer counts as 0.
int64_t countOr0(object o, std::string_view key) {
    element e;
    int64_t v = 0;
    // A missing key, a string, a float or an integer beyond int64 fails one of the two gets and
    // gives 0. A negative integer is clamped to 0 below. Example: -5 gives 0, 12 gives 12.
    if (o.at_key(key).get(e) != SUCCESS || e.get_int64().get(v) != SUCCESS)
        return 0;
    return std::max<int64_t>(v, 0);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    // Example: max-1 plus 5 overflows and returns max; min plus -1 returns min. Token totals and
    // line counts use it so a huge figure pins instead of wrapping.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// Counts are never negative (countOr0), so a negated count cannot overflow; a total that saturated
// stays within range when a count is taken back.
void add(TokenUsage &into, const TokenUsage &u, int sign) {
    // Each of the four counts is handled on its own. Example: a response first counted with input
    // 100 and later repeated with 120 goes 0+100, then 100-100, then 0+120, leaving 120.
    into.input = std::max<int64_t>(0, saturatingAdd(into.input, sign * u.input));
    into.output = std::max<int64_t>(0, saturatingAdd(into.output, sign * u.output));
    into.cacheRead = std::max<int64_t>(0, saturatingAdd(into.cacheRead, sign * u.cacheRead));
    into.cacheWrite = std::max<int64_t>(0, saturatingAdd(into.cacheWrite, sign * u.cacheWrite));
}

// The cache creation count goes to cacheWrite. Any absent field is 0, so a usage object with only
// output_tokens still yields a full TokenUsage.
TokenUsage usageTokens(object usage) {
    return {countOr0(usage, "input_tokens"), countOr0(usage, "output_tokens"),
            countOr0(usage, "cache_read_input_tokens"), countOr0(usage, "cache_creation_input_tokens")};
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Decodes the code point starting at s[i] (invalid bytes read as themselves), for trimming.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t &length) {
    const auto c = static_cast<unsigned char>(s[i]);
    length = 1;
    if (c < 0x80)
        return c;
    // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4, and
    // anything else gives 1. A sequence that would run past the end of s reads as its lead byte
    // alone, with length 1.
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (n == 1 || i + n > s.size())
        return c;
    // The lead keeps its low 7-n bits and each following byte adds 6. Example: E2 80 A8 with n=3
    // keeps 0x02, then 0x80, then 0x2028.
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    length = n;
    return cp;
}

// White space and line breaks in the Unicode sense.
bool isSpaceOrNewline(char32_t c) {
    // Zero-width characters such as U+200B fall outside this set, so trimming keeps them.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into s, not a copy, so it lives only as long as s's storage. Example: the bytes
// C2 A0 20 'h' 'i' 0A give "hi".
std::string_view trimmed(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!isSpaceOrNewline(decodeAt(s, begin, len)))
            break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len = 0;
        const char32_t c = decodeAt(s, start, len);
        // When the bytes found by stepping back do not decode to a code point that ends exactly at
        // end (a broken sequence), trimming stops there rather than cut into it.
        if (start + len != end || !isSpaceOrNewline(c))
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// The text items of a content list, trimmed, the empty ones dropped, joined by an empty line.
std::string contentText(array content) {
    // Items that are not objects or whose type is not "text", such as tool_use or tool_result
    // items, are passed over. Example: texts " a ", "" and "b" give "a\n\nb".
    std::string out;
    for (element item : content) {
        object o;
        if (item.get_object().get(o) != SUCCESS || textAt(o, "type") != std::string_view("text"))
            continue;
        const auto text = textAt(o, "text");
        if (!text)
            continue;
        const std::string_view t = trimmed(*text);
        if (t.empty())
            continue;
        if (!out.empty())
            out += "\n\n";
        out += t;
    }
    return out;
}

// User texts that Claude Code writes for itself: command echoes, reminders, interruptions.
bool isSkippedUserText(std::string_view text) {
    // A match is a plain byte prefix with no trimming first, so a text with leading space is not
    // skipped here.
    static constexpr std::string_view kPrefixes[] = {"<local-command", "<command-name", "<command-message",
                                                     "Caveat:", "<system-reminder", "[Request interrupted",
                                                     "<task-notification"};
    for (const std::string_view p : kPrefixes) {
        if (text.substr(0, p.size()) == p)
            return true;
    }
    return false;
}

ChatMessage makeMessage(std::optional<std::string_view> uuid, bool fromUser, std::string text) {
    ChatMessage m;
    // The line's uuid becomes the message id, so a message keeps its id when the transcript is
    // read again after a reset. A line without one gets an id minted on each reading.
    m.id = uuid ? std::string(*uuid) : newUuidText();
    if (fromUser)
        m.kind = ChatMessage::User{std::move(text)};
    else
        m.kind = ChatMessage::Assistant{std::move(text)};
    return m;
}

std::optional<TodoItem> todoItem(object o) {
    // The content text is preferred, and activeForm is used only when content is missing or not a
    // string. An empty content does not fall back: it drops the item.
    std::optional<std::string_view> text = textAt(o, "content");
    if (!text)
        text = textAt(o, "activeForm");
    if (!text || text->empty())
        return std::nullopt;
    return TodoItem{newUuidText(), textAt(o, "status") == std::string_view("completed"), std::string(*text)};
}

std::vector<TodoItem> todos(object input) {
    std::vector<TodoItem> out;
    element e;
    array list;
    if (input.at_key("todos").get(e) != SUCCESS || !isListOfObjects(e, list))
        return out;
    for (element item : list) {
        if (auto todo = todoItem(item.get_object().value_unsafe()))
            out.push_back(std::move(*todo));
    }
    return out;
}

// A base-10 integer with an optional sign and nothing else.
std::optional<int64_t> parseInteger(std::string_view s) {
    // One leading plus is dropped because from_chars rejects it. A second plus, an empty string,
    // trailing text or overflow gives none. Examples: "+3" gives 3, "-2" gives -2, "3a" gives
    // none.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty() || s.front() == '+')
        return std::nullopt;
    int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

// OpenToolCall::subject of a tool input.
std::string toolSubject(object input) {
    // The first key holding a non-empty string wins, in this order, so a call carrying both a
    // command and a description shows its command.
    static constexpr std::string_view kKeys[] = {"command", "file_path", "filePath", "description", "pattern", "url"};
    static constexpr std::size_t kMaxBytes = 1024;
    for (const std::string_view key : kKeys) {
        const auto text = textAt(input, key);
        if (!text || text->empty())
            continue;
        const std::size_t nl = text->find('\n');
        std::string_view line = text->substr(0, nl);
        // Only the first line is kept. Past 1024 bytes, the cut moves back over continuation
        // bytes, so a character straddling byte 1024 is dropped whole.
        if (line.size() > kMaxBytes) {
            std::size_t cut = kMaxBytes; // never inside a character
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
                --cut;
            line = line.substr(0, cut);
        }
        std::string out(line);
        // The ellipsis on its own line marks that non-blank lines followed; trailing blank lines
        // add nothing.
        if (nl != std::string_view::npos && !trimmed(text->substr(nl + 1)).empty())
            out += "\n\u2026";
        return out;
    }
    return {};
}

void applyToolUses(array content, Accum &accum) {
    for (element item : content) {
        object tool = item.get_object().value_unsafe(); // the caller checked every item is an object
        if (textAt(tool, "type") != std::string_view("tool_use"))
            continue;
        const auto name = textAt(tool, "name");
        if (!name)
            continue;
        object input;
        element inputValue;
        if (tool.at_key("input").get(inputValue) != SUCCESS || inputValue.get_object().get(input) != SUCCESS) {
            // A missing input reads as an empty object.
            static const simdjson::padded_string kEmpty = simdjson::padded_string(std::string_view("{}"));
            // The empty object is parsed once per thread, and its parser is kept thread_local so
            // the object stays valid across calls.
            thread_local simdjson::dom::parser emptyParser;
            thread_local object emptyObject = emptyParser.parse(kEmpty).get_object().value_unsafe();
            input = emptyObject;
        }
        const std::string lower = lowerAscii(*name);
        if (lower == "todowrite") {
            accum.todoWrite = todos(input);
        } else if (lower == "taskcreate") {
            std::optional<std::string_view> subject = textAt(input, "subject");
            if (!subject)
                subject = textAt(input, "activeForm");
            // Tasks are numbered by creation order: the n-th TaskCreate is task n for TaskUpdate
            // below. A missing subject is stored empty, and progressAndActivity then hides the
            // task.
            accum.tasks.push_back({newUuidText(), std::string(subject.value_or("")), "pending"});
        } else if (lower == "taskupdate") {
            std::optional<std::string_view> id = textAt(input, "taskId");
            if (!id)
                id = textAt(input, "task_id");
            if (!id)
                continue;
            // The id is a 1-based index into tasks. Example: with three tasks, taskId "2" updates
            // tasks[1], while "0", "4" or "x" are ignored.
            const std::optional<int64_t> n = parseInteger(*id);
            if (!n || *n < 1 || *n > static_cast<int64_t>(accum.tasks.size()))
                continue;
            if (const auto status = textAt(input, "status"))
                accum.tasks[static_cast<std::size_t>(*n - 1)].status = std::string(*status);
        } else if (lower == "taskstop") {
            // Stopping a task changes nothing shown.
        } else {
            // A call without an id gets a minted one. The argument and subject are kept for the
            // activity label and the store.
            const auto id = textAt(tool, "id");
            accum.openTools.push_back({id ? std::string(*id) : newUuidText(), std::string(*name),
                                       ClaudeSessionSource::toolArgument(*name, input), toolSubject(input)});
        }
    }
}

// A result without a non-empty filePath changes nothing. Each distinct path counts once in files,
// however many results name it.
void applyToolUseResult(object result, Accum &accum) {
    const auto path = textAt(result, "filePath");
    if (!path || path->empty())
        return;
    element patchValue;
    array hunks;
    const bool hasPatch = result.at_key("structuredPatch").get(patchValue) == SUCCESS &&
                          isListOfObjects(patchValue, hunks);
    const auto content = textAt(result, "content");
    // Claude Code writes an empty patch for a newly created file, with the whole file in "content":
    // count the content then, or a new file would show no added lines.
    if (hasPatch && (hunks.size() > 0 || !content)) {
        accum.files.emplace(*path);
        for (element hunk : hunks) {
            element linesValue;
            array lines;
            if (hunk.get_object().value_unsafe().at_key("lines").get(linesValue) != SUCCESS ||
                linesValue.get_array().get(lines) != SUCCESS)
                continue;
            // A hunk whose lines are not all strings is skipped whole. Lines starting with + or -
            // are counted, and any other line counts as neither.
            bool allTexts = true;
            for (element line : lines)
                allTexts = allTexts && line.is_string();
            if (!allTexts)
                continue;
            for (element line : lines) {
                const std::string_view text = line.get_string().value_unsafe();
                if (!text.empty() && text.front() == '+')
                    accum.linesAdded = saturatingAdd(accum.linesAdded, 1);
                else if (!text.empty() && text.front() == '-')
                    accum.linesRemoved = saturatingAdd(accum.linesRemoved, 1);
            }
        }
    } else if (content) {
        accum.files.emplace(*path);
        // An empty content still lists the file but adds no lines.
        if (!content->empty()) {
            // Lines are the newlines plus one. Example: "a\nb" counts 2 added lines.
            const auto pieces = static_cast<int64_t>(std::count(content->begin(), content->end(), '\n')) + 1;
            accum.linesAdded = saturatingAdd(accum.linesAdded, pieces);
        }
    }
}

void ingestAssistant(object message, std::optional<std::string_view> uuid, Accum &accum) {
    std::optional<std::string_view> model, stopReason, responseId;
    object usage;
    bool hasUsage = false;
    element contentValue;
    bool hasContent = false;
    for (const auto field : message) {
        const std::string_view key = field.key;
        if (key == "model")
            model = textOf(field.value);
        else if (key == "usage")
            hasUsage = field.value.get_object().get(usage) == SUCCESS;
        else if (key == "content") {
            contentValue = field.value;
            hasContent = true;
        } else if (key == "stop_reason")
            stopReason = textOf(field.value);
        else if (key == "id")
            responseId = textOf(field.value);
    }

    // A "<synthetic>" response leaves the model unchanged and adds no message, but its usage and
    // tool uses still count.
    const bool synthetic = model == std::string_view("<synthetic>");
    if (model && !model->empty() && !synthetic)
        accum.model = std::string(*model);

    if (hasUsage) {
        const TokenUsage u = usageTokens(usage);
        if (responseId) {
            // Example: blocks of response r1 arrive with output 5, then 40. The first adds 5; the
            // second takes back 5 and adds 40, so r1 counts 40. A usage without a response id is
            // added every time it appears.
            const auto [it, added] = accum.countedResponses.try_emplace(std::string(*responseId), u);
            if (!added) {
                // Another block of a response already counted: its figures replace the earlier ones.
                add(accum.total, it->second, -1);
                it->second = u;
            }
        }
        add(accum.total, u, 1);
        // lastUsage follows the latest line carrying usage, a repeated block included, and sets
        // the context figure in buildSession.
        accum.lastUsage = u;
    }

    array content;
    if (hasContent && isListOfObjects(contentValue, content)) {
        applyToolUses(content, accum);
        if (!synthetic) {
            std::string text = contentText(content);
            if (!text.empty())
                accum.appendMessage(makeMessage(uuid, false, std::move(text)));
        }
    }

    // Any stop reason other than tool_use ends the turn and closes every open call. A line without
    // a stop reason leaves them open.
    if (stopReason && *stopReason != "tool_use")
        accum.openTools.clear();
}

// Claude Code's own note that the user pressed Esc: the turn is over, nothing answers it.
bool isInterruptionNote(std::string_view text) {
    // 20 is the length of "[Request interrupted", so this is an exact prefix match.
    return text.substr(0, 20) == "[Request interrupted";
}

// Claude Code's result for a call whose process ended before it was answered, written by the process
// that takes the conversation up again ("[Tool call interrupted: the session ended …]").
bool closedByProcessEnd(object toolResult) {
    constexpr std::string_view kNote = "[Tool call interrupted";
    element content;
    if (toolResult.at_key("content").get(content) != SUCCESS) return false;
    // The content is either a plain string, trimmed before the check, or a list whose text items
    // are joined by contentText, which trims each item.
    if (const auto text = textOf(content)) return trimmed(*text).substr(0, kNote.size()) == kNote;
    array items;
    return isListOfObjects(content, items) && std::string_view(contentText(items)).substr(0, kNote.size()) == kNote;
}

// The user's words of a prompt: a text Claude Code took as a paste is recorded in its paste wrapper.
std::string userWords(std::string_view text) {
    // A text without the paste marker is returned as it is, untrimmed; only unwrapped texts are
    // trimmed.
    if (text.find("<pasted_content id=") == std::string_view::npos) return std::string(text);
    return std::string(trimmed(withoutPasteWrappers(text)));
}

// A prompt the user sent while a turn ran, taken into that turn: recorded only as an attachment.
void ingestQueuedPrompt(object attachment, std::optional<std::string_view> uuid, Accum &accum) {
    // Only queued commands count. A missing commandMode is taken as a prompt, and any other mode
    // is dropped. Unlike ingestUser, this neither sets firstPrompt nor closes open tools.
    if (textAt(attachment, "type") != std::string_view("queued_command")) return;
    const auto mode = textAt(attachment, "commandMode");
    if (mode && *mode != "prompt") return;
    const auto prompt = textAt(attachment, "prompt");
    if (!prompt || trimmed(*prompt).empty() || isSkippedUserText(*prompt)) return;
    accum.appendMessage(makeMessage(uuid, true, userWords(*prompt)));
}

// True when the line is Claude Code's interruption note rather than a prompt or a tool result.
bool ingestUser(object message, std::optional<std::string_view> uuid, Accum &accum) {
    // The content is either a list of tool results and text items or a plain string typed by the
    // user. Any other shape records nothing and returns false.
    element contentValue;
    if (message.at_key("content").get(contentValue) != SUCCESS)
        return false;
    array content;
    if (isListOfObjects(contentValue, content)) {
        for (element item : content) {
            const object o = item.get_object().value_unsafe();
            if (textAt(o, "type") != std::string_view("tool_result"))
                continue;
            if (const auto id = textAt(o, "tool_use_id")) {
                // Each tool_result closes the open call with the same id. A call ended by its
                // process also goes into endedTools, even when no such call was open.
                std::erase_if(accum.openTools, [&](const ClaudeSessionSource::OpenTool &t) { return t.id == *id; });
                if (closedByProcessEnd(o)) accum.noteEndedTool(std::string(*id));
            }
        }
        std::string text = userWords(contentText(content));
        const bool interrupted = isInterruptionNote(text);
        // An interruption note also starts with a skipped prefix, so it is never added as a
        // message; it reaches the caller only through the return value. firstPrompt is taken only
        // while still empty.
        if (!text.empty() && !isSkippedUserText(text)) {
            if (accum.firstPrompt.empty() && !interrupted) accum.firstPrompt = text;
            accum.appendMessage(makeMessage(uuid, true, std::move(text)));
        }
        return interrupted;
    }
    if (const auto text = textOf(contentValue)) {
        // A typed prompt (or a command) ends whatever tools were still open.
        accum.openTools.clear();
        // A list line never clears openTools; only a plain-string prompt does. firstPrompt is
        // stored trimmed, while the message keeps the words as userWords returned them.
        if (!isSkippedUserText(*text)) {
            std::string words = userWords(*text);
            if (accum.firstPrompt.empty() && !isInterruptionNote(*text))
                accum.firstPrompt = std::string(trimmed(words));
            accum.appendMessage(makeMessage(uuid, true, std::move(words)));
        }
        return isInterruptionNote(*text);
    }
    return false;
}

// The conversation's own records. Claude Code also writes bookkeeping lines ("attachment",
// "api-request", "last-prompt", "mode", "file-history-snapshot", ...) right after a prompt or a
// tool result, while the model is still answering; they must not hide that the turn is open.
bool isConversationLine(std::string_view type) {
    // Only these types update lastLineType, which isWaiting reads.
    return type == "user" || type == "assistant" || type == "system";
}

} // namespace

// Example: "/p/abc.jsonl" gives uuid "abc". Only the last extension is removed, and a name whose
// only dot is its first character is kept whole.
ClaudeSessionSource::Accum::Accum(const std::string &path) : reader(path) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    uuid = std::move(name);
}

// lastAskedPass is kept as well, so a rewind does not change when the state is dropped.
void ClaudeSessionSource::Accum::reset() {
    total = {};
    lastUsage = {};
    model.clear();
    gitBranch.clear();
    version.clear();
    lastLineType.clear();
    startTime.reset();
    linesAdded = 0;
    linesRemoved = 0;
    files.clear();
    todoWrite.clear();
    tasks.clear();
    openTools.clear();
    endedTools.clear();
    customTitle.clear();
    aiTitle.clear();
    firstPrompt.clear();
    messages.clear();
    countedResponses.clear();
}

// Oldest messages fall off the front: with kMaxMessages at 60, the 61st message drops the first.
void ClaudeSessionSource::Accum::appendMessage(ChatMessage message) {
    messages.push_back(std::move(message));
    while (messages.size() > kMaxMessages)
        messages.pop_front();
}

// Titles are stored trimmed by ingestLine, so an all-blank title is empty and falls through to the
// next choice.
std::string ClaudeSessionSource::sessionTitle(const Accum &accum) {
    const std::string &title = !accum.customTitle.empty() ? accum.customTitle
                               : !accum.aiTitle.empty()   ? accum.aiTitle
                                                          : accum.firstPrompt;
    if (title.empty()) return {};
    return truncateWithEllipsis(oneLine(title), kTitleCharacters);
}

// Ids are not merged: the same id ended twice takes two of the 16 places.
void ClaudeSessionSource::Accum::noteEndedTool(std::string id) {
    endedTools.push_back(std::move(id));
    while (endedTools.size() > kMaxEndedTools)
        endedTools.pop_front();
}

void ClaudeSessionSource::ingestNewLines(Accum &accum) {
    // The clock is read once, so every line of one batch stamps the same lastActivity.
    const TimePoint now = m_clock.now();
    bool resetDone = false;
    accum.reader.readNewLines([&](object line) {
        // The rewind is checked on the first line, so old state is cleared before any new line is
        // counted. It is checked again after the loop for a batch that delivered no line.
        // resetDone limits each call to one reset.
        if (!resetDone && accum.reader.didRewind()) {
            accum.reset(); // the file was cut short: start over from what it holds now
            resetDone = true;
        }
        ingestLine(accum, line, now);
    });
    if (!resetDone && accum.reader.didRewind())
        accum.reset();
}

void ClaudeSessionSource::ingestLine(Accum &accum, object line, TimePoint now) {
    std::optional<std::string_view> type, gitBranch, version, timestamp, uuid, customTitle, aiTitle;
    object toolUseResult, message, attachment;
    bool hasToolUseResult = false, hasMessage = false, hasAttachment = false;
    // One walk over the line's keys; transcript lines carry twenty or so.
    for (const auto field : line) {
        const std::string_view key = field.key;
        // Keys are sorted by length first, so most keys are passed over after a single size
        // comparison.
        switch (key.size()) {
        case 4:
            if (key == "type")
                type = textOf(field.value);
            else if (key == "uuid")
                uuid = textOf(field.value);
            break;
        case 7:
            if (key == "version")
                version = textOf(field.value);
            else if (key == "message")
                hasMessage = field.value.get_object().get(message) == SUCCESS;
            else if (key == "aiTitle")
                aiTitle = textOf(field.value);
            break;
        case 11:
            if (key == "customTitle") customTitle = textOf(field.value);
            break;
        case 10:
            if (key == "attachment") hasAttachment = field.value.get_object().get(attachment) == SUCCESS;
            break;
        case 9:
            if (key == "gitBranch")
                gitBranch = textOf(field.value);
            else if (key == "timestamp")
                timestamp = textOf(field.value);
            break;
        case 13:
            if (key == "toolUseResult")
                hasToolUseResult = field.value.get_object().get(toolUseResult) == SUCCESS;
            break;
        default: break;
        }
    }
    // A line without a string type is ignored entirely: it is not activity and changes no branch,
    // title or total.
    if (!type)
        return;

    if (isConversationLine(*type))
        accum.lastLineType = std::string(*type);
    // Every typed line counts as activity, bookkeeping ones included, so each restarts isWaiting's
    // quiet period.
    accum.lastActivity = now;
    // "HEAD" names no branch: Claude Code writes it outside a git repository (and on a detached
    // checkout), where the project shows no branch.
    if (gitBranch && !gitBranch->empty())
        accum.gitBranch = *gitBranch == "HEAD" ? std::string() : std::string(*gitBranch);
    if (version && !version->empty())
        accum.version = std::string(*version);
    if (!accum.startTime && timestamp)
        accum.startTime = parseIso8601(*timestamp);
    // File changes from a tool result apply whatever the line's type.
    if (hasToolUseResult)
        applyToolUseResult(toolUseResult, accum);

    // A later title line replaces the earlier one, so the latest rename or generated title wins.
    if (*type == "custom-title" && customTitle)
        accum.customTitle = std::string(trimmed(*customTitle));
    else if (*type == "ai-title" && aiTitle)
        accum.aiTitle = std::string(trimmed(*aiTitle));
    if (*type == "attachment" && hasAttachment)
        ingestQueuedPrompt(attachment, uuid, accum);
    if (!hasMessage)
        return;
    if (*type == "assistant")
        ingestAssistant(message, uuid, accum);
    else if (*type == "user" && ingestUser(message, uuid, accum))
        accum.lastLineType = "interrupted"; // no answer follows, so not the user's open turn
}

// An empty input gives none for any tool. Names match case-insensitively. A Bash call prefers its
// description to its command, and a Task or Agent call falls back to its subagent_type.
std::optional<std::string> ClaudeSessionSource::toolArgument(std::string_view name, object input) {
    if (input.size() == 0)
        return std::nullopt;
    const std::string lower = lowerAscii(name);
    if (lower == "edit" || lower == "multiedit" || lower == "write" || lower == "read")
        return ownedText(input, "file_path");
    if (lower == "bash") {
        if (auto d = ownedText(input, "description"))
            return d;
        return ownedText(input, "command");
    }
    if (lower == "grep" || lower == "glob")
        return ownedText(input, "pattern");
    if (lower == "task" || lower == "agent") {
        if (auto d = ownedText(input, "description"))
            return d;
        return ownedText(input, "subagent_type");
    }
    return std::nullopt;
}

// Example: a line read at time t, with no open tool and not a user line, reads as waiting from t+8
// s. A transcript with no typed line has lastActivity at its minimum and reads as waiting at once.
bool ClaudeSessionSource::isWaiting(const Accum &accum) const {
    if (!accum.openTools.empty())
        return false; // a tool runs, or waits for the user's permission
    if (m_clock.now() < accum.lastActivity + kQuietBeforeWaiting)
        return false;
    if (accum.lastLineType == "user")
        return false; // the model is still answering
    return true;
}

ClaudeSessionSource::ProgressAndActivity ClaudeSessionSource::progressAndActivity(const Accum &accum) {
    ProgressAndActivity out;
    if (!accum.todoWrite.empty()) {
        out.todos = accum.todoWrite;
    } else {
        for (const Task &task : accum.tasks) {
            if (!task.subject.empty())
                out.todos.push_back({task.id, task.status == "completed", task.subject});
        }
    }
    // Every open Task or Agent call is shown as a running subagent, named by its argument or else
    // by the translated word "Subagent".
    for (const OpenTool &tool : accum.openTools) {
        const std::string lower = lowerAscii(tool.name);
        if (lower != "task" && lower != "agent")
            continue;
        Subagent sub;
        sub.id = tool.id; // the tool call's id: the same subagent keeps its id from pass to pass
        sub.desc = tool.arg ? *tool.arg : QCoreApplication::translate("Wenlow", "Subagent").toStdString();
        sub.verb = activityLabel(tool.name, tool.arg);
        sub.live = SubLiveState::thinking;
        out.subagents.push_back(std::move(sub));
    }
    // The activity follows the most recently opened call that is still open.
    if (!accum.openTools.empty())
        out.activity = activityLabel(accum.openTools.back().name, accum.openTools.back().arg);
    return out;
}

// Trailing slashes are dropped, but "/" stays itself. Example: "/home/u/app/" with branch "main"
// gives "app · main".
std::string ClaudeSessionSource::projectLabel(const std::string &cwd, const std::string &branch) {
    std::string_view path(cwd);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string label(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
    if (!branch.empty())
        label += " \u00B7 " + branch;
    return label;
}

Session ClaudeSessionSource::buildSession(const Accum &accum, const LiveProcess &process, double rate,
                                          const PriceTable &prices) {
    // The context is the last response's input plus its cache reads and writes, with output left
    // out. Example: 2,000 input, 50,000 cache read and 1,000 cache write give 53,000, capped at
    // the model's window for ctxUsed.
    const ModelRate modelRate = prices.rate(accum.model);
    const double costValue = cost(accum.total, modelRate);
    const int64_t context =
        saturatingAdd(saturatingAdd(accum.lastUsage.input, accum.lastUsage.cacheRead), accum.lastUsage.cacheWrite);
    const int64_t window = prices.contextWindow(accum.model);
    const bool waiting = isWaiting(accum);
    ProgressAndActivity progress = progressAndActivity(accum);

    Session s;
    // The id is built from the transcript's session id alone, so it stays the same across passes
    // and resets.
    s.id = "claude:" + accum.uuid;
    s.recordPath = accum.reader.path();
    s.agent = AgentKind::claude;
    s.name = "Claude Code";
    s.project = projectLabel(process.cwd, accum.gitBranch);
    s.tokens = formatTokens(context);
    // Status and live state both follow isWaiting, and the activity line is blank while waiting.
    s.status = waiting ? SessionStatus::waiting : SessionStatus::running;
    s.model = accum.model;
    s.ctxWindow = window;
    s.ctxUsed = std::min(window, context);
    s.live = waiting ? LiveState::awaiting : LiveState::thinking;
    s.sub = waiting ? std::string() : progress.activity;
    // A transcript with neither a model nor a message shows this placeholder instead of any
    // activity.
    if (accum.model.empty() && accum.messages.empty())
        s.sub = QCoreApplication::translate("Wenlow", "No conversation yet").toStdString();
    s.turnSec = 0;
    s.outTok = accum.total.output;
    s.inTok = accum.total.input;
    s.cacheTok = saturatingAdd(accum.total.cacheRead, accum.total.cacheWrite);
    // The dollar text never shows below 0, while costBrl and costUsdValue take the unclamped
    // value.
    s.costUsd = formatUSD(std::max(0.0, costValue));
    s.costBrl = formatBRL(costValue, rate);
    s.reset = std::nullopt;
    s.account = accountSummary(accum.version);
    s.progress.todos = std::move(progress.todos);
    s.progress.subs = std::move(progress.subagents);
    s.thread.assign(accum.messages.begin(), accum.messages.end());
    // What the store follows to tell a permission request answered in the terminal.
    for (const OpenTool &tool : accum.openTools)
        s.openTools.push_back({tool.id, tool.name, tool.subject});
    s.endedTools.assign(accum.endedTools.begin(), accum.endedTools.end());
    s.title = sessionTitle(accum);
    s.pid = process.pid;
    s.cwd = process.cwd;
    s.needsApproval = false;
    s.startedAt = accum.startTime;
    s.costUsdValue = costValue;
    s.cacheReadTok = accum.total.cacheRead;
    // Line and file counts are set only once some file was touched; otherwise the Session keeps
    // its own defaults.
    if (!accum.files.empty()) {
        s.linesAdded = accum.linesAdded;
        s.linesRemoved = accum.linesRemoved;
        s.filesChanged = static_cast<int64_t>(accum.files.size());
    }
    return s;
}

} // namespace wenlow
