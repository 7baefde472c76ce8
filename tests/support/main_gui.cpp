// Test main for views: the offscreen platform unless the test run chose another (Xvfb).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Without a runtime folder, clients such as the sound server's make their own under /tmp and
    // leave it behind; this one goes with the test program. Static, so it is removed only after the
    // exit handlers that close those clients.
    static QTemporaryDir runtime(QDir::tempPath() + QStringLiteral("/wenlow-test-runtime-XXXXXX"));
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // Windows write their shader cache as they go, possibly after the test's home has been removed.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
