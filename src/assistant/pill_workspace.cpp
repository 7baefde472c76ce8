/*
 * Keeps the assistant's private per-project folders under ~/.wenlow/pill, finds the `claude`
 * executable, reads which tool servers are switched on and writes the tool-server JSON for a run.
 * Three pieces of shared state sit behind their own mutexes: the set of workspaces whose CLAUDE.md
 * was written, the cached `claude` path and the tool-server executable set by tests. `install`
 * makes the root and the workspace folder, which `writeMCPConfig` relies on when the workspace
 * lies elsewhere. One `readSwitches` result is meant to feed both `allowedTools` and
 * `writeMCPConfig`.
 */
#include "assistant/pill_workspace.h"

#include "integrations/executable_lookup.h"
#include "platform/atomic_file.h"
#include "platform/json_writer.h"
#include "platform/keychain/keychain.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace wenlow {
namespace {

// Workspace folders whose CLAUDE.md this process has written; read and changed only under
// g_installedMutex, and built on first use.
std::mutex g_installedMutex;
std::set<QString> &installedWorkspaces() {
    static std::set<QString> set;
    return set;
}

// Set only by a successful lookup and emptied by clearCachedClaudePath.
std::mutex g_claudePathMutex;
std::optional<QString> g_cachedClaudePath;

std::mutex g_toolServerMutex;
// Empty means the tool servers run this process's own executable.
QString g_toolServerOverride;

// `access` alone would pass a searchable folder, so `isFile` keeps only regular files.
bool isExecutableFile(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() && ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

// Makes `path` a folder of mode 0700, or checks that it is one (and tightens it); the folders above
// must exist. A symbolic link at `path` is refused, never followed: what the assistant writes and
// runs stays inside ~/.wenlow/pill.
bool makePrivateFolder(const QString &path, QString &error) {
    const QByteArray native = QFile::encodeName(path);
    int err = 0;
    // EEXIST is not a failure: the existing entry is checked below like a new one.
    if (::mkdir(native.constData(), 0700) != 0) err = errno;
    if (err != 0 && err != EEXIST) {
        error = path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err));
        return false;
    }
    // Checked and tightened on the opened folder itself, so a link swapped in meanwhile is not chmod-ed.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int openErr = errno;
        // O_NOFOLLOW on a link yields ELOOP and O_DIRECTORY on a file yields ENOTDIR, which get
        // their own message.
        const bool notFolder = openErr == ELOOP || openErr == ENOTDIR;
        error = path + QStringLiteral(": ") +
                (notFolder ? QStringLiteral("not a folder (a link or a file is in its place)")
                           : QString::fromLocal8Bit(std::strerror(openErr)));
        return false;
    }
    struct stat st {};
    // A folder owned by another user is refused, even though its mode could be fixed.
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (!ok) {
        error = path + QStringLiteral(": not a folder of ours");
    } else if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) { // our own folder: keep it private
        error = path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
    ::close(fd);
    return ok;
}

// ~/.wenlow/pill and the folder `leaf` below it (when given).
bool makeWorkspaceFolders(const QString &leaf, QString &error) {
    // makePrivateFolder never creates parents, so ~/.wenlow must exist before the root is made.
    if (!paths::ensureAppFolder()) {
        error = paths::appFolder() + QStringLiteral(": cannot be created");
        return false;
    }
    if (!makePrivateFolder(PillWorkspace::rootPath(), error)) return false;
    // With an empty `leaf` only the root is made and checked.
    return leaf.isEmpty() || makePrivateFolder(leaf, error);
}

std::optional<bool> settingBool(const char *key) {
    return Settings::shared().boolValue(QString::fromLatin1(key));
}

} // namespace

