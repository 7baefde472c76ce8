/*
 * Finds each agent's executable by trying a fixed list of install paths plus the bin folder of
 * every nvm node version, then the process's PATH, then `command -v` in the user's login shell,
 * and takes the first executable file found. A hit is stored per agent in a mutex-guarded static
 * cache that later calls return directly. A miss leaves the cache empty, so the next call searches
 * again. The async entry points run the same search on Qt's global thread pool and post the result
 * back to the context object's thread.
 */
#include "integrations/executable_lookup.h"

#include "platform/run_command.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>

#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace wenlow {
namespace {

// Only `path` is guarded: the search runs outside the lock, so two first callers may both search,
// and the one finishing second returns the first one's answer.
struct Cache {
    std::mutex lock;
    std::optional<QString> path;
};

Cache &openCodeCache() {
    static Cache c;
    return c;
}
Cache &codexCache() {
    static Cache c;
    return c;
}

// QFileInfo follows symlinks, so a link to an executable counts; a folder with its execute bit set
// does not, because isFile fails.
bool isExecutableFile(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// Every <version>/bin/<name> below ~/.nvm/versions/node, in the order the folder lists them.
QStringList nvmCandidates(const QString &name) {
    QStringList out;
    const QDir dir(paths::homeDir() + QStringLiteral("/.nvm/versions/node"));
    // Unsorted keeps the folder's own order, so which node version wins when several hold the
    // program depends on the file system.
    const QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &entry : entries) out << dir.path() + QLatin1Char('/') + entry + QStringLiteral("/bin/") + name;
    return out;
}

QString loginShell() {
    // The passwd entry's shell is used only when it is set, non-empty and executable; otherwise
    // /bin/sh runs the lookup.
    if (const struct passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) {
        const QString shell = QString::fromLocal8Bit(pw->pw_shell);
        if (isExecutableFile(shell)) return shell;
    }
    return QStringLiteral("/bin/sh");
}

std::optional<QString> find(Cache &cache, const QString &name, const QStringList &candidates) {
    {
        std::lock_guard guard(cache.lock);
        // The lock covers only this check: the lookup below may run a shell for up to the time
        // limit and must not hold it.
        if (cache.path) return cache.path;
    }
    std::optional<QString> found;
    for (const QString &c : candidates) {
        if (isExecutableFile(c)) {
            found = c;
            break;
        }
    }
    if (!found) found = lookUpOnPath(name);
    if (!found) found = lookUpInLoginShell(name);
    if (!found) return std::nullopt;
    std::lock_guard guard(cache.lock);
    // First writer wins: a search that finished later returns the cached answer, so all callers
    // see one path.
    if (!cache.path) cache.path = found;
    return cache.path;
}

QStringList openCodeCandidates() {
    const QString home = paths::homeDir();
    QStringList c{QStringLiteral("/usr/local/bin/opencode"), home + QStringLiteral("/.opencode/bin/opencode"),
                  home + QStringLiteral("/.local/bin/opencode"), QStringLiteral("/usr/bin/opencode"),
                  home + QStringLiteral("/.npm-global/bin/opencode")};
    return c + nvmCandidates(QStringLiteral("opencode"));
}

QStringList codexCandidates() {
    const QString home = paths::homeDir();
    QStringList c{home + QStringLiteral("/.local/bin/codex"), QStringLiteral("/usr/local/bin/codex"),
                  QStringLiteral("/usr/bin/codex"), home + QStringLiteral("/.npm-global/bin/codex")};
    return c + nvmCandidates(QStringLiteral("codex"));
}

void runAsync(QObject *context, std::function<std::optional<QString>()> work,
              std::function<void(std::optional<QString>)> done) {
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([guard, work = std::move(work), done = std::move(done)]() mutable {
        std::optional<QString> result = work();
        // Nothing is posted when the context was destroyed during the search. The guard is checked
        // again on the receiving thread, because the object may die while the call waits in the
        // queue.
        if (!guard) return;
        QMetaObject::invokeMethod(guard.data(), [guard, done = std::move(done), result]() {
            if (guard) done(result);
        }, Qt::QueuedConnection);
    });
}

} // namespace

std::optional<QString> lookUpOnPath(const QString &name, const std::optional<QString> &path) {
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) return std::nullopt;
    // An explicit path replaces the environment's, even an empty string, which yields no folders.
    const QString list = path ? *path : qEnvironmentVariable("PATH");
    for (const QString &folder : list.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (!folder.startsWith(QLatin1Char('/'))) continue;
        const QString candidate = folder + QLatin1Char('/') + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<QString> lookUpInLoginShell(const QString &name, std::chrono::milliseconds timeLimit) {
    // The name goes into a shell command line: only plain program names are accepted.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._+-]+$"));
    // For example "codex" or "g++" pass, while "a b" or "x;y" are refused before any shell runs.
    if (!plain.match(name).hasMatch()) return std::nullopt;
    const std::string out =
        runCommand(loginShell().toStdString(), {"-lc", "command -v " + name.toStdString()}, timeLimit);
    // A chatty profile may print lines of its own before the answer.
    const QStringList lines = QString::fromStdString(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty()) return std::nullopt;
    // The last non-empty line is taken, so earlier profile output is ignored. An answer that is
    // not an absolute executable path, such as an alias definition, is rejected.
    const QString path = lines.last().trimmed();
    if (!path.startsWith(QLatin1Char('/')) || !isExecutableFile(path)) return std::nullopt;
    return path;
}

std::optional<QString> findOpenCodeExecutable() {
    return find(openCodeCache(), QStringLiteral("opencode"), openCodeCandidates());
}

std::optional<QString> findCodexExecutable() { return find(codexCache(), QStringLiteral("codex"), codexCandidates()); }

void findOpenCodeExecutableAsync(QObject *context, std::function<void(std::optional<QString>)> done) {
    runAsync(context, [] { return findOpenCodeExecutable(); }, std::move(done));
}

void findCodexExecutableAsync(QObject *context, std::function<void(std::optional<QString>)> done) {
    runAsync(context, [] { return findCodexExecutable(); }, std::move(done));
}

void resetExecutableCachesForTesting() {
    // A search already running when this is called may still store its result afterwards.
    for (Cache *c : {&openCodeCache(), &codexCache()}) {
        std::lock_guard guard(c->lock);
        c->path.reset();
    }
}

} // namespace wenlow
