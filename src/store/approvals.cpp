#include "store/approvals.h"

#include "monitoring/formatters.h"
#include "monitoring/process_stamp.h"
#include "platform/uuid.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>

#include <algorithm>
#include <climits>

namespace wenlow {
namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

// The last component of a folder path ("" for "" or "/").
QString lastComponent(const std::string &path) {
    QString p = QDir::cleanPath(q(path));
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

const char *agentName(AgentKind agent) {
    switch (agent) {
    case AgentKind::claude: return "Claude Code";
    case AgentKind::codex: return "Codex";
    case AgentKind::opencode: return "OpenCode";
    case AgentKind::cursor: return "Cursor";
    }
    return "";
}

} // namespace

bool Approvals::waitsForUser(const ChatMessage &m) {
    return m.action() && m.action()->status == ActionStatus::pending && m.requestId.has_value();
}

std::string Approvals::sessionId(const PendingApproval &request) const {
    // A request names its session: it is filed under that key even while no listed session carries
    // it (a conversation just begun after /clear or /new), and shown as a stand-in until one does.
    // Filed under a neighbour of the same folder, it would leave the list with that neighbour.
    const bool namesNone = !request.sessionKey.empty() && request.sessionKey.back() == ':';
    if (!namesNone) {
        // A conversation open in several processes is listed once per process ("<key>@<pid>" for all
        // but one): the card goes on the row of the process that asked.
        if (request.agentPid > 0)
            for (const Session &s : m_liveSessions)
                if (s.pid == request.agentPid && !s.sharedWith.empty() &&
                    s.id.compare(0, request.sessionKey.size(), request.sessionKey) == 0 &&
                    (s.id.size() == request.sessionKey.size() || s.id[request.sessionKey.size()] == '@'))
                    return s.id;
        return request.sessionKey;
    }
    for (const Session &s : m_liveSessions)
        if (s.id == request.sessionKey) return s.id;
    // An agent that gave no session id: the one session of that agent in the request's folder, when
    // there is exactly one. Every project begins with its folder's last component, optionally
    // followed by " · " and a detail; anything else only shares a prefix ("web" is not "webapp").
    const QString folder = lastComponent(request.cwd).toLower();
    if (folder.isEmpty()) return request.sessionKey;
    const QString withDetail = folder + QStringLiteral(" \u00B7 ");
    std::optional<std::string> found;
    for (const Session &s : m_liveSessions) {
        if (s.agent != request.source) continue;
        // Another folder of the same name (another agent's project "web") is not this one.
        if (!s.cwd.empty() && !request.cwd.empty() && s.cwd != request.cwd) continue;
        const QString project = q(s.project).toLower();
        if (project != folder && !project.startsWith(withDetail)) continue;
        if (found) return request.sessionKey; // two of them: no guessing
        found = s.id;
    }
    return found.value_or(request.sessionKey);
}

void Approvals::file(const PendingApproval &request) {
    const std::string key = sessionId(request);
    ChatMessage message;
    message.id = newUuidText();
    message.kind = ChatMessage::Action{actionKindForTool(request.tool), request.detail, ActionStatus::pending};
    message.requestId = request.id;
    m_requests[message.id] = RequestInfo{request.source, request.cwd, request.tool, request.detail, std::nullopt, {},
                                         {},             request.agentPid, request.agentStart};
    m_chats[key].push_back(std::move(message));
    capChat(key);
    capChatSessions(key);
    ++m_pendingApprovals[key];
    for (const Session &session : m_liveSessions)
        if (session.id == key) m_lastListed[key] = session;
}

void Approvals::setPendingCount(const std::string &sessionId, int count) {
    if (count > 0) {
        m_pendingApprovals[sessionId] = count;
    } else {
        m_pendingApprovals.erase(sessionId);
        m_lastListed.erase(sessionId);
    }
}

void Approvals::noteListed() {
    for (const Session &session : m_liveSessions)
        if (m_pendingApprovals.count(session.id)) m_lastListed[session.id] = session;
}

const Approvals::RequestInfo *Approvals::requestInfo(const std::string &messageId) const {
    const auto it = m_requests.find(messageId);
    return it == m_requests.end() ? nullptr : &it->second;
}

bool Approvals::isStandIn(const std::string &sessionId) const {
    const auto it = m_pendingApprovals.find(sessionId);
    if (it == m_pendingApprovals.end() || it->second < 1) return false;
    return std::none_of(m_liveSessions.begin(), m_liveSessions.end(),
                        [&](const Session &s) { return s.id == sessionId; });
}

std::vector<Session> Approvals::standIns() const {
    std::vector<Session> out;
    std::size_t unlisted = 0;
    for (const auto &[key, count] : m_pendingApprovals) {
        if (count < 1 || !isStandIn(key)) continue;
        // Real agents start a handful of conversations at a time; a flood of made-up ones must not
        // bury the list (or the overlay under a thousand rows). The last one shown says how many more.
        if (out.size() == kMaxStandIns) {
            unlisted += std::size_t(count);
            continue;
        }
        Session s;
        if (const auto seen = m_lastListed.find(key); seen != m_lastListed.end()) {
            // It left the list (its agent moved to another conversation) while its request waits.
            s = seen->second;
        } else {
            // The request is the session's first word: what it said is all there is to show.
            s.id = key;
            const std::size_t colon = key.find(':');
            s.agent = agentKindFromWord(key.substr(0, colon)).value_or(AgentKind::claude);
            if (const auto chat = m_chats.find(key); chat != m_chats.end())
                for (const ChatMessage &m : chat->second)
                    if (const auto info = m_requests.find(m.id); info != m_requests.end()) {
                        s.agent = info->second.source;
                        s.cwd = info->second.cwd;
                        break;
                    }
            s.name = agentName(s.agent);
            s.project = lastComponent(s.cwd).toStdString();
            s.tokens = formatTokens(0);
        }
        // No process is known to hold this conversation: nothing may be typed for it.
        s.pid = 0;
        s.openTools.clear();
        out.push_back(std::move(s));
    }
    if (unlisted > 0)
        out.back().sub = QCoreApplication::translate("Wenlow", "Awaiting approval \u00B7 %n more requests not listed",
                                                     "", int(std::min<std::size_t>(unlisted, INT_MAX)))
                             .toStdString();
    return out;
}

Approvals::Settled Approvals::followAgents() {
    Settled out;
    std::map<std::string, int> &settled = out.bySession; // requests the agent settled itself
    std::vector<std::string> &withdrawn = out.withdrawn;
    for (const Session &session : m_liveSessions) {
        const auto chat = m_chats.find(session.id);
        if (chat == m_chats.end()) continue;
        auto boundElsewhere = [&](const std::string &callId) {
            return std::any_of(chat->second.begin(), chat->second.end(), [&](const ChatMessage &m) {
                const auto info = m_requests.find(m.id);
                return info != m_requests.end() && info->second.toolCall == callId;
            });
        };
        for (ChatMessage &m : chat->second) {
            if (!waitsForUser(m) || m_droppedActions.count(m.id)) continue;
            const auto found = m_requests.find(m.id);
            if (found == m_requests.end()) continue;
            RequestInfo &info = found->second;
            if (info.toolCall) {
                const bool open = std::any_of(session.openTools.begin(), session.openTools.end(),
                                              [&](const OpenToolCall &call) { return call.id == *info.toolCall; });
                if (!open) {
                    // The call this request asked about has its result: the user answered in the
                    // agent's own terminal (or stopped the turn). A decision from here would reach
                    // nobody, so the card takes none and the hook is let go. A result written because
                    // the asking process ended (another one took the conversation up) answers nothing.
                    const bool ended =
                        std::count(session.endedTools.begin(), session.endedTools.end(), *info.toolCall) > 0 ||
                        (info.askedBy > 0 && session.pid > 0 && session.pid != info.askedBy);
                    withdrawn.push_back(*m.requestId);
                    m.requestId.reset();
                    (ended ? m_agentEnded : m_answeredByAgent).insert(m.id);
                    ++settled[session.id];
                    continue;
                }
            } else {
                for (const OpenToolCall &call : session.openTools) {
                    if (call.name != info.tool || boundElsewhere(call.id)) continue;
                    const QJsonObject input = call.subject.empty()
                                                  ? QJsonObject()
                                                  : QJsonObject{{QStringLiteral("command"), q(call.subject)}};
                    if (approvalDetail(call.name, input) != info.detail) continue;
                    info.toolCall = call.id;
                    info.askedBy = session.pid;
                    break;
                }
            }
            // The agent writes nothing more while it waits: where its thread ends is where it asked.
            if (!session.thread.empty()) info.anchor = session.thread.back().id;
        }
    }
    return out;
}

std::optional<std::string> Approvals::endWait(const std::string &requestId, Ending how) {
    if (requestId.empty()) return std::nullopt;
    std::set<std::string> &into = how == Ending::dropped           ? m_droppedActions
                                  : how == Ending::answeredByAgent ? m_answeredByAgent
                                                                   : m_agentEnded;
    for (auto &[key, list] : m_chats) {
        for (ChatMessage &m : list) {
            if (!m.action() || m.requestId != requestId) continue;
            m.requestId.reset();
            into.insert(m.id);
            return key;
        }
    }
    return std::nullopt;
}

bool Approvals::settledWithoutUs(const std::string &messageId) const {
    return m_droppedActions.count(messageId) || m_answeredByAgent.count(messageId) || m_agentEnded.count(messageId);
}

bool Approvals::askerLives(const std::string &messageId) const {
    const auto it = m_requests.find(messageId);
    if (it == m_requests.end() || it->second.agentPid <= 0) return true;
    return startedAt(it->second.agentPid, QJsonValue(q(it->second.agentStart)));
}

bool Approvals::canDecide(const std::string &sessionId, const std::string &messageId) const {
    const auto it = m_chats.find(sessionId);
    if (it == m_chats.end() || settledWithoutUs(messageId)) return false;
    for (const ChatMessage &m : it->second)
        if (m.id == messageId) return m.action() && m.action()->status == ActionStatus::pending;
    return false;
}

std::set<std::string> Approvals::decidableIds(const std::string &sessionId) const {
    std::set<std::string> ids;
    const auto it = m_chats.find(sessionId);
    if (it == m_chats.end()) return ids;
    for (const ChatMessage &m : it->second)
        if (m.action() && m.action()->status == ActionStatus::pending && !settledWithoutUs(m.id)) ids.insert(m.id);
    return ids;
}

void Approvals::capChatSessions(const std::string &keep) {
    if (m_chats.size() <= kMaxChatSessions) return;
    std::set<std::string> live;
    for (const Session &session : m_liveSessions)
        live.insert(session.id);
    for (auto it = m_chats.begin(); it != m_chats.end() && m_chats.size() > kMaxChatSessions;) {
        const std::string &key = it->first;
        const bool waiting = std::any_of(it->second.begin(), it->second.end(), waitsForUser);
        if (key == keep || (m_selected && key == *m_selected) || live.count(key) || waiting) {
            ++it;
            continue;
        }
        for (const ChatMessage &m : it->second)
            forgetMessage(m.id);
        it = m_chats.erase(it);
    }
}

void Approvals::capChat(const std::string &key) {
    const auto it = m_chats.find(key);
    if (it == m_chats.end() || it->second.size() <= kMaxChatMessages) return;
    std::vector<ChatMessage> &list = it->second;
    std::size_t excess = list.size() - kMaxChatMessages;
    std::vector<ChatMessage> kept;
    kept.reserve(kMaxChatMessages);
    for (ChatMessage &m : list) {
        if (excess > 0 && !waitsForUser(m)) {
            --excess;
            forgetMessage(m.id);
            continue;
        }
        kept.push_back(std::move(m));
    }
    list = std::move(kept);
}

void Approvals::forgetMessage(const std::string &messageId) {
    m_droppedActions.erase(messageId);
    m_answeredByAgent.erase(messageId);
    m_agentEnded.erase(messageId);
    m_requests.erase(messageId);
}

} // namespace wenlow