std::string pillPathSlug(const std::string &cwd) {
    if (cwd.empty()) return {};
    // A folder name may hold at most 255 bytes: a deep folder keeps only the end of its path (the
    // part that names it), cut at a character boundary; the hash of the whole path keeps keys apart.
    constexpr std::size_t kReadableBytes = 200;
    // For a 250-byte path `from` starts at 50 and then moves past UTF-8 continuation bytes
    // (10xxxxxx), so the kept part never begins mid-character; the key stays within 200 + 1 + 8
    // bytes.
    std::size_t from = cwd.size() > kReadableBytes ? cwd.size() - kReadableBytes : 0;
    while (from < cwd.size() && (static_cast<unsigned char>(cwd[from]) & 0xC0) == 0x80) ++from;
    std::string key = cwd.substr(from);
    for (char &c : key)
        if (c == '/' || c == '.') c = '-';
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(cwd), QCryptographicHash::Sha256).toHex();
    // "/a/b.c" gives "-a-b-c-" followed by the first eight hex digits of the SHA-256 of the whole
    // path.
    return key + "-" + digest.left(8).toStdString();
}

std::optional<QString> pillSessionIdKey(const std::string &projectKey) {
    // An empty project key gives no settings key, so nothing is stored or resumed for it.
    if (projectKey.empty()) return std::nullopt;
    return QStringLiteral("pillSessionID.") + QString::fromStdString(projectKey);
}

namespace PillWorkspace {

// Written byte for byte into each workspace's CLAUDE.md by install.
const char *const kPersona = R"(# Pill — assistente pessoal do Wenlow

Você é o Pill, o assistente pessoal por voz do Wenlow.

Regras:
- Responda sempre no idioma da mensagem do usuário.
- Respostas curtas e faláveis: 1 a 3 frases, texto puro — sem markdown, listas ou código.
- Aqui você não é assistente de programação: não sugira comandos nem edite arquivos.
- Quando houver tools de integrações conectadas (calendário do usuário, GitHub), use-as para responder e agir — confirme datas/horas antes de criar ou apagar eventos ambíguos. Nunca leia em voz alta ids de eventos ou detalhes técnicos das tools.
- Você é também o assistente das SESSÕES DE CÓDIGO do usuário (tools de sessions): para "em que fase está o projeto X?" use session_status e resuma plano, atividade e custo em linguagem natural — sem ids nem jargão de tool. Use send_prompt SOMENTE quando o usuário pedir explicitamente para mandar algo à sessão, e avise que a resposta aparece no terminal. Quando você está rodando DENTRO de uma sessão (aba Pill do detalhe daquela sessão), "essa sessão"/"a sessão atual" sem nome de projeto é a que você já está — chame session_status/ send_prompt sem informar project (eles já sabem resolver sozinhos), nunca pergunte qual é.
- Se pedirem algo de uma integração NÃO conectada (e-mail, por exemplo), diga brevemente que ela ainda não foi conectada nas Preferências do Wenlow.)";

QString rootPath() { return paths::appFolder() + QStringLiteral("/pill"); }

QString workspacePath(const std::string &cwd) {
    const std::string key = pillPathSlug(cwd);
    // An empty working folder gives an empty slug and so an empty path, which install reports as a
    // failure.
    if (key.empty()) return {};
    return rootPath() + QLatin1Char('/') + QString::fromStdString(key);
}

bool install(const std::string &cwd) {
    const QString folder = workspacePath(cwd);
    if (folder.isEmpty()) {
        logLine(QStringLiteral("PillWorkspace: install failed: the session has no working folder"));
        return false;
    }
    const QString persona = folder + QStringLiteral("/CLAUDE.md");
    // Checked on every turn: a link put in the folder's place since the last one is refused.
    QString error;
    // The folders are checked before the cache test, so every call refuses a link that has
    // replaced the folder, even for a workspace already written.
    if (!makeWorkspaceFolders(folder, error)) {
        logLine(QStringLiteral("PillWorkspace: install failed: ") + error);
        return false;
    }
    {
        std::lock_guard lock(g_installedMutex);
        // The cache counts only while the file still exists; a deleted CLAUDE.md is written again.
        // The lock is not held during the write, so two callers may both write the same text.
        if (installedWorkspaces().count(folder) && QFileInfo::exists(persona)) return true;
    }
    const AtomicWriteResult written = writeFileAtomically(persona, QByteArray(kPersona), 0600);
    if (!written) {
        logLine(QStringLiteral("PillWorkspace: install failed: ") + written.error);
        return false;
    }
    // The folder is counted only after the write succeeded, so a failed write is retried on the
    // next call.
    std::lock_guard lock(g_installedMutex);
    installedWorkspaces().insert(folder);
    return true;
}

