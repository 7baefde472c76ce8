#include "integrations/installers.h"

#include "integrations/hook_scripts.h"
#include "integrations/opencode_plugin.h"
#include "platform/atomic_file.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <vector>
#include <optional>
#include <sys/stat.h>

namespace wenlow {
namespace {

constexpr auto kClaudeScriptName = "wenlow-hook.py";
constexpr auto kCodexScriptName = "wenlow-codex-hook.py";
constexpr auto kClaudeCommand = "python3 ~/.claude/hooks/wenlow-hook.py";
constexpr auto kCodexCommand = "python3 ~/.codex/hooks/wenlow-codex-hook.py";

struct ClaudeEvent {
    const char *name;
    int timeout;
};
constexpr ClaudeEvent kClaudeEvents[] = {{"PermissionRequest", 320}, {"SessionStart", 5}, {"UserPromptSubmit", 5}};
constexpr const char *kCodexEvents[] = {"SessionStart", "UserPromptSubmit", "PreToolUse",
                                        "PostToolUse",  "PermissionRequest", "Stop"};
constexpr int kCodexTimeout = 320;

std::atomic<bool> gLegacyMigrated{false};

QString home() { return paths::homeDir(); }
QString claudeFolder() { return home() + QStringLiteral("/.claude"); }
QString claudeScriptPath() { return claudeFolder() + QStringLiteral("/hooks/") + QLatin1String(kClaudeScriptName); }
QString claudeSettingsPath() { return claudeFolder() + QStringLiteral("/settings.json"); }
QString codexFolder() { return home() + QStringLiteral("/.codex"); }
QString codexScriptPath() { return codexFolder() + QStringLiteral("/hooks/") + QLatin1String(kCodexScriptName); }
QString codexHooksPath() { return codexFolder() + QStringLiteral("/hooks.json"); }
QString codexConfigPath() { return codexFolder() + QStringLiteral("/config.toml"); }

// OpenCode follows the XDG layout on Linux, so its folder moves with XDG_CONFIG_HOME.
QString openCodeFolder() {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString base = (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) ? xdg : home() + QStringLiteral("/.config");
    return base + QStringLiteral("/opencode");
}
QString openCodePluginPath() { return openCodeFolder() + QStringLiteral("/plugin/wenlow.js"); }
// The terminal interface loads only the plugins its tui.json lists; the entry is relative to that file.
constexpr auto kOpenCodeViewEntry = "./wenlow-view.js";
QString openCodeViewPluginPath() { return openCodeFolder() + QStringLiteral("/wenlow-view.js"); }
QString openCodeTuiConfigPath() { return openCodeFolder() + QStringLiteral("/tui.json"); }

Settings &settings() { return Settings::shared(); }
bool flag(const char *key) { return settings().boolValue(QLatin1String(key)).value_or(false); }
qint64 version(const char *key) { return settings().intValue(QLatin1String(key)).value_or(0); }
void markInstalled(const char *flagKey, const char *versionKey) {
    settings().setValue(QLatin1String(flagKey), true);
    settings().setValue(QLatin1String(versionKey), kApprovalsScriptVersion);
}
bool upToDate(const char *flagKey, const char *versionKey) {
    return flag(flagKey) && version(versionKey) > kApprovalsScriptVersion - 1;
}

// A JSON file of another tool, read so that a file we do not understand is never replaced.
struct JsonFile {
    enum class State { Missing, Object, Foreign } state = State::Missing;
    QJsonObject object;
    QString problem; // why it is Foreign
};

JsonFile readJsonFile(const QString &path) {
    JsonFile out;
    // Without blocking, regular files only, with a cap: the file is another program's.
    const RegularFileRead file = readRegularFile(path, kMaxConfigBytes);
    if (file.error == RegularFileError::Missing) return out;
    if (!file.bytes) {
        out.state = JsonFile::State::Foreign;
        out.problem = QStringLiteral("%1 cannot be read: %2").arg(path, regularFileProblem(file.error));
        return out;
    }
    const QByteArray &data = *file.bytes;
    if (data.trimmed().isEmpty()) { // an empty file holds nothing to lose
        out.state = JsonFile::State::Object;
        return out;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        out.state = JsonFile::State::Foreign;
        out.problem = QStringLiteral("%1 is not a JSON object; left as it was").arg(path);
        return out;
    }
    out.state = JsonFile::State::Object;
    out.object = doc.object();
    return out;
}

QJsonObject readObjectForInstall(const QString &path) {
    JsonFile file = readJsonFile(path);
    if (file.state == JsonFile::State::Foreign) throw InstallError(file.problem.toStdString());
    return file.object;
}

bool belongsToUs(const QJsonObject &entry, QLatin1String scriptName) {
    const QJsonArray hooks = entry.value(QStringLiteral("hooks")).toArray();
    for (const QJsonValue &h : hooks) {
        const QJsonValue command = h.toObject().value(QStringLiteral("command"));
        if (command.isString() && command.toString().contains(scriptName)) return true;
    }
    return false;
}

// A list that also holds something other than objects is still the user's list: our group is
// appended to it rather than put in its place, so other tools' groups in it are not lost.
void addGroup(QJsonObject &hooks, const QString &event, const QJsonObject &group, QLatin1String scriptName) {
    const QJsonValue current = hooks.value(event);
    if (!current.isArray()) {
        hooks.insert(event, QJsonArray{group});
        return;
    }
    QJsonArray list = current.toArray();
    for (const QJsonValue &e : list)
        if (e.isObject() && belongsToUs(e.toObject(), scriptName)) return;
    list.append(group);
    hooks.insert(event, list);
}

// Removes our entries from every event of the file's "hooks" object and writes it back when
// anything changed. True when the file no longer names our script afterwards (also when it is
// missing or never did); false, logged, when it still may: unreadable, not an object we can edit
// while it mentions the script, or the write failed.
bool removeOurEntries(const QString &path, QLatin1String scriptName) {
    JsonFile file = readJsonFile(path);
    if (file.state == JsonFile::State::Missing) return true;
    if (file.state == JsonFile::State::Foreign) {
        // A file we cannot parse is never rewritten; it only blocks when it may still run our script.
        // Read the same bounded, non-blocking way: a FIFO or an endless device must not stall the switch.
        const RegularFileRead raw = readRegularFile(path, kMaxConfigBytes);
        if (raw.bytes && !raw.bytes->contains(QByteArray(scriptName.data(), scriptName.size()))) return true;
        logLine(QStringLiteral("Wenlow: ") + file.problem);
        return false;
    }
    QJsonObject root = file.object;
    const QJsonValue hooksValue = root.value(QStringLiteral("hooks"));
    if (!hooksValue.isObject()) return true;
    QJsonObject hooks = hooksValue.toObject();
    bool changed = false;
    for (const QString &key : hooks.keys()) {
        const QJsonValue v = hooks.value(key);
        if (!v.isArray()) continue;
        QJsonArray kept;
        const QJsonArray list = v.toArray();
        for (const QJsonValue &e : list)
            if (!e.isObject() || !belongsToUs(e.toObject(), scriptName)) kept.append(e);
        if (kept.size() == list.size()) continue;
        changed = true;
        if (kept.isEmpty()) hooks.remove(key);
        else hooks.insert(key, kept);
    }
    if (!changed) return true;
    if (hooks.isEmpty()) root.remove(QStringLiteral("hooks"));
    else root.insert(QStringLiteral("hooks"), hooks);
    try {
        writeJSONAtomically(root, path);
    } catch (const InstallError &e) {
        logLine(QStringLiteral("Wenlow: %1").arg(QString::fromStdString(e.what())));
        return false;
    }
    return true;
}

void makeFolder(const QString &path) {
    if (!QDir().mkpath(path)) throw InstallError(QStringLiteral("cannot create %1").arg(path).toStdString());
}

void writeScript(const QString &path, const std::string &text, mode_t mode) {
    makeFolder(QFileInfo(path).absolutePath());
    const AtomicWriteResult r = writeFileAtomically(path, QByteArray::fromStdString(text), mode);
    if (!r) throw InstallError(QStringLiteral("cannot write %1: %2").arg(path, r.error).toStdString());
    // writeFileAtomically sets the mode already; this keeps the step explicit should that change.
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0)
        throw InstallError(QStringLiteral("cannot set the mode of %1").arg(path).toStdString());
}

QJsonObject commandHook(const char *command, int timeout) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("command")},
                       {QStringLiteral("command"), QLatin1String(command)},
                       {QStringLiteral("timeout"), timeout}};
}

