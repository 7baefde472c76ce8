#pragma once
// The answers of recent listings, kept in a file beside the index: the assistant starts a new tool
// server for every request and often asks the same range again. A kept answer is given only for the
// same question (range, local zone, limits) over the same files (every name, identity, size and change
// time as they were), and only when it was complete (no file left unread); it is then the answer a new
// reading would give, at the cost of looking at the folder alone.

#include "calendar/calendar_store.h"
#include "calendar/reading_plan.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace wenlow::calendar::detail {

// What a kept answer is for: the question and the files it was read from.
struct AnswerKey {
    QByteArray question; // root, zone, range and limits
    QByteArray files;    // a digest of every file's name, calendar and stamp, and what the listing left out
    QByteArray index;    // the stamp of the index the answer was read with: one changed by hand is checked anew
    bool operator==(const AnswerKey &) const = default;
};

AnswerKey answerKey(const QString &root, const QByteArray &zone, const QDateTime &from, const QDateTime &to,
                    const ExpansionLimits &limits, const std::vector<FolderFile> &files, const Unread &unread);
// The stamp of the index file as a key holds it; empty when there is none.
QByteArray indexStamp(const QString &indexFile);

// The answer kept for `key` in `path`; none when there is none, or the file is damaged.
std::optional<EventList> keptAnswer(const QString &path, const AnswerKey &key);
// Keeps `list` for `key`, beside the most recent others; false when it could not be written.
bool keepAnswer(const QString &path, const AnswerKey &key, const EventList &list);

// Where the kept walks stood when read, so that keeping them again writes only what changed.
struct KeptWalks {
    QByteArray generation; // of the file read, which its journal names; empty: none
    qint64 fileBytes = 0, journalBytes = 0;
    bool journalTorn = false;
    bool questionKept = false; // the file holds this question's walks
};

// The series expansions kept in `path` (and its journal) for `question` (AnswerKey::question); empty
// when there are none, or the file is damaged.
std::map<QByteArray, SeriesMemo> keptExpansions(const QString &path, const QByteArray &question,
                                                KeptWalks *state = nullptr);
// Keeps `memos.after` for `question`, beside those of the most recent other questions: what changed
// since `state` goes to the journal, or the file is written whole.
// `state` then stands for the file as written.
bool keepExpansions(const QString &path, const QByteArray &question, const SeriesMemos &memos, KeptWalks &state);

} // namespace wenlow::calendar::detail
