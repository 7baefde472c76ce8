#pragma once
// Editing a file: properties set in libical's tree, then written into the file's own text so that
// everything not touched stays as it was.

#include "calendar/event_files.h"
#include "calendar/zones.h"

#include <QList>

#include <functional>
#include <vector>

namespace wenlow::calendar::detail {

void removeAll(icalcomponent *comp, icalproperty_kind kind);
// Sets DTSTART, DTEND, RECURRENCE-ID or EXDATE in the given form (with its TZID).
void setTimeProperty(icalcomponent *comp, icalproperty_kind kind, const QDateTime &instant, const TimeForm &form,
                     Zones &zones, bool replace = true);
void setTextProperty(icalcomponent *comp, icalproperty_kind kind, const std::optional<QString> &text);
void touch(icalcomponent *comp);
// libical's own marks (X-LIC-ERROR for a property it could not read) never reach the user's file.
void stripLibicalMarks(icalcomponent *comp);

// An edit of one VEVENT of the file, by its position among the VEVENTs libical reads: its lines naming
// `names` are replaced by those properties as `comp` now has them, or the whole VEVENT goes.
// With `copy`, the VEVENT stays as it is and a new one is added before the last END:VCALENDAR: its
// lines as they are (so properties libical would write otherwise, such as an HTML X-ALT-DESC with
// commas, stay byte for byte), those naming `names` replaced by `comp`'s.
struct TextEdit {
    int index = -1;
    bool removeWhole = false;
    QList<QByteArray> names;
    icalcomponent *comp = nullptr;
    bool copy = false;
};

// Applies the edits to the file's text; `append` (whole components) goes before its last END:VCALENDAR.
QByteArray editText(QByteArray raw, const std::vector<TextEdit> &edits, QByteArray append);

int veventIndex(icalcomponent *vcal, icalcomponent *target);

enum class WriteOutcome { Written, Failed, ChangedMeanwhile };

struct Write {
    WriteOutcome outcome = WriteOutcome::Failed;
    QString error;
};

extern const QString kChanged;

// Writes the edited text only when it reads back as exactly the change made in memory (every other
// component as it was), and only while the file is still the copy it was made from.
Write writeChecked(const EventFile &file, const QByteArray &bytes, const std::function<void(const QString &)> &before,
                   const std::function<void(const QString &)> &after);
// Removes the file only while it is still the copy it was read as.
Write removeChecked(const EventFile &file);
StoreResult writeNew(const QString &path, icalcomponent *vcal);

} // namespace wenlow::calendar::detail
