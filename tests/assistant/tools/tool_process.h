#pragma once
// Runs the real executable as a tool server: feeds it standard input, closes it, and collects what
// it wrote and how it ended.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace wenlow::test {

inline QString wenlowBinary() { return QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow"); }

struct ToolRun {
    int exitCode = -1; // -1: crashed or overran
    QByteArray out, err;
    // The answer lines, each parsed (an unparsable line gives an empty object).
    QList<QJsonObject> answers() const {
        QList<QJsonObject> list;
        for (const QByteArray &line : out.split('\n'))
            if (!line.isEmpty()) list << QJsonDocument::fromJson(line).object();
        return list;
    }
};

inline ToolRun runToolServer(const QStringList &args, const QByteArray &input,
                             const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(wenlowBinary(), args);
    ToolRun run;
    if (!p.waitForStarted(60000)) return run;
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return run;
}

inline QByteArray toolCallLine(int id, const QString &name, const QJsonObject &arguments) {
    const QJsonObject msg{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("method"), QStringLiteral("tools/call")},
                          {QStringLiteral("params"),
                           QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}}}};
    return QJsonDocument(msg).toJson(QJsonDocument::Compact) + '\n';
}

// The text and error flag of a tools/call answer; a protocol error reads "error CODE: MESSAGE".
inline std::pair<QString, bool> toolAnswer(const QJsonObject &answer) {
    if (answer.contains(QStringLiteral("error"))) {
        const QJsonObject e = answer.value(QStringLiteral("error")).toObject();
        return {QStringLiteral("error %1: ").arg(e.value(QStringLiteral("code")).toInt()) +
                    e.value(QStringLiteral("message")).toString(),
                true};
    }
    const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
    return {result.value(QStringLiteral("content")).toArray().at(0).toObject().value(QStringLiteral("text")).toString(),
            result.value(QStringLiteral("isError")).toBool()};
}

} // namespace wenlow::test
