// Where a Claude Code process's transcript is, the per-transcript state kept between passes,
// and the account read from Claude Code's own settings.
#include "monitoring/claude_session_source.h"

#include "platform/regular_file.h"

#include "monitoring/formatters.h"
#include "monitoring/process_discovery.h"
#include "monitoring/process_stamp.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace wenlow {
namespace {

// Claude Code cuts longer folder names and appends a hash of its own.
constexpr std::size_t kMaxProjectNameLength = 200;

bool fileExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Session ids become part of a file path: only letters, digits, "-" and "_" are accepted, so a
// session map cannot point the source outside the project folder.
bool isSafeSessionId(const QString &id) {
    if (id.isEmpty())
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                        u == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Claude Code's folder name before any cut: one "-" per UTF-16 code unit that is not an ASCII
// letter or digit.
std::string sanitizedProjectName(std::string_view cwd) {
    std::string out;
    out.reserve(cwd.size());
    std::size_t i = 0;
    while (i < cwd.size()) {
        const auto c = static_cast<unsigned char>(cwd[i]);
        if (c < 0x80) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            out += alnum ? static_cast<char>(c) : '-';
            ++i;
            continue;
        }
        // A lead byte tells the sequence's length; four-byte sequences are outside the BMP and take
        // two UTF-16 code units. A stray byte decodes as one replacement character.
        std::size_t length = 1;
        int units = 1;
        if ((c & 0xE0) == 0xC0)
            length = 2;
        else if ((c & 0xF0) == 0xE0)
            length = 3;
        else if ((c & 0xF8) == 0xF0) {
            length = 4;
            units = 2;
        }
        bool valid = i + length <= cwd.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(cwd[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            length = 1;
            units = 1;
        }
        out.append(static_cast<std::size_t>(units), '-');
        i += length;
    }
    return out;
}

// The bytes of a regular file of at most `cap` bytes; none when it is anything else, larger, or cannot
// be read. Opened without blocking, so a pipe left under the name cannot stop the monitor.
std::optional<QByteArray> readSmallRegularFile(const std::string &path, std::size_t cap) {
    return readRegularFile(QString::fromStdString(path), cap).bytes;
}

// ~/.claude.json holds every project's history as well: large, but not without end.
constexpr std::size_t kClaudeConfigCap = 32 * 1024 * 1024;

std::optional<std::string> readText(const QJsonObject &object, const char *key) {
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString().toStdString();
}

} // namespace

ClaudeSessionSource::ClaudeSessionSource(const Clock &clock, std::string home, std::string appFolder)
    : SessionSource(AgentKind::claude), m_clock(clock), m_home(std::move(home)) {
    if (m_home.empty())
        m_home = paths::homeDir().toStdString();
    m_projectsRoot = m_home + "/.claude/projects";
    if (appFolder.empty())
        appFolder = paths::appFolder().toStdString();
    m_sessionMapFolder = appFolder + "/session-map";
}

std::optional<Session> ClaudeSessionSource::snapshot(const LiveProcess &process, double rate,
                                                     const PriceTable &prices) {
    if (!m_inPass)
        ++m_pass; // a snapshot on its own counts as a pass
    // Only what ties this very process to a session counts: the folder's newest transcript may be
    // another Claude Code's, and a prompt sent from its page would be typed into the wrong pane.
    const std::optional<std::string> sessionId = ownSessionId(process);
    if (!sessionId) {
        if (!m_inPass)
            forgetUnaskedAccums();
        return unknownConversation(process);
    }
    // A session that has not written its transcript yet (before its first prompt, right after
    // /clear) is still this process's: it is shown without a conversation.
    const std::optional<std::string> folder = projectFolder(process.cwd);
    const std::string transcript = (folder ? *folder : m_projectsRoot + '/' + projectDirectoryName(process.cwd)) +
                                   '/' + *sessionId + ".jsonl";

    Accum *state = nullptr;
    if (const auto it = m_accums.find(transcript); it != m_accums.end()) {
        state = it->second.get();
    } else {
        state = m_accums.emplace(transcript, std::make_unique<Accum>(transcript)).first->second.get();
        pruneAccums(transcript, process.cwd);
    }
    state->lastAskedPass = m_pass;
    if (!m_inPass)
        forgetUnaskedAccums();

    ingestNewLines(*state);
    Session session = buildSession(*state, process, rate, prices);
    session.conversationSince = registeredSince(process.pid, process.cwd, *sessionId);
    return session;
}

Session ClaudeSessionSource::unknownConversation(const LiveProcess &process) {
    Session s;
    s.id = "claude:process-" + std::to_string(process.pid);
    s.agent = AgentKind::claude;
    s.name = "Claude Code";
    s.project = projectLabel(process.cwd, {});
    s.tokens = formatTokens(0);
    s.status = SessionStatus::idle;
    s.live = LiveState::idle;
    s.costUsd = formatUSD(0);
    s.sub = QCoreApplication::translate("Wenlow", "Conversation not known yet").toStdString();
    s.pid = process.pid;
    s.cwd = process.cwd;
    s.conversationUnknown = true;
    return s;
}

std::optional<std::string> ClaudeSessionSource::ownSessionId(const LiveProcess &process) const {
    if (auto id = registeredSessionId(process.pid, process.cwd))
        return id;
    if (auto id = mappedSessionId(process.pid, process.cwd))
        return id;
    // The temporary folder lies outside the home: a process of another home (another user of the
    // machine's account, a test) holds one too. It counts once its transcript is in this home.
    std::optional<std::string> held = heldTasksSessionId(process.pid, process.cwd);
    const std::optional<std::string> folder = projectFolder(process.cwd);
    if (held && folder && fileExists(*folder + '/' + *held + ".jsonl"))
        return held;
    return std::nullopt;
}

std::string ClaudeSessionSource::projectDirectoryName(std::string_view cwd) {
    std::string name = sanitizedProjectName(cwd);
    if (name.size() > kMaxProjectNameLength) {
        name.resize(kMaxProjectNameLength);
        name += '-';
    }
    return name;
}

std::optional<std::string> ClaudeSessionSource::projectFolder(const std::string &cwd) const {
    const std::string name = sanitizedProjectName(cwd);
    if (name.size() <= kMaxProjectNameLength)
        return m_projectsRoot + '/' + name;

    // The hash after the cut is Claude Code's own: take the folder that begins with the cut name
    // and "-" (the first by name, should two long paths share their first 200 characters).
    const std::string prefix = name.substr(0, kMaxProjectNameLength) + '-';
    DIR *dir = ::opendir(m_projectsRoot.c_str());
    if (!dir)
        return std::nullopt;
    std::optional<std::string> best;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view entryName(entry->d_name);
        if (entryName.size() > prefix.size() && entryName.substr(0, prefix.size()) == prefix &&
            (!best || entryName < *best))
            best = std::string(entryName);
    }
    ::closedir(dir);
    if (!best)
        return std::nullopt;
    return m_projectsRoot + '/' + *best;
}

