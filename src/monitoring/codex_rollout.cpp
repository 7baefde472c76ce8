// Reading a Codex rollout line by line into its thread's record, and building the Session.
#include "monitoring/codex_session_source.h"

#include "monitoring/formatters.h"
#include "platform/text.h"
#include "platform/time_util.h"
#include "platform/uuid.h"

#include <algorithm>
#include <limits>
#include <span>

namespace wenlow {
namespace {

using simdjson::SUCCESS;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

using Accum = CodexSessionSource::Accum;

// Yields the value only when the key exists and holds a JSON string; a missing key or any other
// JSON type gives nullopt. The view points into the parsed document, so it stays valid only while
// that document does.
std::optional<std::string_view> textAt(object o, std::string_view key) {
    std::string_view s;
    if (o[key].get_string().get(s) == SUCCESS) return s;
    return std::nullopt;
}

// A JSON number with an exact integer value; a fraction or a text counts as missing.
std::optional<int64_t> integerAt(object o, std::string_view key) {
    // A missing key counts as missing here; a key that holds null, a text or an object fails every
    // numeric getter below and ends at the final nullopt.
    element e;
    if (o[key].get(e) != SUCCESS) return std::nullopt;
    int64_t i = 0;
    if (e.get_int64().get(i) == SUCCESS) return i;
    uint64_t u = 0;
    // An unsigned value that fails get_int64 lies above the int64 range, so it saturates instead
    // of counting as missing: 18446744073709551615 gives INT64_MAX.
    if (e.get_uint64().get(u) == SUCCESS) return std::numeric_limits<int64_t>::max();
    // A double is kept only if casting it to int64 and back changes nothing: 3.0 gives 3, while
    // 2.5 gives nullopt because it comes back as 2.0.
    double d = 0;
    // The range first: converting a double outside it (1e300) is undefined.
    if (e.get_double().get(d) == SUCCESS && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18 &&
        d == static_cast<double>(static_cast<int64_t>(d)))
        return static_cast<int64_t>(d);
    return std::nullopt;
}

// A token count: anything but a non-negative integer counts as 0.
int64_t countAt(object o, std::string_view key) { return std::max<int64_t>(0, integerAt(o, key).value_or(0)); }

// Overflow is only possible when a and b share a sign, so b's sign picks the bound: INT64_MAX + 1
// gives INT64_MAX, and INT64_MIN + (-1) gives INT64_MIN.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// Each call draws a new id, so two messages with the same text still get distinct ids.
ChatMessage textMessage(bool fromUser, std::string text) {
    ChatMessage m;
    m.id = newUuidText();
    if (fromUser)
        m.kind = ChatMessage::User{std::move(text)};
    else
        m.kind = ChatMessage::Assistant{std::move(text)};
    return m;
}

// The text of an "item_completed" message item: its text elements joined by line feeds.
std::string itemText(object item) {
    // An item with no content array yields an empty string, which addMessage then ignores.
    std::string out;
    array content;
    if (item["content"].get_array().get(content) != SUCCESS) return out;
    for (element part : content) {
        object o;
        if (part.get_object().get(o) != SUCCESS) continue;
        const auto type = textAt(o, "type");
        // The type is compared lowercased, so "Text" counts as well. Parts with no text or empty
        // text add no line feed.
        if (!type || lowercasedUtf8(*type) != "text") continue;
        if (const auto text = textAt(o, "text"); text && !text->empty()) {
            if (!out.empty()) out += '\n';
            out += *text;
        }
    }
    return out;
}

// The lines of a whole file's text, the last one counted also without its line feed.
int64_t lineCount(std::string_view text) {
    // Worked cases: "a\nb" gives 1 break + 1 = 2, "a\nb\n" gives 2, and "" gives 0.
    const auto breaks = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
    return breaks + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The lines of an added or deleted file, in either of Codex's forms: {"type":"add","content":…}
// (current) or {"add":{"content":…}} (older).
void countWholeFile(object change, Accum &accum) {
    // The older nested form is consulted only when the change has no top-level content.
    const std::string_view type = textAt(change, "type").value_or("");
    std::optional<std::string_view> content = textAt(change, "content");
    bool added = type == "add", removed = type == "delete";
    object inner;
    if (!content && change["add"].get_object().get(inner) == SUCCESS) {
        content = textAt(inner, "content");
        added = true;
    } else if (!content && change["delete"].get_object().get(inner) == SUCCESS) {
        content = textAt(inner, "content");
        removed = true;
    }
    // An update change without a diff reaches this point with no content and counts no lines,
    // though its path is already in files.
    if (!content) return;
    if (added) accum.linesAdded = saturatingAdd(accum.linesAdded, lineCount(*content));
    if (removed) accum.linesRemoved = saturatingAdd(accum.linesRemoved, lineCount(*content));
}

// Counts a patch's changes once: Codex may record the same patch as an event and as an item.
void countPatch(object changes, std::optional<std::string_view> callID, Accum &accum) {
    // Deduplication applies only to a non-empty call id; a change set without one is counted every
    // time it appears.
    if (callID && !callID->empty()) {
        if (std::find(accum.countedPatches.begin(), accum.countedPatches.end(), *callID) != accum.countedPatches.end())
            return;
        accum.countedPatches.emplace_back(*callID);
        // The window is bounded, so a repeat of a call id that has been pushed out by 256 newer
        // ones is counted again.
        while (accum.countedPatches.size() > CodexSessionSource::kMaxCountedPatches)
            accum.countedPatches.pop_front();
    }
    for (const auto entry : changes) {
        object change;
        if (entry.value.get_object().get(change) != SUCCESS)
            continue; // a change that is not an object does not count the path
        // The path is recorded even when its diff adds and removes nothing. files is a set, so a
        // path patched twice counts once toward filesChanged.
        accum.files.emplace(entry.key);
        std::optional<std::string_view> diff = textAt(change, "unified_diff");
        object update;
        if (!diff && change["update"].get_object().get(update) == SUCCESS) diff = textAt(update, "unified_diff");
        if (!diff) {
            countWholeFile(change, accum);
            continue;
        }
        // The loop uses <= so the text after the last line feed is visited too. When end reaches
        // size, start becomes size + 1 and the loop stops. For "+a\n-b" the pieces are "+a" and
        // "-b": one line added, one removed. The "+++" and "---" file headers are skipped.
        std::size_t start = 0;
        while (start <= diff->size()) {
            std::size_t end = diff->find('\n', start);
            if (end == std::string_view::npos) end = diff->size();
            const std::string_view piece = diff->substr(start, end - start);
            if (piece.starts_with('+') && !piece.starts_with("+++"))
                accum.linesAdded = saturatingAdd(accum.linesAdded, 1);
            else if (piece.starts_with('-') && !piece.starts_with("---"))
                accum.linesRemoved = saturatingAdd(accum.linesRemoved, 1);
            start = end + 1;
        }
    }
}

// A message in one of Codex's two ways of recording it. Dropped only when it repeats a message the
// other way recorded in the same turn; so a rollout that changes its way in the middle (an older
// Codex's thread resumed by a newer one) keeps every message.
void addMessage(Accum &accum, bool fromItem, bool fromUser, std::string text) {
    // Empty text is neither recorded nor matched against a twin.
    if (text.empty()) return;
    auto &turn = accum.turnMessages;
    // A twin is a message from the same side with the same text, recorded the other way. For
    // example, event "hi" followed by item "hi" in one turn: the item erases the event's entry and
    // is dropped. A third "hi" in that turn finds no twin and is kept.
    const auto twin = std::find_if(turn.begin(), turn.end(), [&](const Accum::TurnMessage &m) {
        return m.fromItem != fromItem && m.fromUser == fromUser && m.text == text;
    });
    if (twin != turn.end()) {
        turn.erase(twin);
        return;
    }
    turn.push_back({fromItem, fromUser, text});
    // The first user message kept, not merely the first one seen, becomes the thread's title
    // source.
    if (fromUser && accum.firstPrompt.empty()) accum.firstPrompt = text;
    // Only the matching window is trimmed here; appendMessage trims the visible thread separately.
    while (turn.size() > CodexSessionSource::kMaxMessages)
        turn.pop_front();
    accum.appendMessage(textMessage(fromUser, std::move(text)));
}

void applyEventMessage(object payload, Accum &accum) {
    const std::string_view type = textAt(payload, "type").value_or("");
    // A new turn clears the pending messages, so a twin is never matched across turns.
    if (type == "task_started") {
        accum.taskRunning = true;
        accum.turnMessages.clear();
        if (const auto window = integerAt(payload, "model_context_window")) accum.ctxWindow = *window;
    } else if (type == "task_complete" || type == "turn_aborted") {
        accum.taskRunning = false;
        accum.openTools.clear();
    } else if (type == "user_message" || type == "agent_message") {
        if (const auto message = textAt(payload, "message"))
            addMessage(accum, false, type == "user_message", std::string(*message));
    } else if (type == "item_completed") {
        object item;
        if (payload["item"].get_object().get(item) != SUCCESS) return;
        const std::string_view itemType = textAt(item, "type").value_or("");
        if (itemType == "UserMessage" || itemType == "AgentMessage") {
            addMessage(accum, true, itemType == "UserMessage", itemText(item));
        } else if (itemType == "FileChange") {
            // Current Codex records an applied patch only this way; a failed or declined one changed nothing.
            object changes;
            // A missing status counts as completed.
            const auto status = textAt(item, "status");
            if ((!status || *status == "completed") && item["changes"].get_object().get(changes) == SUCCESS)
                countPatch(changes, textAt(item, "id"), accum);
        }
    } else if (type == "token_count") {
        object info;
        if (payload["info"].get_object().get(info) != SUCCESS) return;
        // total takes the cumulative figures and replaces the previous ones. lastUsage holds the
        // latest request's figures, which buildSession uses for the context in use.
        if (const auto window = integerAt(info, "model_context_window")) accum.ctxWindow = *window;
        object usage;
        if (info["total_token_usage"].get_object().get(usage) == SUCCESS)
            accum.total = CodexSessionSource::codexTokenUsage(usage);
        if (info["last_token_usage"].get_object().get(usage) == SUCCESS)
            accum.lastUsage = CodexSessionSource::codexTokenUsage(usage);
    } else if (type == "patch_apply_end") {
        object changes;
        if (payload["changes"].get_object().get(changes) == SUCCESS)
            countPatch(changes, textAt(payload, "call_id"), accum);
    }
}

// The first file a free-form patch ("*** Begin Patch" …) adds, updates or deletes.
std::optional<std::string> patchTarget(std::string_view patch) {
    // Returns the first marker line that has a non-empty path. A trailing CR is stripped so CRLF
    // patches match. For example, "*** Begin Patch\n*** Update File: src/a.cpp" yields
    // "src/a.cpp".
    static constexpr std::string_view kMarkers[] = {"*** Update File: ", "*** Add File: ", "*** Delete File: "};
    std::size_t start = 0;
    while (start < patch.size()) {
        std::size_t end = patch.find('\n', start);
        if (end == std::string_view::npos) end = patch.size();
        std::string_view line = patch.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        for (const std::string_view marker : kMarkers) {
            if (line.starts_with(marker) && line.size() > marker.size()) return std::string(line.substr(marker.size()));
        }
        start = end + 1;
    }
    return std::nullopt;
}

void applyResponseItem(object payload, Accum &accum) {
    const std::string_view type = textAt(payload, "type").value_or("");
    if (type == "function_call" || type == "custom_tool_call") {
        // A call with no string name is shown as "tool".
        const std::string name(textAt(payload, "name").value_or("tool"));
        const auto callID = textAt(payload, "call_id");
        std::optional<std::string> arg;
        if (type == "function_call") {
            arg = CodexSessionSource::codexToolArgument(name, textAt(payload, "arguments"));
        } else if (const auto input = textAt(payload, "input")) {
            // A free-form tool's input is plain text: for the patch tool, the patch itself.
            arg = lowercasedUtf8(name) == "apply_patch" ? patchTarget(*input)
                                                        : CodexSessionSource::codexToolArgument(name, *input);
        }
        // Without a call id no output can close the call: it stays open until the task ends.
        accum.openTools.push_back({callID ? std::string(*callID) : newUuidText(), name, std::move(arg)});
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
        // erase_if removes every open entry with this id. An output without a call_id closes
        // nothing.
        if (const auto callID = textAt(payload, "call_id"))
            std::erase_if(accum.openTools, [&](const CodexSessionSource::OpenTool &t) { return t.callID == *callID; });
    }
}

} // namespace

// reader is built from the filePath member, which depends on filePath being declared before reader
// so it is already set.
CodexSessionSource::Accum::Accum(std::string path, std::string thread)
    : filePath(std::move(path)), reader(std::make_unique<JSONLReader>(filePath)), threadID(std::move(thread)) {}

// Only per-file running state is cleared; token counts, messages, line counts and dedup windows
// carry over to the new rollout.
void CodexSessionSource::Accum::switchFile(const std::string &path) {
    filePath = path;
    reader = std::make_unique<JSONLReader>(filePath);
    openTools.clear();
    taskRunning = false;
}

void CodexSessionSource::Accum::reset() {
    model.clear();
    cliVersion.clear();
    ctxWindow = 0;
    total = {};
    lastUsage = {};
    taskRunning = false;
    startTime.reset();
    linesAdded = 0;
    linesRemoved = 0;
    files.clear();
    openTools.clear();
    messages.clear();
    firstPrompt.clear();
    turnMessages.clear();
    countedPatches.clear();
}

void CodexSessionSource::Accum::appendMessage(ChatMessage message) {
    messages.push_back(std::move(message));
    while (messages.size() > kMaxMessages)
        messages.pop_front();
}

// With no quiet period, a thread counts as running while a task or a tool call is open, or for 8 s
// after the last typed line: read 5 s ago is running, 9 s ago is waiting. The min check skips now
// - min, which could overflow.
SessionStatus CodexSessionSource::Accum::status(TimePoint now) const {
    if (taskRunning || !openTools.empty()) return SessionStatus::running;
    if (lastActivity != TimePoint::min() && now - lastActivity < kQuietBeforeWaiting) return SessionStatus::running;
    return SessionStatus::waiting;
}

// The CLI version is the only row, and it is omitted while that version is unknown.
SessionAccount CodexSessionSource::Accum::account() const {
    SessionAccount account;
    if (!cliVersion.empty()) account.rows.push_back({"CLI", "v" + cliVersion});
    return account;
}

TokenUsage CodexSessionSource::codexTokenUsage(object usage) {
    // Codex passes on OpenAI's counts, where "input_tokens" includes the cached ones: the input
    // without the cache is the difference, or cached tokens would count twice (in the session's
    // input and in the context in use).
    const int64_t input = countAt(usage, "input_tokens");
    // For example, input_tokens 1000 with cached 800 gives 200 uncached input and 800 cache reads.
    // If cached exceeds input, the uncached input is 0 rather than negative.
    const int64_t cached = countAt(usage, "cached_input_tokens");
    return {input > cached ? input - cached : 0, countAt(usage, "output_tokens"), cached,
            countAt(usage, "cache_write_input_tokens")};
}

// arguments must be JSON text for an object; otherwise, including plain text that is not an
// object, the result is nullopt. The first key in the tool's list that holds a string wins:
// exec_command {"cmd":"ls"} gives "ls", and an unknown tool with {"query":"x"} gives "x".
std::optional<std::string> CodexSessionSource::codexToolArgument(std::string_view name,
                                                                 std::optional<std::string_view> arguments) {
    if (!arguments) return std::nullopt;
    // The parser is local, so the value is copied into a std::string before the parser and its
    // views go away.
    simdjson::dom::parser parser;
    object input;
    if (parser.parse(arguments->data(), arguments->size()).get_object().get(input) != SUCCESS) return std::nullopt;
    const std::string lower = lowercasedUtf8(name);
    static constexpr std::string_view kCommandKeys[] = {"cmd", "command"};
    static constexpr std::string_view kFileKeys[] = {"path", "file_path"};
    static constexpr std::string_view kOtherKeys[] = {"path", "cmd", "query"};
    std::span<const std::string_view> keys = kOtherKeys;
    // Tool names are matched lowercased.
    if (lower == "exec_command" || lower == "shell")
        keys = kCommandKeys;
    else if (lower == "apply_patch" || lower == "edit_file")
        keys = kFileKeys;
    for (const std::string_view key : keys) {
        if (const auto value = textAt(input, key)) return std::string(*value);
    }
    return std::nullopt;
}

void CodexSessionSource::ingestNewLines(Accum &accum) {
    // The time is read once, so every line read in this pass sets the same lastActivity.
    const TimePoint now = m_clock.now();
    bool resetDone = false;
    accum.reader->readNewLines([&](object line) {
        // A rewind is checked at the first line, so the record is reset before the rereading
        // begins and the reread lines replace the old counts instead of adding to them.
        if (!resetDone && accum.reader->didRewind()) {
            accum.reset(); // the file was cut short: what it holds now is read again from its start
            resetDone = true;
        }
        ingestLine(accum, line, now);
    });
    // A rewind that yields no lines, such as a file cut to empty, still clears the record.
    if (!resetDone && accum.reader->didRewind()) accum.reset();
}

void CodexSessionSource::ingestLine(Accum &accum, object line, TimePoint now) {
    std::optional<std::string_view> type, timestamp;
    object payload;
    bool hasPayload = false;
    // The fields are scanned once; a repeated key overrides the earlier one, and a non-object
    // payload leaves hasPayload false.
    for (const auto field : line) {
        const std::string_view key = field.key;
        std::string_view s;
        if (key == "type" && field.value.get_string().get(s) == SUCCESS)
            type = s;
        else if (key == "timestamp" && field.value.get_string().get(s) == SUCCESS)
            timestamp = s;
        else if (key == "payload")
            hasPayload = field.value.get_object().get(payload) == SUCCESS;
    }
    // A line without a string type is ignored entirely and does not even count as activity.
    if (!type) return;
    accum.lastActivity = now;
    // The start time is taken only while none is set, so the earliest timestamped line that sets
    // one wins.
    if (!accum.startTime && timestamp) accum.startTime = parseIso8601(*timestamp);
    if (!hasPayload) return; // an empty payload changes nothing of any kind

    if (*type == "session_meta") {
        if (const auto version = textAt(payload, "cli_version"); version && !version->empty())
            accum.cliVersion = std::string(*version);
    } else if (*type == "turn_context") {
        if (const auto model = textAt(payload, "model"); model && !model->empty()) accum.model = std::string(*model);
    } else if (*type == "event_msg") {
        applyEventMessage(payload, accum);
    } else if (*type == "response_item") {
        applyResponseItem(payload, accum);
    }
}

Session CodexSessionSource::buildSession(const Accum &accum, const LiveProcess &process) const {
    // The window is floored at 1, so a thread that never reported one shows a 1-token window with
    // at most 1 used. Example: input 200 + cacheRead 800 + cacheWrite 0 gives a context of 1000,
    // and with a window of 272000, used is 1000.
    const int64_t window = accum.ctxWindow < 1 ? 1 : accum.ctxWindow;
    const int64_t context =
        saturatingAdd(saturatingAdd(accum.lastUsage.input, accum.lastUsage.cacheRead), accum.lastUsage.cacheWrite);
    const int64_t used = std::min(window, context);
    const SessionStatus status = accum.status(m_clock.now());
    const bool running = status == SessionStatus::running;

    // Trailing slashes are trimmed and the last component kept: "/home/u/proj/" gives "proj". "/"
    // stays "/", and an empty cwd stays empty.
    std::string_view folder(process.cwd);
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    if (const std::size_t slash = folder.rfind('/'); slash != std::string_view::npos && folder.size() > 1)
        folder = folder.substr(slash + 1);

    Session s;
    s.id = "codex:" + accum.threadID;
    s.recordPath = accum.filePath;
    s.agent = AgentKind::codex;
    s.name = "Codex";
    s.project = std::string(folder);
    s.tokens = formatTokens(used);
    s.status = status;
    s.model = accum.model;
    s.ctxWindow = window;
    s.ctxUsed = used;
    s.live = running ? LiveState::thinking : LiveState::awaiting;
    // The label comes from the most recently opened tool, and only while the session counts as
    // running.
    if (running && !accum.openTools.empty())
        s.sub = activityLabel(accum.openTools.back().name, accum.openTools.back().arg);
    s.turnSec = 0;
    s.outTok = accum.total.output;
    s.inTok = accum.total.input;
    // cacheTok counts cache reads and writes together; cacheReadTok below keeps the reads alone.
    s.cacheTok = saturatingAdd(accum.total.cacheRead, accum.total.cacheWrite);
    s.costUsd = "\u2014";
    s.costBrl = "\u2014";
    s.account = accum.account();
    s.progress = SessionProgress::empty();
    s.thread.assign(accum.messages.begin(), accum.messages.end());
    // The first prompt is folded onto one line and shortened to 60 characters for the title.
    if (!accum.firstPrompt.empty()) s.title = truncateWithEllipsis(oneLine(accum.firstPrompt), 60);
    s.pid = process.pid;
    s.cwd = process.cwd;
    s.needsApproval = false;
    s.startedAt = accum.startTime;
    s.costUsdValue = 0;
    s.cacheReadTok = accum.total.cacheRead;
    // Line and file counts are set only once some changed path was recorded; otherwise the
    // Session's own defaults stay.
    if (!accum.files.empty()) {
        s.linesAdded = accum.linesAdded;
        s.linesRemoved = accum.linesRemoved;
        s.filesChanged = static_cast<int64_t>(accum.files.size());
    }
    return s;
}

} // namespace wenlow
