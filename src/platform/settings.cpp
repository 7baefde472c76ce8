#include "platform/settings.h"

#include "platform/atomic_file.h"
#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <atomic>

namespace wenlow {
namespace {
std::atomic<Settings *> gShared{nullptr};
} // namespace

Settings::Settings(QString filePath, QObject *parent) : QObject(parent), m_path(std::move(filePath)) {
    // The shared store may first be asked for on a worker thread; it must still belong to the
    // main thread, which outlives every worker.
    if (QCoreApplication *app = QCoreApplication::instance(); app && !parent && thread() != app->thread())
        moveToThread(app->thread());
    reload();
}

Settings &Settings::shared() {
    if (Settings *s = gShared.load()) return *s;
    static Settings *fallback = new Settings(paths::configFolder() + QStringLiteral("/settings.json"));
    return *fallback;
}

void Settings::setShared(Settings *settings) { gShared.store(settings); }

void Settings::reload() {
    QMutexLocker lock(&m_mutex);
    m_values = {};
    m_fileUnreadable = false;
    QFile f(m_path);
    if (!f.exists()) return;
    if (!f.open(QIODevice::ReadOnly)) {
        m_fileUnreadable = true;
        return;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        m_fileUnreadable = true;
        logLine(QStringLiteral("Wenlow: settings file %1 is not a JSON object; leaving it untouched").arg(m_path));
        return;
    }
    m_values = doc.object();
}

bool Settings::contains(const QString &key) const {
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

std::optional<QJsonValue> Settings::value(const QString &key) const {
    QMutexLocker lock(&m_mutex);
    auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) return std::nullopt;
    return *it;
}

std::optional<bool> Settings::boolValue(const QString &key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->isBool()) return v->toBool();
    if (v->isDouble()) return v->toDouble() != 0;
    return std::nullopt;
}

std::optional<double> Settings::doubleValue(const QString &key) const {
    auto v = value(key);
    if (!v || !v->isDouble()) return std::nullopt;
    return v->toDouble();
}

std::optional<qint64> Settings::intValue(const QString &key) const {
    auto v = value(key);
    if (!v || !v->isDouble()) return std::nullopt;
    const QVariant var = v->toVariant();
    if (var.typeId() == QMetaType::LongLong) return var.toLongLong();
    const double d = v->toDouble();
    // A fractional number reads as its integer part, like the system's integer lookup.
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<QString> Settings::stringValue(const QString &key) const {
    auto v = value(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->toString();
}

bool Settings::setValue(const QString &key, const QJsonValue &value) {
    bool ok;
    {
        QMutexLocker lock(&m_mutex);
        if (m_values.value(key) == value && m_values.contains(key)) return true;
        m_values.insert(key, value);
        ok = save();
    }
    Q_EMIT changed(key);
    return ok;
}

bool Settings::remove(const QString &key) {
    bool ok;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_values.contains(key)) return true;
        m_values.remove(key);
        ok = save();
    }
    Q_EMIT changed(key);
    return ok;
}

bool Settings::save() {
    if (m_fileUnreadable) return false; // never replace a file we could not read
    // A settings file kept elsewhere through a symlink (a dotfiles folder) stays a symlink.
    QString target = m_path;
    if (const QFileInfo info(m_path); info.isSymLink()) {
        target = info.canonicalFilePath();
        if (target.isEmpty()) target = info.symLinkTarget();
    }
    const QString dir = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(dir)) return false;
    const auto r = writeFileAtomically(target, writeJson(m_values, {.pretty = true, .escapeSlash = false}), 0600);
    if (!r) logLine(QStringLiteral("Wenlow: could not save settings: ") + r.error);
    return r.ok;
}

} // namespace wenlow