std::optional<std::string> ClaudeSessionSource::registeredSessionId(int32_t pid, const std::string &cwd) const {
    const std::optional<QByteArray> bytes =
        readSmallRegularFile(m_home + "/.claude/sessions/" + std::to_string(pid) + ".json", 64 * 1024);
    if (!bytes)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject entry = doc.object();
    if (entry.value(QLatin1String("pid")).toInteger(-1) != pid)
        return std::nullopt;
    // Written when the process started: one left behind by an ended Claude Code names another
    // process that had this id.
    const QJsonValue started = entry.value(QLatin1String("procStart"));
    if (!started.isUndefined() && !started.isNull() && !startedAt(pid, started)) return std::nullopt;
    return checkedSessionId(entry, "sessionId", cwd);
}

std::optional<int64_t> ClaudeSessionSource::registeredSince(int32_t pid, const std::string &cwd,
                                                           const std::string &sessionId) const {
    if (registeredSessionId(pid, cwd) != sessionId) return std::nullopt;
    const std::optional<QByteArray> bytes =
        readSmallRegularFile(m_home + "/.claude/sessions/" + std::to_string(pid) + ".json", 64 * 1024);
    if (!bytes) return std::nullopt;
    const QJsonObject entry = QJsonDocument::fromJson(*bytes).object();
    for (const char *key : {"sessionSince", "startedAt"}) {
        const QJsonValue value = entry.value(QLatin1String(key));
        if (value.isDouble() && value.toDouble() > 0) return int64_t(value.toDouble());
    }
    return std::nullopt;
}

std::optional<std::string> ClaudeSessionSource::mappedSessionId(int32_t pid, const std::string &cwd) const {
    const std::optional<QByteArray> bytes =
        readSmallRegularFile(m_sessionMapFolder + "/claude-" + std::to_string(pid) + ".json", 64 * 1024);
    if (!bytes)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject map = doc.object();
    // Trusted only while the process it names is the one that wrote it.
    if (!namesLiveProcess(map, pid)) return std::nullopt;
    return checkedSessionId(map, "session_id", cwd);
}

std::optional<std::string> ClaudeSessionSource::checkedSessionId(const QJsonObject &object, const char *key,
                                                                 const std::string &cwd) {
    const QJsonValue idValue = object.value(QLatin1String(key));
    if (!idValue.isString() || !isSafeSessionId(idValue.toString()))
        return std::nullopt;
    const QJsonValue recordedCwd = object.value(QLatin1String("cwd"));
    if (recordedCwd.isString() && !recordedCwd.toString().isEmpty()) {
        const QString ours = QString::fromStdString(cwd).normalized(QString::NormalizationForm_C);
        if (recordedCwd.toString().normalized(QString::NormalizationForm_C) != ours)
            return std::nullopt; // written for another process that had this id
    }
    return idValue.toString().toStdString();
}

