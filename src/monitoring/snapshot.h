#pragma once
// sessions-snapshot.json: the live sessions mirrored into the application folder after every pass,
// for the assistant's sessions tool server, which runs in another process.

#include "model/model.h"
#include "platform/clock.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace wenlow {

// ~/.wenlow/sessions-snapshot.json
QString sessionsSnapshotPath();

// The JSON object of one session.
QJsonObject snapshotDictionary(const Session &session);

// The whole file: {"sessions":[...],"updated_at":"2026-01-02T03:04:05Z"}, keys sorted at every
// level, compact, "/" escaped, no final line break. A demo run's sample sessions add "demo":true, so
// a reader tells them from real ones (a demo run holds no instance lock and takes no prompts).
QByteArray sessionsSnapshotBytes(const std::vector<Session> &sessions, TimePoint now, bool demo = false);

// Rewrites the file atomically (mode 0600, in the 0700 application folder). Failures leave the
// previous file in place and are not reported: the reader judges freshness by "updated_at".
void writeSessionsSnapshot(const std::vector<Session> &sessions, const Clock &clock = Clock::system(),
                           bool demo = false);

} // namespace wenlow
