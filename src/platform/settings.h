#pragma once
// The user's settings: typed values in one JSON document, written atomically.
// A missing key is distinct from a stored false, 0 or "".

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace wenlow {

class Settings : public QObject {
    Q_OBJECT
public:
    // Backed by `filePath`; loads it at once. A file that cannot be parsed is left untouched and
    // is never overwritten: changes then stay in memory only.
    explicit Settings(QString filePath, QObject *parent = nullptr);

    // The process-wide store ($XDG_CONFIG_HOME/wenlow/settings.json unless replaced).
    static Settings &shared();
    // Tests hand in their own store; nullptr restores the default.
    static void setShared(Settings *settings);

    QString filePath() const { return m_path; }

    bool contains(const QString &key) const;
    std::optional<QJsonValue> value(const QString &key) const;
    std::optional<bool> boolValue(const QString &key) const;
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<qint64> intValue(const QString &key) const;
    std::optional<QString> stringValue(const QString &key) const;

    // Stores the value (same JSON type) and writes the file. Returns false when it could not be written.
    // Each change is merged into the file as it is on disk at that moment, so keys another process
    // wrote meanwhile are kept (and picked up, with a `changed` signal each).
    bool setValue(const QString &key, const QJsonValue &value);
    bool remove(const QString &key);
    // Reads the file again (another process may have written it).
    void reload();

Q_SIGNALS:
    void changed(const QString &key);

private:
    bool change(const QString &key, const std::optional<QJsonValue> &value);
    QString targetPath() const;
    void mergeFromDisk(const QString &target, QStringList &changedKeys);
    bool save(const QString &target);

    QString m_path;
    mutable QMutex m_mutex;
    QJsonObject m_values;
    bool m_fileUnreadable = false;
};

} // namespace wenlow
