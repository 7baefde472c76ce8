#pragma once
// How one answer's places are shared out. Single events and series share the answer: series get
// what the single events leave, and at least one place each up to half the answer; each series
// keeps the same number of its earliest occurrences, the most that lets them all fit, and the places
// that leaves go to the earliest occurrences next in line. When there are more series than places,
// the series whose first occurrence comes earliest get one each. Single events beyond their places
// are cut from the latest. Whatever is left out is counted: by series, and where the list of single
// events stops being complete.

#include "calendar/expansion.h"

#include <functional>
#include <vector>

namespace wenlow::calendar::detail {

struct Listed {
    CalendarEvent event;
    std::size_t fileIndex = 0; // orders events that start together
};

// The events of the answer, earliest first, with `list.listedInPart`, `truncated` and `cutFrom`
// set; then cut to the answer's text budget, which counts only what an answer shows of an event
// (its id, title and place).
void shareAnswer(std::vector<Listed> singles, std::vector<SeriesShare> shares, const ExpansionLimits &limits,
                 EventList &list);

// How many occurrences each series keeps of `room` places: `sizes` are the occurrences each has,
// `firstAfter(i, k)` the start of series i's occurrence k (0-based), to order who gets a place left.
std::vector<std::size_t> seriesPlaces(const std::vector<std::size_t> &sizes, std::size_t room, std::size_t cap,
                                      const std::function<QDateTime(std::size_t, std::size_t)> &startOf);

} // namespace wenlow::calendar::detail