// True when the file is gone afterwards.
bool deleteFile(const QString &path) { return QFile::remove(path) || !QFileInfo(path).exists(); }

// Entries out of `settingsPath`, then the script, then the flag; stops at the first file it cannot change.
UninstallResult uninstallHook(const QString &settingsPath, const QString &scriptPath, QLatin1String scriptName,
                              const char *flagKey) {
    if (!removeOurEntries(settingsPath, scriptName)) return {false, settingsPath};
    // The settings no longer run it, so a script that cannot be deleted is only a leftover file.
    if (!deleteFile(scriptPath)) logLine(QStringLiteral("Wenlow: cannot delete %1").arg(scriptPath));
    settings().setValue(QLatin1String(flagKey), false);
    return {};
}

// ---- config.toml -------------------------------------------------------------------------

// A line-oriented reading of TOML that is just deep enough to tell where statements start, so a
// "[features]" inside a string, a comment or an array is not taken for the table header.
struct TomlScanner {
    enum class Str { None, MultiBasic, MultiLiteral } str = Str::None;
    int depth = 0; // open arrays and inline tables of a value spanning lines

    bool atStatementStart() const { return str == Str::None && depth == 0; }

    // Walks one line from `from`, updating the multi-line state; `value` says whether brackets count.
    // Returns false on something it cannot follow (an unterminated single-line string).
    bool scan(std::string_view line, size_t from, bool value) {
        size_t i = from;
        while (i < line.size()) {
            if (str == Str::MultiBasic) {
                if (line[i] == '\\') { i += 2; continue; }
                if (line.compare(i, 3, "\"\"\"") == 0) {
                    i += 3;
                    while (i < line.size() && line[i] == '"') ++i; // up to two quotes may close with it
                    str = Str::None;
                    continue;
                }
                ++i;
                continue;
            }
            if (str == Str::MultiLiteral) {
                if (line.compare(i, 3, "'''") == 0) {
                    i += 3;
                    while (i < line.size() && line[i] == '\'') ++i;
                    str = Str::None;
                    continue;
                }
                ++i;
                continue;
            }
            const char c = line[i];
            if (c == '#') return true;
            if (line.compare(i, 3, "\"\"\"") == 0) { str = Str::MultiBasic; i += 3; continue; }
            if (line.compare(i, 3, "'''") == 0) { str = Str::MultiLiteral; i += 3; continue; }
            if (c == '"') {
                ++i;
                while (i < line.size() && line[i] != '"') i += (line[i] == '\\') ? 2 : 1;
                if (i >= line.size()) return false;
                ++i;
                continue;
            }
            if (c == '\'') {
                const size_t end = line.find('\'', i + 1);
                if (end == std::string_view::npos) return false;
                i = end + 1;
                continue;
            }
            if (value && (c == '[' || c == '{')) ++depth;
            if (value && (c == ']' || c == '}')) --depth;
            if (depth < 0) return false;
            ++i;
        }
        return true;
    }
};

