#include "integrations/agent_record.h"

#include "model/pasted_text.h"
#include "monitoring/process_discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

// The words alone, as the agent writes them: trimmed, a tab or a line break as any white space,
// composed (Claude Code composes a decomposed accent), and out of the wrapper Claude Code puts
// around a text it took as a paste.
QString comparable(const QString &text) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return QString::fromStdString(withoutPasteWrappers(text.toStdString()))
        .normalized(QString::NormalizationForm_C)
        .replace(space, QStringLiteral(" "))
        .trimmed();
}

// The complete lines appended to `path` from `from` on (at most `limit` bytes read); the offset after
// the last of them. None when it is not a readable regular file or is shorter than `from`.
std::optional<std::uint64_t> readLinesFrom(const std::string &path, std::uint64_t from, std::uint64_t limit,
                                           const std::function<void(std::string_view)> &onLine) {
    // Without blocking, and only a regular file: a FIFO put under the name must not hold the delivery.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) < from) {
        ::close(fd);
        return std::nullopt;
    }
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(st.st_size), limit);
    std::string tail(end > from ? static_cast<size_t>(end - from) : 0, '\0');
    size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, off_t(from + got));
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    tail.resize(got);
    // Complete lines only: the last may still be being written, and is read again next time.
    size_t at = 0;
    for (size_t eol; (eol = tail.find('\n', at)) != std::string::npos; at = eol + 1)
        onLine(std::string_view(tail.data() + at, eol - at));
    return from + at;
}

std::optional<std::uint64_t> fileSize(const std::string &path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

} // namespace

std::optional<std::string> recordedPrompt(AgentKind agent, const std::string &line) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (agent == AgentKind::claude) {
        // {"type":"user","message":{"role":"user","content": "..." or [{"type":"text","text":"..."}]}}
        // Tool results come as user lines too, with no text block.
        // A prompt sent while a turn runs is queued, then handed to the model inside that turn: recorded
        // as the queue's entry and, once taken in, as a "queued_command" attachment instead of a user line.
        const QString type = o.value(QLatin1String("type")).toString();
        if (type == QLatin1String("queue-operation")) {
            if (o.value(QLatin1String("operation")).toString() != QLatin1String("enqueue")) return std::nullopt;
            return o.value(QLatin1String("content")).toString().toStdString();
        }
        if (type == QLatin1String("attachment")) {
            const QJsonObject a = o.value(QLatin1String("attachment")).toObject();
            if (a.value(QLatin1String("type")).toString() != QLatin1String("queued_command")) return std::nullopt;
            const QString mode = a.value(QLatin1String("commandMode")).toString();
            if (!mode.isEmpty() && mode != QLatin1String("prompt")) return std::nullopt;
            return a.value(QLatin1String("prompt")).toString().toStdString();
        }
        if (type != QLatin1String("user")) return std::nullopt;
        if (o.value(QLatin1String("isMeta")).toBool()) return std::nullopt;
        const QJsonValue content = o.value(QLatin1String("message")).toObject().value(QLatin1String("content"));
        if (content.isString()) return content.toString().toStdString();
        QString text;
        bool any = false;
        for (const QJsonValue &part : content.toArray()) {
            const QJsonObject p = part.toObject();
            if (p.value(QLatin1String("type")).toString() != QLatin1String("text")) continue;
            text += (any ? QStringLiteral("\n") : QString()) + p.value(QLatin1String("text")).toString();
            any = true;
        }
        return any ? std::optional<std::string>(text.toStdString()) : std::nullopt;
    }
    if (agent == AgentKind::codex) {
        // An event per prompt: {"type":"event_msg","payload":{"type":"user_message","message":"..."}} in
        // older versions, an item_completed event of a "UserMessage" item with text parts in current
        // ones. (Its response_item copy is left out: the folder's context comes as user messages too.)
        if (o.value(QLatin1String("type")).toString() != QLatin1String("event_msg")) return std::nullopt;
        const QJsonObject payload = o.value(QLatin1String("payload")).toObject();
        const QString type = payload.value(QLatin1String("type")).toString();
        if (type == QLatin1String("user_message"))
            return payload.value(QLatin1String("message")).toString().toStdString();
        const QJsonObject item = payload.value(QLatin1String("item")).toObject();
        if (type != QLatin1String("item_completed") ||
            item.value(QLatin1String("type")).toString() != QLatin1String("UserMessage"))
            return std::nullopt;
        QString text;
        for (const QJsonValue &part : item.value(QLatin1String("content")).toArray()) {
            const QJsonObject p = part.toObject();
            if (p.value(QLatin1String("type")).toString() != QLatin1String("text")) continue;
            text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + p.value(QLatin1String("text")).toString();
        }
        return text.toStdString();
    }
    return std::nullopt;
}

