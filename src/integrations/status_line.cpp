#include "integrations/status_line.h"

#include "integrations/installers.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include <sys/stat.h>

namespace wenlow {
namespace {

QString claudeSettingsPath() { return paths::homeDir() + QStringLiteral("/.claude/settings.json"); }

Settings &settings() { return Settings::shared(); }

// An install step that failed, with what the switch tells the user.
class StatusLineError : public InstallError {
public:
    StatusLineError(const QString &message, StatusLineFailure::Reason reason, const QString &file)
        : InstallError(message.toStdString()), failure{reason, file} {}
    StatusLineFailure failure;
};

// What a failed step tells the user; a step of another kind failed on the settings file.
StatusLineFailure failureOf(const std::exception &e) {
    if (const auto *known = dynamic_cast<const StatusLineError *>(&e)) return known->failure;
    return {StatusLineFailure::Reason::cannotChange, paths::homeDir() + QStringLiteral("/.claude/settings.json")};
}

QString claudeFolder() { return paths::homeDir() + QStringLiteral("/.claude"); }

// The settings file as an object; none when it exists but is not one (or cannot be read), with the
// reason in `problem` and `why`. A missing or blank file holds nothing to lose and reads as an empty
// object.
std::optional<QJsonObject> readSettingsObject(QString *problem, StatusLineFailure *why = nullptr) {
    const QString path = claudeSettingsPath();
    // Without blocking, regular files only, with a cap: the file is another program's.
    const RegularFileRead file = readRegularFile(path, kMaxConfigBytes);
    if (file.error == RegularFileError::Missing) return QJsonObject{};
    if (!file.bytes) {
        if (problem) *problem = QStringLiteral("%1 cannot be read: %2").arg(path, regularFileProblem(file.error));
        if (why) *why = {StatusLineFailure::Reason::cannotChange, path};
        return std::nullopt;
    }
    const QByteArray &data = *file.bytes;
    if (data.trimmed().isEmpty()) return QJsonObject{};
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        if (problem) *problem = QStringLiteral("%1 is not a JSON object; left as it was").arg(path);
        if (why) *why = {StatusLineFailure::Reason::notJson, path};
        return std::nullopt;
    }
    return doc.object();
}

// The command of a "statusLine" value when it is an object whose "command" is a text.
std::optional<QString> entryCommand(const QJsonValue &entry) {
    if (!entry.isObject()) return std::nullopt;
    const QJsonValue command = entry.toObject().value(QStringLiteral("command"));
    if (!command.isString()) return std::nullopt;
    return command.toString();
}

bool isOurs(const QJsonValue &entry) {
    const auto command = entryCommand(entry);
    return command && command->contains(QLatin1String(kStatusLineScriptMarker));
}

QJsonObject statusLineEntry(const QString &command) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("command")},
                       {QStringLiteral("command"), command},
                       {QStringLiteral("padding"), 0}};
}

// The entry to put back for the saved command: the user's whole saved entry when it is the one that
// ran that command, else (saved by an earlier release) a plain entry with the command.
QJsonObject priorEntry(const QString &command) {
    if (const auto saved = settings().stringValue(QLatin1String(kStatusLinePriorEntryKey))) {
        const QJsonDocument doc = QJsonDocument::fromJson(saved->toUtf8());
        if (doc.isObject() && entryCommand(doc.object()) == command) return doc.object();
    }
    return statusLineEntry(command);
}

constexpr const char *kHeader =
    "#!/bin/bash\n"
    "# Wenlow — captura as janelas de uso do Claude (5h/7d) e as grava p/ o app ler.\n"
    "# Gerado automaticamente. Remover via Wenlow (Preferências) ou apagando a chave\n"
    "# \"statusLine\" em ~/.claude/settings.json.\n"
    "input=$(cat)\n"
    "dir=\"$HOME/.claude/wenlow\"\n"
    "mkdir -p \"$dir\"\n"
    // Sessions run the script at the same moment: each writes a temporary file of its own (by
    // process id) before the rename, so usage.json is never half written.
    "printf '%s' \"$input\" > \"$dir/usage.json.tmp.$$\" && mv -f \"$dir/usage.json.tmp.$$\" \"$dir/usage.json\"\n";

// The C locale for the numbers: a comma-decimal locale would reject jq's "41.6".
constexpr const char *kSummary =
    "if command -v jq >/dev/null 2>&1; then\n"
    "  five=$(printf '%s' \"$input\" | jq -r '.rate_limits.five_hour.used_percentage // empty')\n"
    "  week=$(printf '%s' \"$input\" | jq -r '.rate_limits.seven_day.used_percentage // empty')\n"
    "  out=\"\"\n"
    "  [ -n \"$five\" ] && out=\"5h $(LC_ALL=C printf '%.0f' \"$five\")%\"\n"
    "  [ -n \"$week\" ] && { [ -n \"$out\" ] && out=\"$out · \"; out=\"${out}7d $(LC_ALL=C printf '%.0f' \"$week\")%\"; }\n"
    "  printf '%s' \"$out\"\n"
    "fi";

} // namespace

QString statusLineFolder() { return paths::homeDir() + QStringLiteral("/.claude/wenlow"); }
QString statusLineScriptPath() { return statusLineFolder() + QStringLiteral("/statusline.sh"); }
QString usageFilePath() { return statusLineFolder() + QStringLiteral("/usage.json"); }