std::string_view trimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// Reads one key segment (bare, "basic" or 'literal') at the start of `s`; returns its text and
// how many characters it took, or nothing when `s` does not start with a key.
std::optional<std::pair<std::string, size_t>> keySegment(std::string_view s) {
    if (s.empty()) return std::nullopt;
    if (s[0] == '"' || s[0] == '\'') {
        const char q = s[0];
        std::string text;
        size_t i = 1;
        while (i < s.size() && s[i] != q) {
            if (q == '"' && s[i] == '\\') {
                if (i + 1 >= s.size()) return std::nullopt;
                text += s[i + 1]; // good enough to recognise "features"
                i += 2;
                continue;
            }
            text += s[i++];
        }
        if (i >= s.size()) return std::nullopt;
        return std::make_pair(text, i + 1);
    }
    size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-')) ++i;
    if (i == 0) return std::nullopt;
    return std::make_pair(std::string(s.substr(0, i)), i);
}

// Splits a dotted key at the start of `s` into its segments; `used` receives how far it read.
std::optional<std::vector<std::string>> dottedKey(std::string_view s, size_t &used) {
    std::vector<std::string> parts;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        auto seg = keySegment(s.substr(i));
        if (!seg) return std::nullopt;
        parts.push_back(seg->first);
        i += seg->second;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i < s.size() && s[i] == '.') { ++i; continue; }
        break;
    }
    used = i;
    return parts;
}

} // namespace

