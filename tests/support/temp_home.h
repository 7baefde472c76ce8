#pragma once
// A temporary home folder for one test: HOME, XDG folders and the product's home override point
// into it, and a fresh settings store is installed. Everything is restored and removed afterwards.

#include "platform/settings.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace wenlow::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return m_dir.path(); }
    QString file(const QString &relative) const { return m_dir.path() + QLatin1Char('/') + relative; }
    Settings &settings() { return *m_settings; }

    // Writes a file below the home, creating folders; returns its path.
    QString write(const QString &relative, const QByteArray &data) const;
    static QByteArray read(const QString &path);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
    QByteArray m_oldHome, m_oldConfig, m_oldData;
    bool m_hadHome, m_hadConfig, m_hadData;
};

} // namespace wenlow::test