std::set<std::string> heldRollouts(std::int32_t pid) {
    std::set<std::string> held;
    forEachHeldDescriptor(pid, [&](std::string_view link, int, const char *) {
        const std::string_view name = link.substr(link.rfind('/') + 1);
        if (link.starts_with('/') && name.starts_with("rollout-") && name.ends_with(".jsonl")) held.emplace(link);
    });
    return held;
}

AgentRecord::AgentRecord(AgentKind agent, std::string path, std::int32_t pid)
    : m_agent(agent), m_path(std::move(path)), m_pid(agent == AgentKind::codex ? pid : 0) {
    // A record not written yet starts empty.
    if (!m_path.empty()) m_start = fileSize(m_path).value_or(0);
    if (m_pid > 0) {
        m_heldAtStart = heldRollouts(m_pid);
        // Its own file is counted once, as `path`, should the process open it only later.
        std::error_code error;
        if (!m_path.empty()) m_heldAtStart.insert(std::filesystem::weakly_canonical(m_path, error).string());
    }
}

int AgentRecord::openedSinceStart(const QString &wanted) {
    if (m_pid <= 0) return 0;
    for (const std::string &path : heldRollouts(m_pid)) {
        if (m_heldAtStart.count(path)) continue;
        if (std::none_of(m_opened.begin(), m_opened.end(), [&](const Opened &o) { return o.path == path; }))
            m_opened.push_back({path}); // a thread begun since: all of it came after the record was opened
    }
    int total = 0;
    for (Opened &o : m_opened) {
        if (const auto next = readLinesFrom(o.path, o.next, kMaxBytes, [&](std::string_view line) {
                if (line.find("User") == std::string_view::npos && line.find("user") == std::string_view::npos) return;
                const auto text = recordedPrompt(m_agent, std::string(line));
                if (text && comparable(QString::fromStdString(*text)) == wanted) ++o.count;
            }))
            o.next = *next;
        total += o.count;
    }
    return total;
}

std::optional<int> AgentRecord::promptsSinceStart(const std::string &prompt) {
    const QString wanted = comparable(QString::fromStdString(prompt));
    if (wanted.isEmpty() || wanted.startsWith(QLatin1Char('/')) || wanted.startsWith(QLatin1Char('!')))
        return std::nullopt;
    if (wanted != m_wanted) {
        // Another text: counted afresh from the start.
        m_wanted = wanted;
        m_next = m_start.value_or(0);
        m_count = 0;
        m_queued = 0;
        for (Opened &o : m_opened) {
            o.next = 0;
            o.count = 0;
        }
    }
    const int opened = openedSinceStart(wanted);
    const std::optional<int> own = ownPrompts(wanted);
    if (!own) return opened > 0 ? std::optional<int>(opened) : std::nullopt;
    return *own + opened;
}

std::optional<int> AgentRecord::ownPrompts(const QString &wanted) {
    if (!m_start) return std::nullopt;
    // Without blocking, and only a regular file: a FIFO put under the name must not hold the delivery.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT && *m_start == 0 ? std::optional<int>(m_count) : std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) < m_next) {
        ::close(fd); // rewritten shorter: what was there before is unknown
        return std::nullopt;
    }
    // Polled while the delivery waits: each call reads only what was appended since the last one,
    // and no more than kMaxBytes after the start in all.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(st.st_size), *m_start + kMaxBytes);
    std::string tail(static_cast<size_t>(end - m_next), '\0');
    size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, off_t(m_next + got));
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    tail.resize(got);
    // Complete lines only: the last may still be being written, and is read again next time.
    size_t at = 0;
    for (size_t eol; (eol = tail.find('\n', at)) != std::string::npos; at = eol + 1) {
        const std::string_view line(tail.data() + at, eol - at);
        // Most lines are answers and tool output: parsed only when they could be a user's prompt.
        const bool queued = line.find("\"enqueue\"") != std::string_view::npos;
        if (line.find("user") == std::string_view::npos && line.find("User") == std::string_view::npos && !queued &&
            line.find("queued_command") == std::string_view::npos)
            continue;
        const auto text = recordedPrompt(m_agent, std::string(line));
        if (!text || comparable(QString::fromStdString(*text)) != wanted) continue;
        // A queued prompt counts once: on entering the queue, not again when the turn takes it in.
        if (queued && QJsonDocument::fromJson(QByteArray(line.data(), qsizetype(line.size())))
                              .object()
                              .value(QLatin1String("type"))
                              .toString() == QLatin1String("queue-operation")) {
            ++m_count;
            ++m_queued;
        } else if (m_queued > 0) {
            --m_queued;
        } else {
            ++m_count;
        }
    }
    m_next += at;
    return m_count;
}

} // namespace wenlow