QString regularFileProblem(RegularFileError error) {
    switch (error) {
    case RegularFileError::None: break;
    case RegularFileError::Missing: return QStringLiteral("no such file");
    case RegularFileError::NotRegular: return QStringLiteral("not a regular file");
    case RegularFileError::TooLarge: return QStringLiteral("file too large");
    case RegularFileError::Unreadable: return QStringLiteral("permission denied or I/O error");
    }
    return QString();
}

CodexFeatureEdit addCodexHooksFeature(const std::string &toml) {
    using R = CodexFeatureEdit::Result;
    if (toml.find("codex_hooks") != std::string::npos) return {R::Unchanged, {}};

    // Line starts of the text, so an insertion lands between whole lines.
    std::vector<size_t> starts;
    for (size_t i = 0; i <= toml.size();) {
        starts.push_back(i);
        const size_t nl = toml.find('\n', i);
        if (nl == std::string::npos) break;
        i = nl + 1;
    }

    TomlScanner scanner;
    bool atRoot = true;
    std::optional<size_t> insertAfterHeader;  // offset just after the "[features]" header line
    std::optional<size_t> insertBeforeDotted; // offset of a root "features.x = ..." line
    bool rootFeaturesValue = false;           // "features = ..." at the root: cannot be extended safely

    for (size_t n = 0; n < starts.size(); ++n) {
        const size_t begin = starts[n];
        if (begin >= toml.size()) break;
        size_t end = toml.find('\n', begin);
        const size_t next = (end == std::string::npos) ? toml.size() : end + 1;
        if (end == std::string::npos) end = toml.size();
        std::string_view line(toml.data() + begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (!scanner.atStatementStart()) {
            if (!scanner.scan(line, 0, true)) return {R::Unsafe, {}};
            continue;
        }
        const std::string_view body = trimLeft(line);
        const size_t indent = line.size() - body.size();
        if (body.empty() || body[0] == '#') continue;
        if (body[0] == '[') {
            const bool arrayTable = body.size() > 1 && body[1] == '[';
            size_t used = 0;
            const auto key = dottedKey(body.substr(arrayTable ? 2 : 1), used);
            if (!key) return {R::Unsafe, {}};
            atRoot = false;
            if (key->size() == 1 && (*key)[0] == "features") {
                if (arrayTable) return {R::Unsafe, {}};
                if (!insertAfterHeader) insertAfterHeader = next;
            }
            const size_t close = indent + (arrayTable ? 2 : 1) + used;
            if (!scanner.scan(line, close, false)) return {R::Unsafe, {}};
            continue;
        }
        size_t used = 0;
        const auto key = dottedKey(body, used);
        if (!key) return {R::Unsafe, {}};
        const size_t eq = indent + used;
        if (eq >= line.size() || line[eq] != '=') return {R::Unsafe, {}};
        if (atRoot && (*key)[0] == "features") {
            if (key->size() == 1) rootFeaturesValue = true;
            else if (!insertBeforeDotted) insertBeforeDotted = begin;
        }
        if (!scanner.scan(line, eq + 1, true)) return {R::Unsafe, {}};
    }
    // A value or string still open at the end: we did not understand the file.
    if (!scanner.atStatementStart()) return {R::Unsafe, {}};

    std::string out = toml;
    if (insertAfterHeader) {
        size_t at = *insertAfterHeader;
        std::string add = "codex_hooks = true\n";
        if (at == toml.size() && (toml.empty() || toml.back() != '\n')) add = "\n" + add;
        out.insert(at, add);
        return {R::Edited, std::move(out)};
    }
    if (rootFeaturesValue) return {R::Unsafe, {}};
    if (insertBeforeDotted) {
        out.insert(*insertBeforeDotted, "features.codex_hooks = true\n");
        return {R::Edited, std::move(out)};
    }
    out += "\n[features]\ncodex_hooks = true\n";
    return {R::Edited, std::move(out)};
}

bool enableCodexHooksFeature() {
    const QString path = codexConfigPath();
    const RegularFileRead file = readRegularFile(path, kMaxConfigBytes);
    if (file.error == RegularFileError::Missing) return true;
    if (!file.bytes) {
        logLine(QStringLiteral("Wenlow: %1 cannot be read (%2); hooks feature not switched on")
                    .arg(path, regularFileProblem(file.error)));
        return false;
    }
    const QByteArray &data = *file.bytes;
    QStringDecoder decoder(QStringDecoder::Utf8);
    (void)QString(decoder.decode(data));
    if (decoder.hasError()) {
        logLine(QStringLiteral("Wenlow: %1 is not UTF-8; left as it was").arg(path));
        return false;
    }
    const CodexFeatureEdit edit = addCodexHooksFeature(data.toStdString());
    switch (edit.result) {
    case CodexFeatureEdit::Result::Unchanged: return true;
    case CodexFeatureEdit::Result::Unsafe:
        logLine(QStringLiteral("Wenlow: cannot add codex_hooks to %1 safely; left as it was").arg(path));
        return false;
    case CodexFeatureEdit::Result::Edited: break;
    }
    const AtomicWriteResult r = replaceFileKeepingMode(path, QByteArray::fromStdString(edit.text));
    if (!r) {
        logLine(QStringLiteral("Wenlow: cannot write %1: %2").arg(path, r.error));
        return false;
    }
    return true;
}

// ---- JSON files ----------------------------------------------------------------------------

QJsonObject readClaudeSettings() {
    JsonFile file = readJsonFile(claudeSettingsPath());
    return file.state == JsonFile::State::Object ? file.object : QJsonObject{};
}

void writeJSONAtomically(const QJsonObject &object, const QString &path) {
    const QByteArray data = writeJson(object, JsonWriteOptions{.pretty = true, .escapeSlash = false});
    makeFolder(QFileInfo(path).absolutePath());
    const AtomicWriteResult r = replaceFileKeepingMode(path, data);
    if (!r) throw InstallError(QStringLiteral("cannot write %1: %2").arg(path, r.error).toStdString());
}

// ---- flags ---------------------------------------------------------------------------------

void migrateLegacyApprovalsFlag() {
    if (gLegacyMigrated.exchange(true)) return;
    const QString legacy = QLatin1String(kLegacyApprovalsInstalledKey);
    if (!settings().boolValue(legacy).value_or(false)) return;
    for (const char *key : {kApprovalsInstalledClaudeKey, kApprovalsInstalledOpenCodeKey})
        if (!settings().contains(QLatin1String(key))) settings().setValue(QLatin1String(key), true);
    settings().remove(legacy);
}

void resetLegacyMigrationForTesting() { gLegacyMigrated.store(false); }

bool anyAgentFolder() {
    for (const QString &folder : {claudeFolder(), openCodeFolder(), codexFolder()})
        if (QFileInfo(folder).isDir()) return true;
    return false;
}

bool anyApprovalsInstalled() {
    migrateLegacyApprovalsFlag();
    return flag(kApprovalsInstalledClaudeKey) || flag(kApprovalsInstalledOpenCodeKey) ||
           flag(kApprovalsInstalledCodexKey);
}

// ---- Claude Code ---------------------------------------------------------------------------

void installClaudeApprovals() {
    writeScript(claudeScriptPath(), claudeHookScript(), 0755);
    QJsonObject root = readObjectForInstall(claudeSettingsPath());
    QJsonObject hooks = root.value(QStringLiteral("hooks")).toObject();
    for (const ClaudeEvent &ev : kClaudeEvents) {
        const QJsonObject group{{QStringLiteral("matcher"), QStringLiteral("*")},
                                {QStringLiteral("hooks"), QJsonArray{commandHook(kClaudeCommand, ev.timeout)}}};
        addGroup(hooks, QLatin1String(ev.name), group, QLatin1String(kClaudeScriptName));
    }
    root.insert(QStringLiteral("hooks"), hooks);
    writeJSONAtomically(root, claudeSettingsPath());
}

bool ensureClaudeApprovals() {
    migrateLegacyApprovalsFlag();
    const bool wasInstalled = flag(kApprovalsInstalledClaudeKey);
    if (upToDate(kApprovalsInstalledClaudeKey, kApprovalsScriptVersionClaudeKey)) return false;
    try {
        installClaudeApprovals();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("Wenlow: falha ao instalar aprovações (Claude): ") + QString::fromUtf8(e.what()));
        return false;
    }
    markInstalled(kApprovalsInstalledClaudeKey, kApprovalsScriptVersionClaudeKey);
    return !wasInstalled;
}

