#pragma once
// Where the session detail page lives for the overlay's QML, and the view models it uses.

#include <QUrl>

namespace wenlow {
// The page's QML file; shown inside the expanded island with `session` set.
QUrl detailPageUrl();
// Makes the detail page's C++ types known to QML as module "Wenlow.Detail" 1.0. Safe to call more
// than once.
void registerDetailQmlTypes();
} // namespace wenlow
