#include "platform/settings.h"

#include "platform/regular_file.h"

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
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace wenlow {
namespace {
std::atomic<Settings *> gShared{nullptr};

constexpr std::size_t kMaxSettingsBytes = 8 * 1024 * 1024;

// What the settings file holds on disk.
struct DiskSettings {
    enum class State { missing, unreadable, notAnObject, ok } state = State::missing;
    QJsonObject values;
};

DiskSettings readSettingsFile(const QString &path) {
    // Without blocking and regular files only: a FIFO under the name must not freeze the caller, and
    // anything that is not a settings file is left untouched.
    const RegularFileRead file = readRegularFile(path, kMaxSettingsBytes);
    if (file.error == RegularFileError::Missing) return {};
    if (!file.bytes) return {DiskSettings::State::unreadable, {}};
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*file.bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return {DiskSettings::State::notAnObject, {}};
    return {DiskSettings::State::ok, doc.object()};
}

void logNotAnObject(const QString &path) {
    logLine(QStringLiteral("Wenlow: settings file %1 is not a JSON object; leaving it untouched").arg(path));
}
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
    DiskSettings disk = readSettingsFile(m_path);
    m_fileUnreadable = disk.state == DiskSettings::State::unreadable || disk.state == DiskSettings::State::notAnObject;
    if (disk.state == DiskSettings::State::notAnObject) logNotAnObject(m_path);
    m_values = std::move(disk.values);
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
    return change(key, value);
}

bool Settings::remove(const QString &key) { return change(key, std::nullopt); }

QString Settings::targetPath() const {
    // A settings file kept elsewhere through a symlink (a dotfiles folder) stays a symlink.
    if (const QFileInfo info(m_path); info.isSymLink()) {
        const QString canonical = info.canonicalFilePath();
        return canonical.isEmpty() ? info.symLinkTarget() : canonical;
    }
    return m_path;
}

bool Settings::change(const QString &key, const std::optional<QJsonValue> &value) {
    QStringList changedKeys;
    bool ok = true;
    {
        QMutexLocker lock(&m_mutex);
        const QString target = targetPath();
        const QString dir = QFileInfo(target).absolutePath();
        QDir().mkpath(dir);
        // Another process (a demo run beside the application) may have written the file since we
        // read it: under a lock on its folder, take what is on disk now and change only this key,
        // so neither process loses the other's keys.
        const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0)
            while (::flock(dirFd, LOCK_EX) != 0 && errno == EINTR) {
            }
        mergeFromDisk(target, changedKeys);
        const bool present = m_values.contains(key);
        const bool same = value ? present && m_values.value(key) == *value : !present;
        if (!same) {
            if (value)
                m_values.insert(key, *value);
            else
                m_values.remove(key);
            changedKeys.append(key);
            ok = save(target);
        }
        if (dirFd >= 0) ::close(dirFd); // also releases the lock
    }
    changedKeys.removeDuplicates();
    for (const QString &k : changedKeys)
        Q_EMIT changed(k);
    return ok;
}

void Settings::mergeFromDisk(const QString &target, QStringList &changedKeys) {
    DiskSettings read = readSettingsFile(target);
    switch (read.state) {
    case DiskSettings::State::missing: // nothing on disk (yet, or any more): what we hold is written out whole
        m_fileUnreadable = false;
        return;
    case DiskSettings::State::unreadable:
        m_fileUnreadable = true;
        return;
    case DiskSettings::State::notAnObject:
        if (!m_fileUnreadable) logNotAnObject(m_path);
        m_fileUnreadable = true;
        return;
    case DiskSettings::State::ok:
        break;
    }
    m_fileUnreadable = false;
    const QJsonObject disk = std::move(read.values);
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
        if (!disk.contains(it.key()) || disk.value(it.key()) != it.value()) changedKeys.append(it.key());
    for (auto it = disk.constBegin(); it != disk.constEnd(); ++it)
        if (!m_values.contains(it.key())) changedKeys.append(it.key());
    m_values = disk;
}

bool Settings::save(const QString &target) {
    if (m_fileUnreadable) return false; // never replace a file we could not read
    const auto r = writeFileAtomically(target, writeJson(m_values, {.pretty = true, .escapeSlash = false}), 0600);
    if (!r) logLine(QStringLiteral("Wenlow: could not save settings: ") + r.error);
    return r.ok;
}

} // namespace wenlow
