#include "calendar/reading_plan.h"

#include "platform/regular_file.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <numeric>
#include <sys/stat.h>

namespace wenlow::calendar::detail {
namespace {

// The date a time value starts with ("20260720T080000Z", "20260720"), read as written; invalid when none.
QDate writtenDate(QByteArrayView line) {
    const qsizetype colon = line.lastIndexOf(':');
    if (colon < 0) return {};
    const QByteArrayView value = line.sliced(colon + 1).trimmed();
    if (value.size() < 8) return {};
    int digits[8];
    for (int i = 0; i < 8; ++i) {
        if (value[i] < '0' || value[i] > '9') return {};
        digits[i] = value[i] - '0';
    }
    return QDate(digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3], digits[4] * 10 + digits[5],
                 digits[6] * 10 + digits[7]);
}

// Whole days a DURATION value spans, at least; a part of a day counts as one.
qint64 durationDays(QByteArrayView line) {
    const qsizetype colon = line.lastIndexOf(':');
    const QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1).trimmed();
    qint64 days = 0, number = 0;
    bool part = false;
    for (const char c : value) {
        if (c >= '0' && c <= '9') {
            number = std::min<qint64>(number * 10 + (c - '0'), 1'000'000);
        } else {
            if (c == 'W') days += number * 7;
            else if (c == 'D') days += number;
            else if (c == 'H' || c == 'M' || c == 'S') part = part || number > 0;
            number = 0;
        }
    }
    return days + (part ? 1 : 0);
}

bool named(QByteArrayView line, const char *name) {
    const qsizetype n = qsizetype(std::strlen(name));
    return line.size() > n && line.first(n).compare(QByteArrayView(name, n), Qt::CaseInsensitive) == 0 &&
           (line[n] == ':' || line[n] == ';');
}

} // namespace

