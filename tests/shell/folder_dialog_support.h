#pragma once
// Driving the folder dialog "Choose folder…" opens, on a real X server: where no platform theme
// offers a native one (openbox, a plain X11 session) it is Qt's own, a popup in the window.

#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QUrl>

#include <functional>

namespace wenlow::test {

// The first visible item under `root` (its popups included) that `match` accepts.
inline QQuickItem *findVisibleItem(QQuickItem *root, const std::function<bool(QQuickItem *)> &match) {
    if (!root || !root->isVisible()) return nullptr;
    if (match(root)) return root;
    for (QQuickItem *child : root->childItems())
        if (QQuickItem *found = findVisibleItem(child, match)) return found;
    return nullptr;
}

// The FolderDialog object declared under `root`.
inline QObject *folderDialog(QObject *root) {
    for (QObject *o : root->findChildren<QObject *>())
        if (QByteArray(o->metaObject()->className()).startsWith("QQuickFolderDialog")) return o;
    return nullptr;
}

// A real click through the X server at the middle of `item`, once it stays put: an item that just
// appeared is placed by its positioner at the next frame.
inline void clickThroughX(QQuickItem *item) {
    const auto centre = [item] { return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint(); };
    QPoint at = centre();
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
        QCoreApplication::processEvents();
        const QPoint now = centre();
        if (now == at) break;
        at = now;
    }
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()),
                                                  QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
    QCoreApplication::processEvents();
}

// The dialog's entry for the folder named `name`, once the dialog is open.
inline QQuickItem *folderEntry(QQuickWindow *window, const QString &name) {
    return findVisibleItem(window->contentItem(), [&](QQuickItem *i) {
        return i->objectName().startsWith(QLatin1String("folderDialogDelegate")) && i->property("fileName").toString() == name;
    });
}

// The dialog's button with `text` ("Open").
inline QQuickItem *dialogButton(QQuickWindow *window, const QString &text) {
    return findVisibleItem(window->contentItem(), [&](QQuickItem *i) {
        return i->inherits("QQuickAbstractButton") && i->property("text").toString() == text &&
               !i->objectName().startsWith(QLatin1String("folderDialogDelegate"));
    });
}

} // namespace wenlow::test
