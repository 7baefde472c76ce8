/*
 * Changes one calendar file by editing its own text rather than rewriting it from libical. The
 * helpers first set, clear or stamp properties in the parsed tree. editText then splices only the
 * named properties, as the tree now holds them, into the raw lines, so every other byte stays as
 * it was. writeChecked parses that text back and compares it with the tree before writing it, and
 * only writes while the file still holds the bytes it was read from. removeChecked and writeNew
 * cover removing a file and creating one.
 */
#include "calendar/file_edits.h"

#include "platform/atomic_file.h"
#include "platform/regular_file.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace wenlow::calendar::detail {
namespace {

// Text we write never holds control characters other than a line feed (a NUL would cut it short).
QString cleanText(const QString &text) {
    // Tab and CR are below 0x20 and so are dropped too; "a\tb\r\nc" becomes "ab\nc".
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (c.unicode() >= 0x20 || c == u'\n') out += c;
    return out;
}

QByteArray unfold(QByteArray text) {
    // The CRLF forms are replaced first; removing "\n " first would leave a stray "\r" behind from
    // "\r\n ".
    text.replace("\r\n ", "").replace("\r\n\t", "").replace("\n ", "").replace("\n\t", "");
    return text;
}

QByteArray propertyName(const QByteArray &unfolded) {
    // The name runs up to the first ';' or ':', so "dtstart;TZID=X:2026" gives "DTSTART".
    qsizetype end = 0;
    while (end < unfolded.size() && unfolded[end] != ';' && unfolded[end] != ':') ++end;
    return unfolded.left(end).trimmed().toUpper();
}

// The kind of component libical makes of a block of lines, read the way libical reads the whole file.
icalcomponent_kind blockKind(const QByteArray &block) {
    // Wrapping the block makes libical judge it exactly as it would inside the whole file.
    ComponentPtr c = parseCalendar("BEGIN:VCALENDAR\r\n" + block + "END:VCALENDAR\r\n");
    if (!c) return ICAL_NO_COMPONENT;
    icalcomponent *first = icalcomponent_get_first_component(c.get(), ICAL_ANY_COMPONENT);
    return first ? icalcomponent_isa(first) : ICAL_NO_COMPONENT;
}

// A component as a comparable text: its properties and its components, each sorted, libical's marks aside.
QByteArray canonical(icalcomponent *comp) {
    // Properties and children are sorted separately, so two trees that differ only in order
    // compare equal, while any change in a value or a child does not.
    QList<QByteArray> parts;
    for (icalproperty *p = icalcomponent_get_first_property(comp, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(comp, ICAL_ANY_PROPERTY)) {
        const char *name = icalproperty_get_property_name(p);
        if (name && qstrnicmp(name, "X-LIC-", 6) == 0) continue;
        parts << QByteArray(icalproperty_as_ical_string(p));
    }
    QList<QByteArray> children;
    for (icalcomponent *c = icalcomponent_get_first_component(comp, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(comp, ICAL_ANY_COMPONENT))
        children << canonical(c);
    std::sort(parts.begin(), parts.end());
    std::sort(children.begin(), children.end());
    return QByteArray(icalcomponent_kind_to_string(icalcomponent_isa(comp))) + "{" + parts.join() + "|" +
           children.join("|") + "}";
}

// The text with every line ending in CRLF (as RFC 5545 asks), or in a bare LF.
QByteArray withLineEnds(QByteArray text, bool crlf) {
    // Lines are brought to LF first so that text already in CRLF does not become CR CR LF.
    text.replace("\r\n", "\n");
    if (crlf) text.replace("\n", "\r\n");
    return text;
}

const QString kNotSafe = QStringLiteral("this event could not be changed safely in its file; the file was left as it was");
const QString kChangedAfter = QStringLiteral(
    "the change was saved, but another program changed the calendar file right after; list the events to see what it "
    "holds now");

const QString kOverlapped = QStringLiteral(
    "another program rewrote the calendar file at the same moment as this change; its copy was kept and may not hold "
    "this change; list the events to see what it holds now");

} // namespace

// The only message that goes with ChangedMeanwhile: nothing was written, so trying again is
// harmless.
const QString kChanged = QStringLiteral("the calendar changed while saving; nothing was changed, try again");

void removeAll(icalcomponent *comp, icalproperty_kind kind) {
    // The first match is taken again after each removal, so the loop ends only when no property of
    // that kind is left.
    while (icalproperty *old = icalcomponent_get_first_property(comp, kind)) {
        icalcomponent_remove_property(comp, old);
        icalproperty_free(old);
    }
}

void setTimeProperty(icalcomponent *comp, icalproperty_kind kind, const QDateTime &instant, const TimeForm &form,
                     Zones &zones, bool replace) {
    // With replace false an extra property is added beside those already there, for example one
    // more EXDATE.
    if (replace) removeAll(comp, kind);
    const icaltimetype t = timeInForm(instant, form, zones);
    icalproperty *prop = icalproperty_new(kind);
    icalvalue *value = form.isDate ? icalvalue_new_date(t) : icalvalue_new_datetime(t);
    icalproperty_set_value(prop, value);
    // A TZID is attached only to a local date-time; dates and UTC times carry none.
    if (!form.isDate && !form.utc && !form.tzid.isEmpty())
        icalproperty_add_parameter(prop, icalparameter_new_tzid(form.tzid.constData()));
    icalcomponent_add_property(comp, prop);
}

void setTextProperty(icalcomponent *comp, icalproperty_kind kind, const std::optional<QString> &text) {
    removeAll(comp, kind);
    if (!text) return;
    icalproperty *prop = icalproperty_new(kind);
    icalproperty_set_value(prop, icalvalue_new_text(cleanText(*text).toUtf8().constData()));
    icalcomponent_add_property(comp, prop);
}

void touch(icalcomponent *comp) {
    // DTSTAMP and LAST-MODIFIED get the same UTC instant, and SEQUENCE goes up by one (3 becomes
    // 4), or starts at 1 when it is missing.
    const icaltimetype now = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
    icalcomponent_set_dtstamp(comp, now);
    removeAll(comp, ICAL_LASTMODIFIED_PROPERTY);
    icalcomponent_add_property(comp, icalproperty_new_lastmodified(now));
    icalproperty *seq = icalcomponent_get_first_property(comp, ICAL_SEQUENCE_PROPERTY);
    const int next = seq ? icalproperty_get_sequence(seq) + 1 : 1;
    if (seq) icalproperty_set_sequence(seq, next);
    else icalcomponent_add_property(comp, icalproperty_new_sequence(next));
}

void stripLibicalMarks(icalcomponent *comp) {
    // The marks are collected first and removed afterwards, so the walk over the properties is not
    // disturbed by removing them.
    std::vector<icalproperty *> marks;
    for (icalproperty *p = icalcomponent_get_first_property(comp, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(comp, ICAL_ANY_PROPERTY)) {
        const char *name = icalproperty_get_property_name(p);
        if (name && qstrnicmp(name, "X-LIC-", 6) == 0) marks.push_back(p);
    }
    for (icalproperty *p : marks) {
        icalcomponent_remove_property(comp, p);
        icalproperty_free(p);
    }
    for (icalcomponent *c = icalcomponent_get_first_component(comp, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(comp, ICAL_ANY_COMPONENT))
        stripLibicalMarks(c);
}

QByteArray editText(QByteArray raw, const std::vector<TextEdit> &edits, QByteArray append) {
    QByteArray bom;
    // The byte order mark is kept aside and put back at the front of the output.
    if (raw.startsWith(kByteOrderMark)) {
        bom = kByteOrderMark;
        raw.remove(0, bom.size());
    }
    // The file's own line ends, as its first line has them, whatever libical writes.
    const qsizetype firstEnd = raw.indexOf('\n');
    // A file with no newline at all counts as CRLF; one whose first line is empty (firstEnd 0)
    // counts as LF.
    const bool crlf = firstEnd < 0 || (firstEnd > 0 && raw[firstEnd - 1] == '\r');
    auto lineEnds = [crlf](const QByteArray &generated) { return withLineEnds(generated, crlf); };
    // Physical lines with their endings, grouped into logical (unfolded) lines.
    QList<QByteArray> physical;
    for (qsizetype pos = 0; pos < raw.size();) {
        qsizetype nl = raw.indexOf('\n', pos);
        // A last line with no newline is taken whole up to the end.
        if (nl < 0) nl = raw.size() - 1;
        physical << raw.mid(pos, nl - pos + 1);
        pos = nl + 1;
    }
    struct Logical {
        QByteArray text, name, value;
        int depth = 0;      // the depth the line sits at (a BEGIN at its component's)
        int block = -1;     // the top-level component it belongs to
    };
    std::vector<Logical> lines;
    for (const QByteArray &p : physical) {
        // A space or tab at the very start of the file begins a logical line of its own, since
        // there is nothing to continue.
        const bool continuation = !lines.empty() && (p.startsWith(' ') || p.startsWith('\t'));
        if (continuation) lines.back().text += p;
        else lines.push_back({p, {}, {}});
    }
    for (Logical &l : lines) {
        const QByteArray u = unfold(l.text);
        l.name = propertyName(u);
        // Without a ':' indexOf gives -1, so the value is the whole line.
        l.value = u.mid(u.indexOf(':') + 1).trimmed().toUpper();
    }
    // Depths and top-level blocks; each block is classified by libical itself.
    struct Block {
        std::size_t first = 0, last = 0;
        icalcomponent_kind kind = ICAL_NO_COMPONENT;
        int vevent = -1;
    };
    std::vector<Block> blocks;
    int depth = 0;
    qsizetype lastEnd = -1;
    // BEGIN raises the depth before it is recorded and END lowers it after, so a component's BEGIN
    // and END share one depth; depth 2 means a direct child of VCALENDAR.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Logical &l = lines[i];
        if (l.name == "BEGIN") {
            ++depth;
            if (depth == 2) blocks.push_back({i, i});
        }
        l.depth = depth;
        // The lines of VCALENDAR itself, and any between blocks, keep block -1 and are copied
        // unchanged.
        if (depth >= 2 && !blocks.empty()) l.block = int(blocks.size()) - 1;
        if (l.name == "END") {
            if (depth == 2 && !blocks.empty()) blocks.back().last = i;
            // Each END:VCALENDAR at depth 1 overwrites lastEnd, so the last one wins.
            if (depth == 1 && l.value == "VCALENDAR") lastEnd = qsizetype(i);
            --depth;
        }
    }
    int vevents = 0;
    for (Block &b : blocks) {
        QByteArray text;
        for (std::size_t i = b.first; i <= b.last; ++i) text += lines[i].text;
        b.kind = blockKind(text);
        // Only blocks libical reads as VEVENT are numbered, so a block's number matches
        // veventIndex in the parsed tree, which is what TextEdit::index holds.
        if (b.kind == ICAL_VEVENT_COMPONENT) b.vevent = vevents++;
    }
    auto editOf = [&](int block, bool copy) -> const TextEdit * {
        // The first edit with that number and that copy flag is used.
        if (block < 0 || blocks[block].vevent < 0) return nullptr;
        for (const TextEdit &e : edits)
            if (e.index == blocks[block].vevent && e.copy == copy) return &e;
        return nullptr;
    };
    auto generated = [&](const TextEdit &e) {
        QByteArray text;
        // The new lines follow the order of `names`, and every property of each kind is written.
        for (const QByteArray &name : e.names) {
            const icalproperty_kind kind = icalproperty_string_to_kind(name.constData());
            for (icalproperty *p = icalcomponent_get_first_property(e.comp, kind); p;
                 p = icalcomponent_get_next_property(e.comp, kind))
                text += lineEnds(QByteArray(icalproperty_as_ical_string(p)));
        }
        return text;
    };

    QByteArray out = bom, copies;
    std::set<int> inserted, copyInserted;
    // The line `i` of an edited block into `to`: the new property lines go before the first nested
    // component, else before the END; the lines they replace are left out.
    const auto editLine = [&](std::size_t i, const TextEdit &edit, std::set<int> &done, QByteArray &to) {
        const Logical &l = lines[i];
        const Block &b = blocks[l.block];
        // Lines inside a nested component, such as an alarm, are kept even when their name is
        // among the edited ones.
        const bool nested = l.depth >= 3 || (l.depth == 2 && l.name == "END" && i != b.last);
        // Each block gets its new lines once: before its first nested BEGIN, or else just before
        // its own END.
        if (!done.count(l.block) && ((l.depth == 3 && l.name == "BEGIN") || i == b.last)) {
            to += generated(edit);
            done.insert(l.block);
        }
        // The block's own BEGIN and END are always kept; only its direct property lines with an
        // edited name are dropped.
        if (!nested && i != b.first && i != b.last && edit.names.contains(l.name)) return;
        to += l.text;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Logical &l = lines[i];
        // The copy is built before a removal is checked, so a block can be both copied and removed
        // in one call.
        if (const TextEdit *copy = editOf(l.block, true)) editLine(i, *copy, copyInserted, copies);
        const TextEdit *edit = editOf(l.block, false);
        if (edit && edit->removeWhole) continue;
        // The copies and `append` go just before the last END:VCALENDAR, in that order.
        if (qsizetype(i) == lastEnd) {
            out += copies + lineEnds(append);
            copies.clear();
            append.clear();
        }
        if (edit) editLine(i, *edit, inserted, out);
        else out += l.text;
    }
    // With no END:VCALENDAR found, what is still pending is added at the very end.
    if (!copies.isEmpty() || !append.isEmpty()) out += copies + lineEnds(append);
    return out;
}

int veventIndex(icalcomponent *vcal, icalcomponent *target) {
    int i = 0;
    // Only direct VEVENT children are counted; -1 when `target` is not one of them.
    for (icalcomponent *ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT), ++i)
        if (ev == target) return i;
    return -1;
}

Write writeChecked(const EventFile &file, const QByteArray &bytes, const std::function<void(const QString &)> &before,
                   const std::function<void(const QString &)> &after) {
    ComponentPtr back = parseCalendar(bytes);
    // If the text does not parse back to the same tree as in memory, the file is never touched.
    if (!back || canonical(back.get()) != canonical(file.vcal.get())) return {WriteOutcome::Failed, kNotSafe};
    if (before) before(file.path);
    // The predicate gives the write only while the file's bytes still equal `file.raw`.
    const AtomicWriteResult w = replaceFileIfCurrent(file.path, bytes, [&file](const QString &copy) {
        const RegularFileRead now = readRegularFile(copy, kMaxFileBytes);
        return now.bytes && *now.bytes == file.raw;
    });
    if (w.changedMeanwhile) return {WriteOutcome::ChangedMeanwhile, kChanged};
    if (w.overlapped) return {WriteOutcome::Failed, kOverlapped};
    if (!w) return {WriteOutcome::Failed, w.error.isEmpty() ? QStringLiteral("the calendar file could not be written") : w.error};
    if (after) after(file.path);
    // Read back: another program's write right after ours may have undone the change. Ours was
    // written, so the answer must not say nothing changed (a retry would apply it twice).
    // Some file systems (FUSE) show no file at all for a moment around a rename: look again first.
    RegularFileRead reread = readRegularFile(file.path, kMaxFileBytes);
    // The waits are 1, 2, 4, 8 and 16 ms, about 31 ms in all, and happen only while the file looks
    // missing.
    for (int attempt = 0; reread.error == RegularFileError::Missing && attempt < 5; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
        reread = readRegularFile(file.path, kMaxFileBytes);
    }
    if (!reread.bytes || *reread.bytes != bytes) return {WriteOutcome::Failed, kChangedAfter};
    return {WriteOutcome::Written, {}};
}

Write removeChecked(const EventFile &file) {
    // The same check as for writing: the file goes only if its bytes are still those it was read
    // as.
    const AtomicWriteResult w = removeFileIfCurrent(file.path, [&file](const QString &copy) {
        const RegularFileRead now = readRegularFile(copy, kMaxFileBytes);
        return now.bytes && *now.bytes == file.raw;
    });
    if (w.changedMeanwhile) return {WriteOutcome::ChangedMeanwhile, kChanged};
    if (!w) return {WriteOutcome::Failed, w.error.isEmpty() ? QStringLiteral("the calendar file could not be removed") : w.error};
    return {WriteOutcome::Written, {}};
}

StoreResult writeNew(const QString &path, icalcomponent *vcal) {
    const char *text = icalcomponent_as_ical_string(vcal);
    // A null serialization is written as an empty file; libical's output is given CRLF line ends
    // and 0644 is passed as the mode.
    const AtomicWriteResult w = replaceFileKeepingMode(path, withLineEnds(QByteArray(text ? text : ""), true), 0644);
    if (!w) return {false, w.error.isEmpty() ? QStringLiteral("the calendar file could not be written") : w.error, {}};
    return {true, {}, {}};
}

} // namespace wenlow::calendar::detail