std::vector<FolderFile> listFolder(const QString &root, std::size_t maxFiles, Unread &unread) {
    // Every file is looked at on every call (a change must be seen), so this is most of what a call
    // over an unchanged folder costs: names are kept as the folder gives them, and each is stat'ed
    // beside its folder's handle, not by its whole path.
    struct Calendar {
        QString name;
        DIR *dir = nullptr;
        std::vector<QByteArray> names;
        std::size_t keep = 0;
    };
    std::vector<Calendar> cals;
    for (const QString &cal : calendarFolders(root)) {
        Calendar c{cal, ::opendir(QFile::encodeName(QDir(root).filePath(cal)).constData()), {}, 0};
        if (!c.dir) continue;
        while (const dirent *entry = ::readdir(c.dir)) {
            if (entry->d_type == DT_DIR) continue;
            const QByteArrayView name(entry->d_name);
            // Hidden names are other programs' files in the making.
            if (name.size() > 4 && name.last(4).compare(".ics", Qt::CaseInsensitive) == 0 && name[0] != '.')
                c.names.emplace_back(name.toByteArray());
        }
        std::sort(c.names.begin(), c.names.end());
        cals.push_back(std::move(c));
    }
    // Equal parts: the smallest calendars first, each keeping all it has up to its part of what is left.
    std::vector<std::size_t> bySize(cals.size());
    std::iota(bySize.begin(), bySize.end(), std::size_t(0));
    std::stable_sort(bySize.begin(), bySize.end(),
                     [&](std::size_t a, std::size_t b) { return cals[a].names.size() < cals[b].names.size(); });
    std::size_t left = maxFiles, total = 0;
    for (std::size_t k = 0; k < bySize.size(); ++k) {
        Calendar &c = cals[bySize[k]];
        c.keep = std::min<std::size_t>(c.names.size(), left / (bySize.size() - k));
        left -= c.keep;
        total += c.keep;
    }
    std::vector<FolderFile> files;
    files.reserve(total);
    for (Calendar &c : cals) {
        const QString folder = QDir(root).filePath(c.name) + u'/';
        const int fd = ::dirfd(c.dir);
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            if (i >= c.keep) {
                unread.add(&Unread::overListed, c.name);
                ++unread.mayMatter; // never looked at: it cannot tell
                continue;
            }
            struct stat st {};
            // Links followed; not a regular file: never read.
            if (::fstatat(fd, c.names[i].constData(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            const FileStamp stamp = stampOf(st);
            if (stamp.size > qint64(kMaxFileBytes)) {
                unread.add(&Unread::tooLarge, c.name);
                continue;
            }
            files.push_back({folder + QFile::decodeName(c.names[i]), c.name, stamp});
        }
        ::closedir(c.dir);
    }
    return files;
}

FileDates datesOf(QByteArrayView text, const QDate &from, const QDate &to) {
    const QDate first = from.addDays(-2), last = to.addDays(2);
    FileDates result;
    bool anyDated = false;
    qint64 nearest = std::numeric_limits<qint64>::max();
    int depth = 0; // components inside the event (an alarm's times are not the event's)
    bool inEvent = false;
    QDate start, end;
    qint64 lasting = 0;
    bool recurring = false;
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype eol = text.indexOf('\n', at);
        if (eol < 0) eol = text.size();
        const QByteArrayView line = text.sliced(at, eol - at);
        at = eol + 1;
        if (line.isEmpty() || line[0] == ' ' || line[0] == '\t') continue;
        if (named(line, "BEGIN")) {
            if (inEvent) ++depth;
            else if (line.sliced(6).trimmed().compare("VEVENT", Qt::CaseInsensitive) == 0) {
                inEvent = true;
                depth = 0;
                start = end = QDate();
                lasting = 0;
                recurring = false;
            }
            continue;
        }
        if (!inEvent) continue;
        if (named(line, "END")) {
            if (depth > 0) {
                --depth;
                continue;
            }
            inEvent = false;
            if (recurring) return {Nearness::Touches, 0};
            if (!start.isValid()) continue;
            anyDated = true;
            const QDate stop = end.isValid() ? std::max(end, start) : start.addDays(lasting);
            if (start <= last && stop >= first) return {Nearness::Touches, 0};
            nearest = std::min(nearest, start > last ? last.daysTo(start) : stop.daysTo(first));
            continue;
        }
        if (depth > 0) continue;
        if (named(line, "RRULE") || named(line, "RDATE")) recurring = true;
        else if (named(line, "DTSTART")) start = writtenDate(line);
        else if (named(line, "DTEND")) end = writtenDate(line);
        else if (named(line, "DURATION")) lasting = durationDays(line);
    }
    if (!anyDated) return result;
    return {Nearness::Elsewhere, nearest};
}

ReadPlan planReading(const std::vector<FolderFile> &files, const FileCache &cache, const ExpansionLimits &limits,
                     const QDate &from, const QDate &to, Unread &unread) {
    ReadPlan plan;
    struct New {
        std::size_t index;
        FileDates dates;
        qint64 size; // the text that would be parsed, or the file's size when not looked at
    };
    std::vector<New> fresh;
    // The folder's order is mostly the cache's: the entry after the last one found is tried first.
    auto next = cache.files.begin();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto old =
            next != cache.files.end() && next->first == files[i].path ? next : cache.files.find(files[i].path);
        if (old != cache.files.end()) next = std::next(old);
        if (old != cache.files.end() && stillCurrent(*old->second, files[i].stamp)) plan.reuse.push_back(i);
        else fresh.push_back({i, {}, files[i].stamp.size});
    }
    // A look at each new file's text, the most recently changed first, within the bytes looked at.
    std::stable_sort(fresh.begin(), fresh.end(), [&](const New &a, const New &b) {
        return files[a.index].stamp.modified > files[b.index].stamp.modified;
    });
    qint64 looked = 0;
    for (New &n : fresh) {
        if (looked + n.size > limits.maxScanBytes) continue;
        looked += n.size;
        const RegularFileRead read = readRegularFile(files[n.index].path, kMaxFileBytes);
        if (!read.bytes) continue;
        const QByteArray text = listingText(*read.bytes);
        n.size = text.size();
        n.dates = datesOf(text, from, to);
    }
    // What may touch the range first, then what cannot tell, then the rest nearest first; the
    // smallest first among equals, so one large file cannot keep many ordinary ones out.
    std::stable_sort(fresh.begin(), fresh.end(), [](const New &a, const New &b) {
        if (a.dates.nearness != b.dates.nearness) return a.dates.nearness < b.dates.nearness;
        if (a.dates.daysAway != b.dates.daysAway) return a.dates.daysAway < b.dates.daysAway;
        return a.size < b.size;
    });
    qint64 bytes = 0;
    for (const New &n : fresh) {
        const bool overCount = plan.read.size() >= limits.maxFiles;
        if (overCount || bytes + n.size > limits.maxReadBytes) {
            unread.add(overCount ? &Unread::overCount : &Unread::overBytes, files[n.index].calendar);
            if (n.dates.nearness != Nearness::Elsewhere) ++unread.mayMatter;
            continue;
        }
        bytes += n.size;
        plan.read.push_back(n.index);
    }
    return plan;
}

std::vector<ReadFile> readPlanned(const std::vector<FolderFile> &files, const ReadPlan &plan, const FileCache &cache,
                                  std::size_t &parsed) {
    // In the folder's order, whichever were parsed now: events starting together keep one order.
    std::vector<std::shared_ptr<const ParsedFile>> byFile(files.size());
    auto next = cache.files.begin();
    for (const std::size_t i : plan.reuse) {
        const auto found =
            next != cache.files.end() && next->first == files[i].path ? next : cache.files.find(files[i].path);
        byFile[i] = found->second; // planned for reuse: it is there
        next = std::next(found);
    }
    for (const std::size_t i : plan.read) {
        byFile[i] = std::make_shared<const ParsedFile>(parseForListing(files[i].path, files[i].calendar, files[i].stamp));
        ++parsed;
    }
    std::vector<ReadFile> entries;
    entries.reserve(plan.reuse.size() + plan.read.size());
    for (std::size_t i = 0; i < byFile.size(); ++i)
        if (byFile[i]) entries.push_back({i, std::move(byFile[i])});
    return entries;
}

} // namespace wenlow::calendar::detail