UninstallResult uninstallClaudeApprovals() {
    return uninstallHook(claudeSettingsPath(), claudeScriptPath(), QLatin1String(kClaudeScriptName),
                         kApprovalsInstalledClaudeKey);
}

// ---- OpenCode ------------------------------------------------------------------------------

namespace {

bool namesViewPlugin(const QJsonValue &entry) {
    // An entry is a module path or [path, options].
    const QJsonValue path = entry.isArray() ? entry.toArray().at(0) : entry;
    return path.isString() && path.toString().endsWith(QLatin1String("wenlow-view.js"));
}

// The view plugin tells wenlow.js which conversation the terminal shows. Without it (a tui.json we
// cannot parse is left alone) prompts follow the process's own activity as before, so a failure
// here is logged and does not undo the rest of the installation.
void installOpenCodeView() {
    try {
        QJsonObject root = readObjectForInstall(openCodeTuiConfigPath());
        writeScript(openCodeViewPluginPath(), openCodeViewPluginText(), 0644);
        const QJsonValue current = root.value(QStringLiteral("plugin"));
        if (!current.isUndefined() && !current.isArray())
            throw InstallError(QStringLiteral("%1: \"plugin\" is not a list; left as it was")
                                   .arg(openCodeTuiConfigPath())
                                   .toStdString());
        QJsonArray list = current.toArray();
        if (std::any_of(list.begin(), list.end(), namesViewPlugin)) return;
        list.append(QLatin1String(kOpenCodeViewEntry));
        root.insert(QStringLiteral("plugin"), list);
        writeJSONAtomically(root, openCodeTuiConfigPath());
    } catch (const std::exception &e) {
        logLine(QStringLiteral("Wenlow: OpenCode's terminal view not installed: ") + QString::fromUtf8(e.what()));
    }
}

// True when tui.json no longer lists the view plugin (also when it is missing or never did).
bool removeOpenCodeView() {
    JsonFile file = readJsonFile(openCodeTuiConfigPath());
    if (file.state == JsonFile::State::Foreign) {
        const RegularFileRead raw = readRegularFile(openCodeTuiConfigPath(), kMaxConfigBytes);
        if (raw.bytes && !raw.bytes->contains("wenlow-view.js")) return true;
        logLine(QStringLiteral("Wenlow: ") + file.problem);
        return false;
    }
    if (file.state == JsonFile::State::Object && file.object.value(QStringLiteral("plugin")).isArray()) {
        QJsonObject root = file.object;
        const QJsonArray list = root.value(QStringLiteral("plugin")).toArray();
        QJsonArray kept;
        for (const QJsonValue &entry : list)
            if (!namesViewPlugin(entry)) kept.append(entry);
        if (kept.size() != list.size()) {
            if (kept.isEmpty()) root.remove(QStringLiteral("plugin"));
            else root.insert(QStringLiteral("plugin"), kept);
            try {
                writeJSONAtomically(root, openCodeTuiConfigPath());
            } catch (const InstallError &e) {
                logLine(QStringLiteral("Wenlow: %1").arg(QString::fromStdString(e.what())));
                return false;
            }
        }
    }
    deleteFile(openCodeViewPluginPath());
    return true;
}

} // namespace

