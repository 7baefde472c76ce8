#include "model/session_equality.h"

#include <algorithm>
#include <variant>

namespace wenlow {
namespace {

// The structured bindings name every member, so a member added to one of these types stops the
// build here until it is compared too.
bool sameTodo(const TodoItem &a, const TodoItem &b) {
    const auto &[id, done, text] = a;
    return id == b.id && done == b.done && text == b.text;
}

bool sameSubagent(const Subagent &a, const Subagent &b) {
    const auto &[id, desc, verb, live] = a;
    return id == b.id && desc == b.desc && verb == b.verb && live == b.live;
}

bool sameAccount(const SessionAccount &a, const SessionAccount &b) {
    const auto &[planBadge, rows] = a;
    // The optional badge compares equal only when both are empty or both hold the same text. Rows
    // are compared in order.
    return planBadge == b.planBadge &&
           std::equal(rows.begin(), rows.end(), b.rows.begin(), b.rows.end(),
                      [](const SessionAccount::Row &x, const SessionAccount::Row &y) {
                          const auto &[label, value] = x;
                          return label == y.label && value == y.value;
                      });
}

// Checking the index first means the std::get calls on `b` below cannot throw. Once both get_if
// calls fail, `a` and therefore `b` hold Action.
bool sameMessageKind(const ChatMessage::Kind &a, const ChatMessage::Kind &b) {
    if (a.index() != b.index())
        return false;
    if (const auto *user = std::get_if<ChatMessage::User>(&a)) {
        const auto &[text] = *user;
        return text == std::get<ChatMessage::User>(b).text;
    }
    if (const auto *assistant = std::get_if<ChatMessage::Assistant>(&a)) {
        const auto &[text] = *assistant;
        return text == std::get<ChatMessage::Assistant>(b).text;
    }
    const auto &[kind, detail, status] = std::get<ChatMessage::Action>(a);
    const auto &other = std::get<ChatMessage::Action>(b);
    return kind == other.kind && detail == other.detail && status == other.status;
}

bool sameMessage(const ChatMessage &a, const ChatMessage &b) {
    // requestId compares as an optional: an absent id equals only another absent id.
    const auto &[id, kind, requestId] = a;
    return id == b.id && requestId == b.requestId && sameMessageKind(kind, b.kind);
}

template <typename T, typename Same>
bool sameLists(const std::vector<T> &a, const std::vector<T> &b, Same same) {
    // The four-iterator std::equal yields false when the lengths differ and true for two empty
    // lists.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

bool sameProgress(const SessionProgress &a, const SessionProgress &b) {
    const auto &[todos, subs] = a;
    return sameLists(todos, b.todos, sameTodo) && sameLists(subs, b.subs, sameSubagent);
}

bool sameSession(const Session &a, const Session &b) {
    const auto &[id, agent, name, project, tokens, status, model, ctxWindow, ctxUsed, live, sub, turnSec, outTok, inTok,
                 cacheTok, costUsd, costBrl, reset, account, progress, thread, pid, cwd, needsApproval, startedAt,
                 costUsdValue, cacheReadTok, linesAdded, linesRemoved, filesChanged, asOf, asOfCause, openTools,
                 conversationUnknown, endedTools, terminal, title, sharedWith, conversationSince, terminalPicked, recordPath] = a;
    // The bound names serve only as the build check; `b` is read by member name. openTools relies
    // on OpenToolCall's defaulted ==, and endedTools and sharedWith on vector<string>'s ==.
    return id == b.id && agent == b.agent && name == b.name && project == b.project && tokens == b.tokens &&
           status == b.status && model == b.model && ctxWindow == b.ctxWindow && ctxUsed == b.ctxUsed &&
           live == b.live && sub == b.sub && turnSec == b.turnSec && outTok == b.outTok && inTok == b.inTok &&
           cacheTok == b.cacheTok && costUsd == b.costUsd && costBrl == b.costBrl && reset == b.reset && pid == b.pid &&
           cwd == b.cwd && needsApproval == b.needsApproval && startedAt == b.startedAt &&
           costUsdValue == b.costUsdValue && cacheReadTok == b.cacheReadTok && linesAdded == b.linesAdded &&
           linesRemoved == b.linesRemoved && filesChanged == b.filesChanged && asOf == b.asOf &&
           asOfCause == b.asOfCause && conversationUnknown == b.conversationUnknown &&
           sameAccount(account, b.account) && sameProgress(progress, b.progress) &&
           sameLists(thread, b.thread, sameMessage) && openTools == b.openTools && endedTools == b.endedTools &&
           terminal == b.terminal && title == b.title && sharedWith == b.sharedWith &&
           conversationSince == b.conversationSince &&
           terminalPicked == b.terminalPicked && recordPath == b.recordPath;
}

} // namespace

// A true result means every session and every nested value is equal, so a refresh that yields this
// can be treated as bringing nothing new.
bool sameSessions(const std::vector<Session> &a, const std::vector<Session> &b) {
    return sameLists(a, b, sameSession);
}

} // namespace wenlow
