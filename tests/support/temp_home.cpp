#include "support/temp_home.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ftw.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace wenlow::test {

namespace {

// Agents leave read-only folders behind (caches, installed packages); the folder could not be
// removed with them. Symbolic links are not followed, so nothing outside the home changes.
int makeRemovable(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

} // namespace

TempHome::TempHome()
    : m_oldHome(qgetenv("HOME")), m_oldConfig(qgetenv("XDG_CONFIG_HOME")), m_oldData(qgetenv("XDG_DATA_HOME")),
      m_hadHome(qEnvironmentVariableIsSet("HOME")), m_hadConfig(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")),
      m_hadData(qEnvironmentVariableIsSet("XDG_DATA_HOME")) {
    const QString home = m_dir.path();
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + "/.local/share"));
    paths::setHomeDirOverride(home);
    m_settings = std::make_unique<Settings>(home + "/.config/wenlow/settings.json");
    Settings::setShared(m_settings.get());
}

TempHome::~TempHome() {
    Settings::setShared(nullptr);
    paths::setHomeDirOverride({});
    auto restore = [](const char *name, bool had, const QByteArray &old) {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    };
    restore("HOME", m_hadHome, m_oldHome);
    restore("XDG_CONFIG_HOME", m_hadConfig, m_oldConfig);
    restore("XDG_DATA_HOME", m_hadData, m_oldData);
    // A program that was ending with the test may still write for a moment: remove what it leaves,
    // for a while. Pre-order, so a folder is made writable and readable before its entries are visited.
    const QByteArray path = QFile::encodeName(m_dir.path());
    for (int round = 0; round < 40 && QFileInfo::exists(m_dir.path()); ++round) {
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::nftw(path.constData(), makeRemovable, 32, FTW_PHYS);
        QDir(m_dir.path()).removeRecursively();
    }
}

QString TempHome::write(const QString &relative, const QByteArray &data) const {
    const QString p = file(relative);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
    return p;
}

QByteArray TempHome::read(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

} // namespace wenlow::test
