#pragma once
// The model's values as QML maps. Keys are the model's field names; enums are their words.
//
// Session: id, agent, name, project, tokens, status, statusLabel, model, ctxWindow, ctxUsed, live,
//   liveLabel, sub, turnSec, outTok, inTok, cacheTok, costUsd, costBrl, reset (text or null),
//   account {planBadge, rows [{label, value}]}, progress {todos [{id, done, text}],
//   subs [{id, desc, verb, live}]}, pid, cwd, needsApproval, startedAt (date or null), costUsdValue,
//   cacheReadTok, linesAdded/linesRemoved/filesChanged/cacheHitPercent (number or null), asOf (date or
//   null: what is shown was read then, and the agent has written since), asOfLabel (its sentence, or empty).
// ChatMessage: id, kind ("user"/"assistant"/"action"), text, requestId (text or null), and for an
//   action: actionKind, actionLabel, detail, status ("pending"/"approved"/"rejected").

#include "model/model.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace wenlow {

QString surfaceModeName(SurfaceMode mode);
std::optional<SurfaceMode> surfaceModeFromName(const QString &name);
QString detailRouteName(DetailRoute route);
std::optional<DetailRoute> detailRouteFromName(const QString &name);
QString detailTabName(DetailTab tab);
std::optional<DetailTab> detailTabFromName(const QString &name);
QString sessionStatusName(SessionStatus status);
QString liveStateName(LiveState state);
QString actionKindName(ActionKind kind);
QString actionStatusName(ActionStatus status);
std::optional<ActionStatus> actionStatusFromName(const QString &name);

QVariantMap toVariant(const Session &session);
QVariantMap toVariant(const ChatMessage &message);
QVariantMap toVariant(const SessionProgress &progress);
QVariantMap toVariant(const ClaudeUsage &usage);

} // namespace wenlow
