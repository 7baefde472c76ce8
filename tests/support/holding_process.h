#pragma once
// A real process that holds files or folders open for reading, as an agent holds its own files while
// it runs: what a source learns from /proc/<pid>/fd is then the kernel's, not a fake tree's.

#include "support/agents.h"

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace wenlow::test {

class HoldingProcess {
public:
    explicit HoldingProcess(const std::vector<std::string> &paths) {
        using namespace std::chrono_literals;
        QString script;
        QStringList args{"-c", QString(), "sh"};
        for (std::size_t i = 0; i < paths.size(); ++i) {
            script += QString("exec %1<\"$%2\"; ").arg(i + 3).arg(i + 1);
            args << QString::fromStdString(paths[i]);
        }
        args[1] = script + "exec sleep 600";
        m_child = std::make_unique<ChildProcess>("sh", args);
        if (paths.empty()) {
            m_holding = waitFor([&] { return QFileInfo(QString("/proc/%1/exe").arg(pid())).symLinkTarget().endsWith("sleep"); },
                                60s, 5ms);
            return;
        }
        const QString last = QString("/proc/%1/fd/%2").arg(pid()).arg(paths.size() + 2);
        const QString target = QFileInfo(QString::fromStdString(paths.back())).canonicalFilePath();
        m_holding = waitFor([&] { return QFileInfo(last).symLinkTarget() == target; }, 60s, 5ms);
    }
    int32_t pid() { return int32_t(m_child->process().processId()); }
    // Whether the process holds every path (or, holding none, runs its final program).
    bool holding() const { return m_holding; }

private:
    std::unique_ptr<ChildProcess> m_child;
    bool m_holding = false;
};

} // namespace wenlow::test
