/*
 * Shares out one answer's places between single events and series occurrences. seriesPlaces finds,
 * by binary search, the largest equal count per series, up to a cap, whose total fits the room. It
 * then gives the places left one each to the series whose next occurrence starts earliest.
 * shareAnswer works out the room for series and calls seriesPlaces. It cuts singles from the
 * latest, counts what each series left out, and merges everything by start. Finally it stops at
 * the text budget, setting truncated and cutFrom.
 */
#include "calendar/answer_shares.h"

#include <algorithm>
#include <numeric>

namespace wenlow::calendar::detail {
namespace {

bool earlier(const Listed &a, const Listed &b) {
    // Events that start together keep the order of their files.
    return a.event.start < b.event.start || (a.event.start == b.event.start && a.fileIndex < b.fileIndex);
}

qint64 shownBytes(const CalendarEvent &e) {
    // Counts 2 bytes per UTF-16 unit of the id, title and place; a missing title or place counts
    // 0.
    return 2 * (e.id.size() + (e.title ? e.title->size() : 0) + (e.location ? e.location->size() : 0));
}

} // namespace

std::vector<std::size_t> seriesPlaces(const std::vector<std::size_t> &sizes, std::size_t room, std::size_t cap,
                                      const std::function<QDateTime(std::size_t, std::size_t)> &startOf) {
    // For example, sizes {5,3,1} with each = 2 need 2 + 2 + 1 = 5 places.
    const auto needed = [&](std::size_t each) {
        std::size_t n = 0;
        for (const std::size_t s : sizes) n += std::min(each, s);
        return n;
    };
    // The most each may keep so that all fit.
    std::size_t each = cap;
    if (needed(each) > room) {
        // needed only grows with each, and needed(0) is 0, so lo always fits. With sizes {5,3,1},
        // room 6 and cap 4: needed(4) = 8 does not fit, mid 2 gives 5 (fits) and mid 3 gives 7
        // (does not), so each = 2.
        std::size_t lo = 0, hi = cap; // needed(lo) fits, needed(hi) does not
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            (needed(mid) <= room ? lo : hi) = mid;
        }
        each = lo;
    }
    std::vector<std::size_t> keep(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) keep[i] = std::min(each, sizes[i]);
    // The places left go to the earliest of the occurrences next in line, one per series (one more
    // each would not fit, so they run out first).
    std::size_t left = room - needed(each);
    // When each reached the cap, no series may take more, whatever room is left.
    if (left > 0 && each < cap) {
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            if (sizes[i] > each) next.push_back(i);
        std::stable_sort(next.begin(), next.end(),
                         [&](std::size_t a, std::size_t b) { return startOf(a, each) < startOf(b, each); });
        for (std::size_t k = 0; k < next.size() && left > 0; ++k, --left) ++keep[next[k]];
    }
    return keep;
}

void shareAnswer(std::vector<Listed> singles, std::vector<SeriesShare> shares, const ExpansionLimits &limits,
                 EventList &list) {
    const std::size_t most = limits.maxOccurrences;
    std::size_t withEvents = 0;
    std::vector<std::size_t> sizes;
    for (const SeriesShare &sh : shares) {
        withEvents += sh.events.empty() ? 0 : 1;
        sizes.push_back(sh.events.size());
    }
    const std::size_t room =
        std::min(most, std::max(most > singles.size() ? most - singles.size() : 0, std::min(withEvents, most / 2)));
    const std::vector<std::size_t> keep =
        seriesPlaces(sizes, room, std::max<std::size_t>(1, limits.maxPerSeries),
                     [&](std::size_t i, std::size_t k) { return shares[i].events[k].start; });
    const std::size_t seriesKept = std::accumulate(keep.begin(), keep.end(), std::size_t(0));

    // The single events beyond what the series leave are cut from the latest.
    if (singles.size() + seriesKept > most) {
        std::stable_sort(singles.begin(), singles.end(), earlier);
        // seriesKept never exceeds room, which never exceeds most, so the index is valid. With
        // most = 10, 3 series places and 12 singles, 7 singles stay and cutFrom is the start of
        // the eighth.
        list.cutFrom = singles[most - seriesKept].event.start;
        singles.resize(most - seriesKept);
        list.truncated = true;
    }
    for (std::size_t i = 0; i < shares.size(); ++i) {
        SeriesShare &sh = shares[i];
        if (sh.events.size() > keep[i]) {
            // The occurrences dropped here are added to what the series already left out.
            sh.left.count += qint64(sh.events.size() - keep[i]);
            sh.events.resize(keep[i]);
        }
        for (CalendarEvent &e : sh.events) singles.push_back({std::move(e), sh.fileIndex});
        if (sh.left.count > 0) list.listedInPart.push_back(std::move(sh.left));
    }

    // One answer holds the earliest events up to its text budget.
    std::stable_sort(singles.begin(), singles.end(), earlier);
    qint64 textBytes = 0;
    list.events.reserve(singles.size());
    for (Listed &l : singles) {
        textBytes += shownBytes(l.event);
        // The first event to pass the budget ends the list, since all after it start no earlier.
        // cutFrom keeps the earlier of this start and any cut already made.
        if (textBytes > limits.maxTextBytes) {
            if (!list.truncated || l.event.start < list.cutFrom) list.cutFrom = l.event.start;
            list.truncated = true;
            break;
        }
        list.events.push_back(std::move(l.event));
    }
}

} // namespace wenlow::calendar::detail