std::string shellSingleQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string statusLineScriptText(const std::optional<std::string> &prior) {
    std::string text = kHeader;
    if (prior && !prior->empty()) {
        text += "# Encadeia o statusLine original, preservando a linha do CLI do usuário.\n";
        text += "printf '%s' \"$input\" | sh -c " + shellSingleQuote(*prior) + "\n";
        text += "exit 0";
    } else {
        text += kSummary;
    }
    return text;
}

QString statusLineCommand() {
    return QString::fromStdString(shellSingleQuote(statusLineScriptPath().toStdString()));
}

QJsonObject readStatusLineSettings() { return readSettingsObject(nullptr).value_or(QJsonObject{}); }

void writeStatusLineScript(const std::optional<std::string> &prior) {
    const QString path = statusLineScriptPath();
    const AtomicWriteResult r = writeFileAtomically(path, QByteArray::fromStdString(statusLineScriptText(prior)), 0755);
    if (!r)
        throw StatusLineError(QStringLiteral("cannot write %1: %2").arg(path, r.error),
                              StatusLineFailure::Reason::cannotChange, path);
    if (::chmod(QFile::encodeName(path).constData(), 0755) != 0)
        throw StatusLineError(QStringLiteral("cannot set the mode of %1").arg(path),
                              StatusLineFailure::Reason::cannotChange, path);
}

void writeStatusLineSettings(const QJsonObject &object) {
    // Claude Code's folder is its own to create: without it there is no Claude Code to configure.
    const QString path = claudeSettingsPath();
    if (!QDir(claudeFolder()).exists())
        throw StatusLineError(QStringLiteral("%1 has no folder").arg(path), StatusLineFailure::Reason::noClaude,
                              claudeFolder());
    try {
        writeJSONAtomically(object, path);
    } catch (const InstallError &e) {
        throw StatusLineError(QString::fromUtf8(e.what()), StatusLineFailure::Reason::cannotChange, path);
    }
}

void installStatusLine() {
    // Claude Code's folder is its own to create: without it there is no Claude Code to configure.
    if (!QDir(claudeFolder()).exists())
        throw StatusLineError(QStringLiteral("%1 has no folder").arg(claudeSettingsPath()),
                              StatusLineFailure::Reason::noClaude, claudeFolder());
    const QString folder = statusLineFolder();
    if (!QDir().mkpath(folder))
        throw StatusLineError(QStringLiteral("cannot create %1").arg(folder), StatusLineFailure::Reason::cannotChange,
                              folder);

    QString problem;
    StatusLineFailure why;
    std::optional<QJsonObject> root = readSettingsObject(&problem, &why);
    if (!root) throw StatusLineError(problem, why.reason, why.file);

    std::optional<std::string> prior;
    const QJsonValue current = root->value(QStringLiteral("statusLine"));
    if (const auto command = entryCommand(current); command && !isOurs(current)) {
        settings().setValue(QLatin1String(kStatusLinePriorCommandKey), *command);
        settings().setValue(QLatin1String(kStatusLinePriorEntryKey),
                            QString::fromUtf8(QJsonDocument(current.toObject()).toJson(QJsonDocument::Compact)));
        prior = command->toStdString();
    }

    writeStatusLineScript(prior);
    root->insert(QStringLiteral("statusLine"), statusLineEntry(statusLineCommand()));
    writeStatusLineSettings(*root);
}

bool ensureStatusLineInstalled(StatusLineFailure *failure) {
    if (failure) *failure = {};
    if (statusLineInstalled()) return false;
    try {
        installStatusLine();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("Wenlow: falha ao instalar statusLine: ") + QString::fromUtf8(e.what()));
        if (failure) *failure = failureOf(e);
        return false;
    }
    settings().setValue(QLatin1String(kStatusLineInstalledKey), true);
    return true;
}

bool uninstallStatusLine(StatusLineFailure *failure) {
    if (failure) *failure = {};
    QString problem;
    StatusLineFailure why;
    std::optional<QJsonObject> root = readSettingsObject(&problem, &why);
    if (!root) {
        logLine(QStringLiteral("Wenlow: statusLine not removed: ") + problem);
        if (failure) *failure = why;
        return false;
    }
    const std::optional<QString> prior = settings().stringValue(QLatin1String(kStatusLinePriorCommandKey));
    // Only our own entry is replaced or removed; anything the user set after it is theirs.
    if (isOurs(root->value(QStringLiteral("statusLine")))) {
        if (prior) root->insert(QStringLiteral("statusLine"), priorEntry(*prior));
        else root->remove(QStringLiteral("statusLine"));
        try {
            writeStatusLineSettings(*root);
        } catch (const std::exception &e) {
            // The entry still points at the script, which still chains the saved command: keep both.
            logLine(QStringLiteral("Wenlow: statusLine not removed: ") + QString::fromUtf8(e.what()));
            if (failure) *failure = failureOf(e);
            return false;
        }
    }
    settings().setValue(QLatin1String(kStatusLineInstalledKey), false);
    settings().remove(QLatin1String(kStatusLinePriorCommandKey));
    settings().remove(QLatin1String(kStatusLinePriorEntryKey));
    return true;
}

bool statusLineInstalled() {
    return settings().boolValue(QLatin1String(kStatusLineInstalledKey)).value_or(false);
}

} // namespace wenlow