bool ensureOpenCodeApprovals() {
    migrateLegacyApprovalsFlag();
    if (!QFileInfo(openCodeFolder()).isDir()) return false;
    const bool wasInstalled = flag(kApprovalsInstalledOpenCodeKey);
    if (upToDate(kApprovalsInstalledOpenCodeKey, kApprovalsScriptVersionOpenCodeKey)) return false;
    try {
        writeScript(openCodePluginPath(), openCodePluginText(), 0644);
        installOpenCodeView();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("Wenlow: falha ao instalar aprovações (OpenCode): ") + QString::fromUtf8(e.what()));
        return false;
    }
    markInstalled(kApprovalsInstalledOpenCodeKey, kApprovalsScriptVersionOpenCodeKey);
    return !wasInstalled;
}

UninstallResult uninstallOpenCodeApprovals() {
    if (!removeOpenCodeView()) return {false, openCodeTuiConfigPath()};
    // OpenCode loads every file of its plugin folder: the plugin is installed for as long as it is there.
    if (!deleteFile(openCodePluginPath())) {
        logLine(QStringLiteral("Wenlow: cannot delete %1").arg(openCodePluginPath()));
        return {false, openCodePluginPath()};
    }
    settings().setValue(QLatin1String(kApprovalsInstalledOpenCodeKey), false);
    return {};
}

