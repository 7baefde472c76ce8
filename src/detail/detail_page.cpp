#include "detail/detail_page.h"

namespace wenlow {
QUrl detailPageUrl() { return QUrl(QStringLiteral("qrc:/wenlow/detail/DetailView.qml")); }
} // namespace wenlow
