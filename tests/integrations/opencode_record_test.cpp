#include "integrations/opencode_record.h"

#include "control_socket_server.h"
#include "integrations/opencode_control_client.h"
#include "integrations/prompt_sender.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wenlow;

namespace {

// The tables of OpenCode's database that a delivery reads.
constexpr const char *kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL,"
    "  time_updated integer NOT NULL, data text NOT NULL);"
    "CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT NULL,"
    "  time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL);";

class OpenCodeDb {
public:
    explicit OpenCodeDb(const std::string &path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        exec(kSchema);
    }
    ~OpenCodeDb() { sqlite3_close(m_db); }
    void exec(const std::string &sql) {
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
        sqlite3_free(error);
    }
    // A message of `role` in `session` holding one part of `type` with `text`, as OpenCode writes it.
    void add(const std::string &session, const std::string &role, const std::string &text,
             const std::string &type = "text") {
        const std::string n = std::to_string(++m_serial);
        exec("INSERT INTO message VALUES ('msg_" + n + "', '" + session + "', 1, 1, '{\"role\":\"" + role + "\"}');");
        exec("INSERT INTO part VALUES ('prt_" + n + "', 'msg_" + n + "', '" + session +
             "', 1, 1, json_object('type', '" + type + "', 'text', '" + text + "'));");
    }

private:
    sqlite3 *m_db = nullptr;
    int m_serial = 0;
};

} // namespace

// Only the user's own text parts of the session, written after the record was opened, count; an
// earlier prompt with the same words, an answer quoting it and another session's prompt do not.
TEST(OpenCodeRecord, CountsTheUsersTextPartsOfTheSessionWrittenSinceItOpened) {
    wenlow::test::TempHome home;
    const std::string path = home.file(QStringLiteral("opencode.db")).toStdString();
    OpenCodeDb db(path);
    db.add("ses_a", "user", "fix the build");
    OpenCodeRecord record(path, "ses_a");
    EXPECT_EQ(record.promptsSinceStart("fix the build"), 0);

    db.add("ses_a", "assistant", "fix the build");
    db.add("ses_b", "user", "fix the build");
    db.add("ses_a", "user", "fix the build", "reasoning");
    db.add("ses_a", "user", "fix the build please");
    EXPECT_EQ(record.promptsSinceStart("fix the build"), 0);
    db.add("ses_a", "user", "  fix the build\n");
    EXPECT_EQ(record.promptsSinceStart("fix the build"), 1);

    // No database, or one it cannot read: it cannot tell.
    EXPECT_EQ(OpenCodeRecord(home.file(QStringLiteral("absent.db")).toStdString(), "ses_a").promptsSinceStart("x"),
              std::nullopt);
    home.write(QStringLiteral("junk.db"), QByteArray("not a database at all, only words", 33));
    EXPECT_EQ(OpenCodeRecord(home.file(QStringLiteral("junk.db")).toStdString(), "ses_a").promptsSinceStart("x"),
              std::nullopt);
    // A FIFO under the name answers at once.
    const std::string fifo = home.file(QStringLiteral("fifo.db")).toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(OpenCodeRecord(fifo, "ses_a").promptsSinceStart("x"), std::nullopt);
}

// The plugin hung up without confirming: the answer is OpenCode's own record.
TEST(OpenCodeRecord, AnUnconfirmedPromptIsJudgedByOpenCodesDatabase) {
    wenlow::test::TempHome home;
    ASSERT_TRUE(paths::ensureAppFolder());
    const std::string path = home.file(QStringLiteral("opencode.db")).toStdString();
    OpenCodeDb db(path);
    db.add("ses_a", "user", "run the tests"); // an earlier prompt with the same words
    PromptSender sender(std::vector<std::unique_ptr<TerminalBackend>>{});
    Session session;
    session.id = "opencode:ses_a";
    session.agent = AgentKind::opencode;
    session.pid = int32_t(::getpid());
    session.recordPath = path;
    const auto deliver = [&](const std::string &text) {
        std::optional<std::string> answer = std::string("<no answer>");
        sender.deliver(text, session, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
        QThreadPool::globalInstance()->waitForDone();
        return answer;
    };
    test::ControlSocketServer plugin(openCodeControlSocketPath(session.pid).toStdString(),
                                     test::ControlSocketServer::Mode::hangUp);
    ASSERT_TRUE(plugin.ok());

    const auto unconfirmed = deliver("run the tests");
    ASSERT_TRUE(unconfirmed);
    EXPECT_NE(unconfirmed->find("may not have arrived"), std::string::npos) << *unconfirmed;

    plugin.onRequest([&] { db.add("ses_a", "user", "run the tests"); });
    EXPECT_EQ(deliver("run the tests"), std::nullopt);
    EXPECT_EQ(plugin.requests().size(), 2u);
}
