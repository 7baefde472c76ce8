#include "platform/paths.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow::paths {
namespace {
QMutex gMutex;
QString gOverride;
} // namespace

QString homeDir() {
    {
        QMutexLocker lock(&gMutex);
        if (!gOverride.isEmpty()) return gOverride;
    }
    // A relative HOME would put our sockets wherever the process happens to run; ignore it.
    // The path is cleaned so "/home/u/" gives "/home/u/.wenlow" (socket paths are short on room).
    const QString env = QString::fromLocal8Bit(qgetenv("HOME"));
    if (QDir::isAbsolutePath(env)) return QDir::cleanPath(env);
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return QDir::cleanPath(QString::fromLocal8Bit(pw->pw_dir));
    return QDir::homePath();
}

void setHomeDirOverride(const QString &dir) {
    QMutexLocker lock(&gMutex);
    gOverride = dir;
}

QString homeRelative(const QString &path) {
    const QString home = homeDir();
    if (!home.isEmpty() && path.startsWith(home + QLatin1Char('/'))) return QLatin1Char('~') + path.mid(home.size());
    return path;
}

QString appFolder() { return homeDir() + QStringLiteral("/.wenlow"); }

bool ensureAppFolder() {
    const QByteArray path = QFile::encodeName(appFolder());
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Our sockets rely on nobody else reaching into the folder: another user's folder, or one
    // we cannot make private, is refused.
    if (st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0) return false;
    return true;
}

QString appFile(const QString &name) { return appFolder() + QLatin1Char('/') + name; }

QString configFolder() {
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = homeDir() + QStringLiteral("/.config");
    return base + QStringLiteral("/wenlow");
}

} // namespace wenlow::paths