// ---- Codex ---------------------------------------------------------------------------------

void installCodexApprovals() {
    writeScript(codexScriptPath(), codexHookScript(), 0755);
    QJsonObject root = readObjectForInstall(codexHooksPath());
    QJsonObject hooks = root.value(QStringLiteral("hooks")).toObject();
    const QJsonObject group{{QStringLiteral("hooks"), QJsonArray{commandHook(kCodexCommand, kCodexTimeout)}}};
    for (const char *event : kCodexEvents) addGroup(hooks, QLatin1String(event), group, QLatin1String(kCodexScriptName));
    root.insert(QStringLiteral("hooks"), hooks);
    writeJSONAtomically(root, codexHooksPath());
    if (!enableCodexHooksFeature())
        throw InstallError(QStringLiteral("could not switch on the hooks feature in %1").arg(codexConfigPath()).toStdString());
}

bool ensureCodexApprovals() {
    const bool wasInstalled = flag(kApprovalsInstalledCodexKey);
    if (upToDate(kApprovalsInstalledCodexKey, kApprovalsScriptVersionCodexKey)) return false;
    if (!QFileInfo(codexFolder()).isDir()) return false;
    try {
        installCodexApprovals();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("Wenlow: falha ao instalar aprovações (Codex): ") + QString::fromUtf8(e.what()));
        return false;
    }
    markInstalled(kApprovalsInstalledCodexKey, kApprovalsScriptVersionCodexKey);
    return !wasInstalled;
}

UninstallResult uninstallCodexApprovals() {
    return uninstallHook(codexHooksPath(), codexScriptPath(), QLatin1String(kCodexScriptName),
                         kApprovalsInstalledCodexKey);
}

} // namespace wenlow
