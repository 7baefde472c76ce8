// The sessions list model keeps a row per session id across refreshes: a refresh moves, inserts,
// removes and updates rows instead of resetting them, so delegates keep their state.
#include "model/demo_data.h"
#include "shell/session_list_model.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace wenlow;

namespace {

std::vector<Session> pick(std::initializer_list<size_t> indices) {
    std::vector<Session> out;
    for (size_t i : indices) out.push_back(sampleSessions()[i]);
    return out;
}

QStringList ids(const SessionListModel &m) {
    QStringList out;
    for (int i = 0; i < m.rowCount(); ++i) out << m.data(m.index(i), SessionListModel::IdRole).toString();
    return out;
}

QStringList expected(const std::vector<Session> &sessions) {
    QStringList out;
    for (const auto &s : sessions) out << QString::fromStdString(s.id);
    return out;
}

TEST(SessionListModel, RefreshKeepsRowsByIdWithoutResetting) {
    SessionListModel m;
    QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&m, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    QSignalSpy counted(&m, &SessionListModel::countChanged);

    m.setSessions(pick({0, 1, 2}));
    EXPECT_EQ(ids(m), expected(pick({0, 1, 2})));
    EXPECT_EQ(inserted.count(), 3);
    EXPECT_EQ(counted.count(), 1);

    // Same sessions again: nothing at all.
    m.setSessions(pick({0, 1, 2}));
    EXPECT_EQ(inserted.count() + removed.count() + moved.count() + changed.count(), 3);

    // Reordered, one gone, one new, one changed.
    auto next = pick({2, 0, 4});
    next[1].tokens = "999k";
    m.setSessions(next);
    EXPECT_EQ(ids(m), expected(next));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(moved.count(), 1);
    EXPECT_EQ(inserted.count(), 4);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(m.data(m.index(1), SessionListModel::TokensRole).toString(), QStringLiteral("999k"));
    EXPECT_EQ(resets.count(), 0);

    m.setSessions({});
    EXPECT_EQ(m.rowCount(), 0);
    EXPECT_EQ(counted.count(), 2);
}

TEST(SessionListModel, RolesAndDuplicateIds) {
    SessionListModel m;
    auto sessions = pick({0, 0});
    sessions[0].status = SessionStatus::running;
    sessions[0].needsApproval = true;
    m.setSessions(sessions);
    ASSERT_EQ(m.rowCount(), 2); // a repeated id still gets its row
    const QModelIndex i = m.index(0);
    EXPECT_EQ(m.data(i, SessionListModel::StatusRole).toString(), QStringLiteral("running"));
    EXPECT_EQ(m.data(i, SessionListModel::StatusLabelRole).toString(), QStringLiteral("Thinking\u2026"));
    EXPECT_TRUE(m.data(i, SessionListModel::NeedsApprovalRole).toBool());
    EXPECT_EQ(m.data(i, SessionListModel::AgentRole).toString(), QString::fromUtf8(agentWord(sessions[0].agent)));
    EXPECT_FALSE(m.data(m.index(5), SessionListModel::IdRole).isValid());
    m.setSessions(pick({0}));
    EXPECT_EQ(m.rowCount(), 1);
}

// Rows of one folder read alike but for the terminal each runs in and its title; a later title
// (the first prompt, a rename) reaches the row in place.
TEST(SessionListModel, EachRowSaysWhatTellsItApart) {
    SessionListModel m;
    auto sessions = pick({0, 1, 2});
    sessions[0].terminal = "pts/3";
    sessions[0].title = "fix the login bug";
    sessions[1].terminal = "pts/4";
    m.setSessions(sessions);
    const auto distinction = [&](int row) {
        return m.data(m.index(row), SessionListModel::DistinctionRole).toString();
    };
    EXPECT_EQ(distinction(0), QStringLiteral("pts/3 \u00B7 \u201Cfix the login bug\u201D"));
    EXPECT_EQ(distinction(1), QStringLiteral("pts/4"));
    EXPECT_EQ(distinction(2), QString());
    EXPECT_TRUE(m.roleNames().values().contains("distinction"));

    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    sessions[1].title = "write the docs";
    m.setSessions(sessions);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(distinction(1), QStringLiteral("pts/4 \u00B7 \u201Cwrite the docs\u201D"));

    // Two processes on one conversation: each row names the other's terminal, in a note of its own.
    sessions[1].sharedWith = {"pts/3", "pts/7"};
    m.setSessions(sessions);
    EXPECT_EQ(distinction(1), QStringLiteral("pts/4 \u00B7 \u201Cwrite the docs\u201D"));
    EXPECT_EQ(m.data(m.index(1), SessionListModel::SharedNoteRole).toString(),
              QStringLiteral("same conversation open in pts/3, pts/7"));
    EXPECT_EQ(m.data(m.index(0), SessionListModel::SharedNoteRole).toString(), QString());
}

} // namespace