bool isOwnFolder(const QString &path) {
    // lstat does not follow links, so a link to a folder of ours gives false.
    struct stat st {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

void resetInstalledForTesting() {
    std::lock_guard lock(g_installedMutex);
    installedWorkspaces().clear();
}

} // namespace PillWorkspace

std::optional<QString> locateClaudeBinary() {
    // The setting is returned without a check and is never cached, so a change takes effect on the
    // next call.
    if (auto chosen = Settings::shared().stringValue(QStringLiteral("pillClaudePath")); chosen && !chosen->isEmpty())
        return chosen;
    {
        std::lock_guard lock(g_claudePathMutex);
        if (g_cachedClaudePath) return g_cachedClaudePath;
    }
    const QString home = paths::homeDir();
    QStringList candidates = {home + QStringLiteral("/.local/bin/claude"), QStringLiteral("/usr/local/bin/claude"),
                              QStringLiteral("/usr/bin/claude"), home + QStringLiteral("/.npm-global/bin/claude")};
    // Every installed Node version, in the order the folder lists them.
    const QString nvm = home + QStringLiteral("/.nvm/versions/node");
    // A missing nvm folder makes opendir fail and is skipped; which Node version wins depends on
    // the order readdir returns.
    if (DIR *dir = ::opendir(QFile::encodeName(nvm).constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
            candidates << nvm + QLatin1Char('/') + name + QStringLiteral("/bin/claude");
        }
        ::closedir(dir);
    }
    candidates << home + QStringLiteral("/.claude/local/claude");

    std::optional<QString> found;
    for (const QString &candidate : candidates) {
        if (isExecutableFile(candidate)) {
            found = candidate;
            break;
        }
    }
    // Only after every fixed place misses: first the process's PATH, then the login shell, which
    // may block.
    if (!found) found = lookUpOnPath(QStringLiteral("claude"));
    if (!found) found = lookUpInLoginShell(QStringLiteral("claude"));
    // Misses are not cached, so an install made later is found on the next call.
    if (found) {
        std::lock_guard lock(g_claudePathMutex);
        g_cachedClaudePath = found;
    }
    return found;
}

void locateClaudeBinaryAsync(QObject *context, std::function<void(std::optional<QString>)> done) {
    QPointer<QObject> guard(context);
    // The thread is detached and owns its copies of `guard` and `done`; nothing waits for it.
    std::thread([guard, done = std::move(done)]() mutable {
        std::optional<QString> found = locateClaudeBinary();
        // The context lives on the main thread, and only there can it be checked safely.
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app, [guard, done = std::move(done), found] { if (guard) done(found); }, Qt::QueuedConnection);
        }
    }).detach();
}

void clearCachedClaudePath() {
    std::lock_guard lock(g_claudePathMutex);
    g_cachedClaudePath.reset();
}

