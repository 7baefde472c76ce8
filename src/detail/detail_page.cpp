/*
 * Gives the overlay the detail page's QML location and registers the C++ view models that page
 * creates. Two of them are singletons, which the QML engine builds on first use through the
 * factory lambdas below.
 */
#include "detail/detail_page.h"

#include "detail/chat_thread_model.h"
#include "detail/composer_model.h"
#include "detail/metrics_model.h"
#include "detail/pill_character.h"
#include "detail/pill_tab_model.h"
#include "detail/progress_model.h"

#include <QQmlEngine>

namespace wenlow {
QUrl detailPageUrl() { return QUrl(QStringLiteral("qrc:/wenlow/detail/DetailView.qml")); }

void registerDetailQmlTypes() {
    // The function-local flag makes every call after the first return at once, so each type is
    // registered a single time per process.
    static bool done = false;
    if (done) return;
    done = true;
    qmlRegisterType<MetricsModel>("Wenlow.Detail", 1, 0, "MetricsModel");
    qmlRegisterType<ProgressModel>("Wenlow.Detail", 1, 0, "ProgressModel");
    qmlRegisterType<ChatThreadModel>("Wenlow.Detail", 1, 0, "ChatThreadModel");
    qmlRegisterType<ComposerModel>("Wenlow.Detail", 1, 0, "ComposerModel");
    // QML reaches this singleton as WaveformMath, not by its class name. The lambda ignores both
    // engine arguments and hands back a new object.
    qmlRegisterSingletonType<RecordingWaveformMath>("Wenlow.Detail", 1, 0, "WaveformMath",
                                                    [](QQmlEngine *, QJSEngine *) -> QObject * {
                                                        return new RecordingWaveformMath;
                                                    });
    qmlRegisterType<PillTabModel>("Wenlow.Detail", 1, 0, "PillTabModel");
    qmlRegisterType<PillBlink>("Wenlow.Detail", 1, 0, "PillBlink");
    // The same pattern again: the singleton is exposed as PillMath, and PillCharacterMath's
    // methods are static.
    qmlRegisterSingletonType<PillCharacterMath>("Wenlow.Detail", 1, 0, "PillMath",
                                                [](QQmlEngine *, QJSEngine *) -> QObject * {
                                                    return new PillCharacterMath;
                                                });
}
} // namespace wenlow
