// Linked as an object file into every program that links the detail library, so the page's QML
// types are known before any QML engine loads it.
#include "detail/detail_page.h"

#include <QCoreApplication>

namespace {
void registerAtStartup() { wenlow::registerDetailQmlTypes(); }
} // namespace

Q_COREAPP_STARTUP_FUNCTION(registerAtStartup)
