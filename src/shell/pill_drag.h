#pragma once
// The press-and-drag on the island and the panel headers that moves the pill. A press that moves
// less than 4 points is a tap; past that, the store's drag translation follows the pointer in global
// coordinates, and the release commits it to the pill offset and reports the drop.

#include <QObject>
#include <QPointF>
#include <QPointer>

#include <optional>

class QWindow;

namespace wenlow {

class AppStore;

class PillDrag : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dragging READ dragging NOTIFY draggingChanged)
public:
    explicit PillDrag(AppStore *store, QObject *parent = nullptr);

    Q_INVOKABLE void press(QPointF globalPos);
    Q_INVOKABLE void move(QPointF globalPos);
    // True when the press stayed a tap (the caller then runs its tap action).
    Q_INVOKABLE bool release(QPointF globalPos);
    // The press was taken away (the item vanished, a grab was stolen): drop the translation.
    Q_INVOKABLE void cancel();
    // Takes the pointer's place on the screen from the mouse events `window` receives, in place of
    // the point its items map (see onScreen).
    void watch(QWindow *window);

    bool dragging() const { return m_dragging; }

Q_SIGNALS:
    void draggingChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointF onScreen(QPointF mapped) const;
    bool pillMode() const;
    void setDragging(bool on);

    QPointer<AppStore> m_store;
    QPointF m_start;
    std::optional<QPointF> m_eventPoint;
    bool m_pressed = false;
    bool m_dragging = false;
};

} // namespace wenlow