namespace PillIntegrations {

const char *const kGithubEndpoint = "https://api.githubcopilot.com/mcp/";

Switches readSwitches(const std::atomic<bool> *cancel) {
    Switches s;
    // Sessions default to on, calendar and GitHub to off, when the settings hold no value.
    s.sessions = settingBool("pillSessionsEnabled").value_or(true);
    s.calendar = settingBool("pillCalendarEnabled").value_or(false);
    if (settingBool("pillGithubEnabled").value_or(false)) {
        // The keyring is read only when GitHub is switched on, since reading may ask the user to
        // unlock it.
        KeychainRead token = Keychain::readWithin(kGithubTokenAccount, kKeyringWait, cancel);
        // An empty token counts as none: `github` stays false and no token is kept.
        if (token.bytes && !token.bytes->empty()) {
            s.github = true;
            s.githubToken = std::move(*token.bytes);
        }
        // Set from the read's status alone, only while the GitHub setting is on.
        s.githubKeyringUnavailable = token.status == KeychainRead::Status::unavailable;
    }
    return s;
}

std::string allowedTools(const Switches &switches) {
    std::string out;
    // Names are joined by commas without a trailing one: sessions and github give
    // "mcp__sessions,mcp__github"; no switch gives "".
    auto add = [&out](const char *name) {
        if (!out.empty()) out += ',';
        out += name;
    };
    if (switches.sessions) add("mcp__sessions");
    if (switches.calendar) add("mcp__calendar");
    if (switches.github) add("mcp__github");
    return out;
}

QString toolServerExecutable() {
    {
        std::lock_guard lock(g_toolServerMutex);
        if (!g_toolServerOverride.isEmpty()) return g_toolServerOverride;
    }
    char buf[4096];
    // readlink does not end the buffer with a NUL, so the length `n` bounds the name; a failure
    // gives an empty path, which leaves the stdio servers out of the file.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return QFile::decodeName(QByteArray(buf, static_cast<int>(n)));
}

void setToolServerExecutableForTesting(const QString &path) {
    std::lock_guard lock(g_toolServerMutex);
    g_toolServerOverride = path;
}

std::optional<QString> writeMCPConfig(const QString &workspace, const std::string &scopeSessionId,
                                      const Switches &switches) {
    // With every switch off no file is written and no path returned, so the run gets no
    // tool-server options.
    if (!switches.any()) return std::nullopt;
    const QString self = toolServerExecutable();
    QJsonObject servers;
    if (switches.sessions && !self.isEmpty()) {
        QJsonArray args{QStringLiteral("--pill-sessions-mcp")};
        // An empty scope leaves the sessions server without `--scope-session-id`.
        if (!scopeSessionId.empty()) {
            args.append(QStringLiteral("--scope-session-id"));
            args.append(QString::fromStdString(scopeSessionId));
        }
        servers[QStringLiteral("sessions")] = QJsonObject{
            {QStringLiteral("args"), args},
            {QStringLiteral("command"), self},
            {QStringLiteral("type"), QStringLiteral("stdio")}};
    }
    if (switches.calendar && !self.isEmpty()) {
        servers[QStringLiteral("calendar")] =
            QJsonObject{{QStringLiteral("args"), QJsonArray{QStringLiteral("--pill-calendar-mcp")}},
                        {QStringLiteral("command"), self},
                        {QStringLiteral("type"), QStringLiteral("stdio")}};
    }
    if (switches.github) {
        // The token stays out of the file: Claude Code fills it in from the environment.
        servers[QStringLiteral("github")] = QJsonObject{
            {QStringLiteral("headers"),
             QJsonObject{{QStringLiteral("Authorization"), QStringLiteral("Bearer ${PILL_GITHUB_PAT}")}}},
            {QStringLiteral("type"), QStringLiteral("http")},
            {QStringLiteral("url"), QString::fromLatin1(kGithubEndpoint)}};
    }
    const QByteArray bytes = writeJson(QJsonObject{{QStringLiteral("mcpServers"), servers}});

    QString error;
    // Only the workspace's own folder may be made here; the folders above come from the install.
    const bool inRoot = QFileInfo(workspace).absolutePath() == PillWorkspace::rootPath();
    if (!(inRoot ? makeWorkspaceFolders(workspace, error) : makePrivateFolder(workspace, error))) {
        logLine(QStringLiteral("PillIntegrations: mcp config write failed: ") + error);
        return std::nullopt;
    }
    const QString path = workspace + QStringLiteral("/pill-mcp.json");
    // Written atomically with mode 0600, so a reader never sees half a file and other users cannot
    // read it.
    const AtomicWriteResult written = writeFileAtomically(path, bytes, 0600);
    if (!written) {
        logLine(QStringLiteral("PillIntegrations: mcp config write failed: ") + written.error);
        return std::nullopt;
    }
    return path;
}

} // namespace PillIntegrations
} // namespace wenlow
