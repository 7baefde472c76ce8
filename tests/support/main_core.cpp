// Test main for code that needs a Qt event loop but no display.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
