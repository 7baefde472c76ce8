#include "integrations/tmux_backend.h"

#include "integrations/process_terminal.h"
#include "tmux_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

using namespace wenlow;
using wenlow::test::TmuxServer;

extern char **environ;

namespace {

class TmuxBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TmuxServer::available()) GTEST_SKIP() << "tmux or /usr/bin/python3 missing";
    }
};

// A process in a session of its own, so it has no controlling terminal.
pid_t spawnWithoutTerminal() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char sleepArg0[] = "sleep", sleepArg1[] = "30";
    char *argv[] = {sleepArg0, sleepArg1, nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return pid;
}

} // namespace

TEST(TtyPath, DeviceNumbersMapToDevicePaths) {
    EXPECT_EQ(ttyPathForDevice(0), std::nullopt);
    EXPECT_EQ(ttyPathForDevice((136u << 8) | 3), "/dev/pts/3");
    EXPECT_EQ(ttyPathForDevice((137u << 8) | 1), "/dev/pts/257");
    // Minor numbers above 255 keep their high bits above the major.
    EXPECT_EQ(ttyPathForDevice((136u << 8) | (0x1u << 20) | 0x2c), "/dev/pts/300");
    EXPECT_EQ(ttyPathForDevice((4u << 8) | 2), "/dev/tty2");
    EXPECT_EQ(ttyPathForDevice((4u << 8) | 64), std::nullopt); // a serial line
    EXPECT_EQ(ttyPath(-1), std::nullopt);
    EXPECT_EQ(ttyPath(0), std::nullopt);
}

TEST_F(TmuxBackendTest, TypesEveryTextExactlyIntoThePaneOfThePid) {
    TmuxServer server;
    const int32_t pid = server.startRecorder("main");
    ASSERT_GT(pid, 0);
    TmuxBackend backend(server.serverArgs());

    const auto tty = ttyPath(pid);
    ASSERT_TRUE(tty.has_value());
    EXPECT_EQ(backend.tmuxPane(*tty, "/usr/bin/tmux"), "main:0.0");
    EXPECT_TRUE(backend.canHandle(pid));

    struct Case {
        std::string text;
        std::string typed;
    };
    const std::vector<Case> cases = {
        {"first line\nsecond line", "first line second line"},
        {"-n looks like an option", "-n looks like an option"},
        {"ends with a separator;", "ends with a separator;"},
        {";", ";"},
        {"say \"hi\" and 'bye' `now` $HOME", "say \"hi\" and 'bye' `now` $HOME"},
        {"back\\slash \\n \\\\ end\\", "back\\slash \\n \\\\ end\\"},
        {"before\rafter\r\nend", "before after end"},
        {"arrow \x1b[A then \x1b[31mred\x1b[0m \x1bOB", "arrow  then red "},
        {"C-c Enter #{pane_tty} ~/.x", "C-c Enter #{pane_tty} ~/.x"},
        {"interrupt \x03 tab\there del\x7f", "interrupt  tab here del"},
        {"café — ✓ 漢字", "café — ✓ 漢字"},
        {"", ""},
    };
    for (const auto &c : cases) backend.send(c.text, pid);
    ASSERT_TRUE(server.waitForRecords("main", cases.size()));
    // A further Enter would show as an extra record; give it a moment to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto got = server.records("main");
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].typed) << "case " << i;

    // Every delivery deleted its buffer.
    EXPECT_EQ(server.tmux({"list-buffers", "-F", "#{buffer_name}"}).output, "");
}

TEST_F(TmuxBackendTest, DeclinesProcessesOutsideItsServerPanes) {
    TmuxServer server;
    TmuxServer other;
    ASSERT_GT(server.startRecorder("main"), 0);
    const int32_t elsewhere = other.startRecorder("elsewhere");
    ASSERT_GT(elsewhere, 0);
    TmuxBackend backend(server.serverArgs());

    // Its terminal is a pane of another tmux server.
    ASSERT_TRUE(ttyPath(elsewhere).has_value());
    EXPECT_FALSE(backend.canHandle(elsewhere));

    const pid_t detached = spawnWithoutTerminal();
    ASSERT_GT(detached, 0);
    EXPECT_EQ(ttyPath(detached), std::nullopt);
    EXPECT_FALSE(backend.canHandle(detached));
    backend.send("nothing", detached); // logs and types nothing
    ::kill(detached, SIGKILL);
    ::waitpid(detached, nullptr, 0);

    // No server at all on the socket.
    TmuxBackend noServer({"-f", "/dev/null", "-S", server.socketPath() + ".none"});
    EXPECT_FALSE(noServer.canHandle(elsewhere));

    EXPECT_TRUE(other.records("elsewhere").empty());
}

TEST(TmuxExecutable, FoundAndKept) {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP();
    EXPECT_EQ(tmuxExecutable(), "/usr/bin/tmux");
    EXPECT_EQ(tmuxExecutable(), "/usr/bin/tmux");
}

TEST(TmuxServerArgs, SocketFromEnvironment) {
    ::setenv("WENLOW_TMUX_SOCKET", "/tmp/some.sock", 1);
    EXPECT_EQ(defaultTmuxServerArgs(), (std::vector<std::string>{"-S", "/tmp/some.sock"}));
    ::unsetenv("WENLOW_TMUX_SOCKET");
    EXPECT_TRUE(defaultTmuxServerArgs().empty());
}
