#pragma once
// The assistant conversation of one project folder. Main thread only.

#include <QObject>

#include <string>

namespace wenlow {

class PillAgent : public QObject {
    Q_OBJECT
public:
    enum class Mode { idle, thinking };

    explicit PillAgent(std::string projectKey, QObject *parent = nullptr)
        : QObject(parent), m_key(std::move(projectKey)) {}

    const std::string &projectKey() const { return m_key; }
    Mode mode() const { return m_mode; }
    // True while a request is being answered; such a conversation is never dropped.
    bool isBusy() const { return m_mode == Mode::thinking; }
    void setMode(Mode mode) {
        if (m_mode == mode) return;
        m_mode = mode;
        Q_EMIT modeChanged();
    }

Q_SIGNALS:
    void modeChanged();

private:
    std::string m_key;
    Mode m_mode = Mode::idle;
};

} // namespace wenlow
