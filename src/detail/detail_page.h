#pragma once
// Where the session detail page lives for the overlay's QML.

#include <QUrl>

namespace wenlow {
// The page's QML file; shown inside the expanded island with `session` set.
QUrl detailPageUrl();
} // namespace wenlow