std::optional<std::string> ClaudeSessionSource::heldTasksSessionId(int32_t pid, const std::string &cwd) const {
    // Claude Code holds its session's temporary folder open: <tmp>/claude-<uid>/<project key>/<session
    // id>/tasks. It keeps holding the old one after /clear, so two different ones prove nothing; and
    // a Claude Code run from its shell holds files inside its parent's folder, never the folder.
    const std::string key = projectDirectoryName(cwd);
    std::optional<std::string> found;
    bool ambiguous = false;
    const bool listed = forEachHeldDescriptor(pid, [&](std::string_view link, int, const char *) {
        constexpr std::string_view tasks = "/tasks";
        if (!link.ends_with(tasks))
            return;
        link.remove_suffix(tasks.size());
        const auto idSlash = link.rfind('/');
        if (idSlash == std::string_view::npos)
            return;
        const std::string_view id = link.substr(idSlash + 1);
        link = link.substr(0, idSlash);
        const auto keySlash = link.rfind('/');
        if (keySlash == std::string_view::npos || link.substr(keySlash + 1) != key)
            return;
        link = link.substr(0, keySlash);
        if (!link.substr(link.rfind('/') + 1).starts_with("claude-"))
            return;
        const QString qid = QString::fromUtf8(id.data(), qsizetype(id.size()));
        if (!isSafeSessionId(qid))
            return;
        if (found && *found != id)
            ambiguous = true;
        found = std::string(id);
    });
    if (!listed || ambiguous)
        return std::nullopt;
    return found;
}

void ClaudeSessionSource::pruneAccums(const std::string &current, const std::string &cwd) {
    const std::optional<std::string> prefix = projectFolder(cwd);
    if (!prefix)
        return;
    for (auto it = m_accums.begin(); it != m_accums.end();) {
        if (it->first != current && it->first.compare(0, prefix->size(), *prefix) == 0 && !fileExists(it->first))
            it = m_accums.erase(it);
        else
            ++it;
    }
}

// Transcripts that many passes in a row did not ask for belong to sessions that ended: their state goes.
void ClaudeSessionSource::forgetUnaskedAccums() {
    std::erase_if(m_accums,
                  [&](const auto &entry) { return m_pass - entry.second->lastAskedPass > kForgetAfterPasses; });
}

void ClaudeSessionSource::beginPass() {
    m_inPass = true;
    ++m_pass;
}

void ClaudeSessionSource::endPass() {
    m_inPass = false;
    forgetUnaskedAccums();
}

ClaudeSessionSource::Accum *ClaudeSessionSource::accum(const std::string &path) {
    const auto it = m_accums.find(path);
    return it == m_accums.end() ? nullptr : it->second.get();
}

const ClaudeSessionSource::ClaudeAccount &ClaudeSessionSource::account() {
    if (m_cachedAccount)
        return *m_cachedAccount;
    ClaudeAccount result;
    if (const std::optional<QByteArray> bytes = readSmallRegularFile(m_home + "/.claude.json", kClaudeConfigCap)) {
        const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
        const QJsonValue oauth = doc.isObject() ? doc.object().value(QLatin1String("oauthAccount")) : QJsonValue();
        if (oauth.isObject()) {
            result.email = readText(oauth.toObject(), "emailAddress");
            if (const auto type = readText(oauth.toObject(), "organizationType"))
                result.planBadge = planBadge(*type);
        }
    }
    // Kept even when empty: the file is read once per run.
    m_cachedAccount = result;
    return *m_cachedAccount;
}

std::string ClaudeSessionSource::planBadge(std::string_view organizationType) {
    const QString lower = QString::fromUtf8(organizationType.data(), static_cast<qsizetype>(organizationType.size()))
                              .toLower();
    static const std::pair<const char *, const char *> kBadges[] = {
        {"max", "Max"}, {"team", "Team"}, {"enterprise", "Enterprise"}, {"pro", "Pro"}, {"free", "Free"}};
    for (const auto &[fragment, badge] : kBadges) {
        if (lower.contains(QLatin1String(fragment)))
            return badge;
    }
    return std::string(organizationType);
}

SessionAccount ClaudeSessionSource::accountSummary(const std::string &version) {
    const ClaudeAccount &acc = account();
    SessionAccount summary;
    summary.planBadge = acc.planBadge;
    if (!version.empty())
        summary.rows.push_back({"CLI", "v" + version});
    if (acc.email && !acc.email->empty())
        summary.rows.push_back({QCoreApplication::translate("Wenlow", "Account").toStdString(), *acc.email});
    return summary;
}

} // namespace wenlow
