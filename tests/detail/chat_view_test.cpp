// The Chat tab inside the overlay on the offscreen platform: the composer's send and disabled
// states, the cards' buttons, and the recording strip.
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"
#include "detail/composer_model.h"
#include "shell/theme.h"
#include "shell/view_support.h"
#include "support/animation_clock.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::waitUntil;

namespace {

// Returns the item's "text" property, or the marker "<missing>" when the lookup found nothing, so
// a missing item shows up as a readable mismatch in an assertion instead of a null dereference.
QString text(QQuickItem *i) { return i ? i->property("text").toString() : QStringLiteral("<missing>"); }

// Copies the first sample session, gives it the requested id and replaces its thread with one user
// message, "Fix the build", which the ended-session test later looks for to show the conversation
// survived.
Session liveSession(const std::string &id) {
    Session s = sampleSessions()[0];
    s.id = id;
    s.thread = {{"t1", ChatMessage::User{"Fix the build"}, std::nullopt}};
    return s;
}

// Each test gets a fresh fixture: recorders come from the fake rig, and f drives the overlay.
// Because rig is declared before f, it is constructed first and destroyed last, so it outlives
// every page that may still hold one of its recorders.
class ChatPage : public ::testing::Test {
protected:
    ChatPage() {
        // The maker captures this, so every recorder the Chat page creates during the test is
        // built by this fixture's rig in mock mode.
        setSpeechRecorderMaker([this] { return rig.make(/*mock=*/true); });
    }
    // Clears the maker so no later code calls a lambda that points into a destroyed fixture.
    ~ChatPage() override { setSpeechRecorderMaker(nullptr); }

    // Sets up the store before f.start() so the overlay comes up already expanded on the chosen
    // session's Chat tab. It then waits for the tab item and for the island to reach its expanded
    // height of 468, so tests begin after the expansion has finished.
    void open(const std::vector<Session> &sessions, const std::string &id) {
        f.store->setLiveSessions(sessions);
        f.store->setExpanded(true);
        f.store->select(QString::fromStdString(id));
        f.store->setTab(DetailTab::chat);
        f.start();
        ASSERT_TRUE(waitUntil([&] { return item("chatTab") != nullptr; }));
        ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("island"))->height() == 468; }));
    }
    QQuickItem *item(const char *name) { return f.item(QString::fromLatin1(name)); }
    // Searches only the subtree under parent and returns the first item with that object name in
    // collect order, or nullptr. Cards repeat names such as approveButton and cardVerdict, so a
    // window-wide lookup could not tell one card's button from another's.
    QQuickItem *child(QQuickItem *parent, const char *name) {
        QList<QQuickItem *> all;
        OverlayFixture::collect(parent, all);
        for (QQuickItem *i : all)
            if (i->objectName() == QLatin1String(name)) return i;
        return nullptr;
    }
    // Asserts the item exists, lets layouts settle, maps the item's centre to scene coordinates
    // and clicks the window there. The click goes through normal hit testing, so whatever is drawn
    // on top at that point receives it.
    void click(QQuickItem *i, Qt::KeyboardModifiers mods = {}) {
        ASSERT_TRUE(i);
        test::settle(30); // let layouts that just changed place the item
        const QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
        QTest::mouseClick(f.controller->window(), Qt::LeftButton, mods, c.toPoint());
    }
    // Focuses the composer field first, so every key sent through this helper is typed into the
    // composer whatever held focus before.
    void key(int k, Qt::KeyboardModifiers mods = {}) {
        QQuickItem *field = item("composerField");
        field->forceActiveFocus();
        QTest::keyClick(f.controller->window(), Qt::Key(k), mods);
    }
    QQuickItem *thread() { return item("chatThread"); }
    int rows() { return thread()->property("count").toInt(); }
    double contentHeight() { return thread()->property("contentHeight").toDouble(); }
    // The last message's bottom edge meets the bottom of the view (it is scrolled in, not past).
    bool lastMessageAtBottom() {
        // The visible bottom is contentY plus the view height, and the end of the content is
        // originY plus contentHeight. For example, with originY 0, contentHeight 900 and height
        // 400, a contentY of 500 puts both at 900.
        QQuickItem *t = thread();
        const double bottom = t->property("contentY").toDouble() + t->height();
        const double end = t->property("originY").toDouble() + t->property("contentHeight").toDouble();
        // The one-pixel tolerance absorbs fractional layout. The height condition means a thread
        // short enough to fit without scrolling never counts as scrolled to the bottom.
        return std::abs(bottom - end) < 1 && t->property("contentHeight").toDouble() > t->height();
    }

    // Fake recorder pieces: its ticker drives the recording clock and settingsOpened counts
    // requests to open the system settings.
    fakes::FakeRecorderRig rig;
    OverlayFixture f;
};

// Uses the demo session "mock:0", whose sends add a canned reply locally, so no delivery callbacks
// are needed.
TEST_F(ChatPage, DemoSendAddsTwoBubblesBlankSendsNothing) {
    open(sessionSamples(), "mock:0");
    const int before = rows();
    ASSERT_EQ(before, 5); // the demo conversation
    // Opening lands on the last message.
    ASSERT_TRUE(waitUntil([&] { return lastMessageAtBottom(); }));

    // Blank input: Return and the send button do nothing and the spaces stay.
    f.store->setChatInputText(QStringLiteral("  \n "));
    key(Qt::Key_Return);
    click(item("sendButton"));
    EXPECT_EQ(rows(), before);
    // Neither the blank Return nor the button trims or clears the draft; whitespace-only text is
    // left exactly as typed.
    EXPECT_EQ(f.store->chatInputText(), QStringLiteral("  \n "));

    // Shift+Return starts a new line; Return sends.
    f.store->setChatInputText(QStringLiteral("first line"));
    QQuickItem *field = item("composerField");
    field->forceActiveFocus();
    // Ten is the length of "first line", so the cursor sits at the end and Shift+Return appends
    // the newline there, giving "first line\n".
    field->setProperty("cursorPosition", 10);
    key(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(f.store->chatInputText(), QStringLiteral("first line\n"));
    // The field still has focus from key(), so these characters land after the newline and the
    // draft becomes "first line\nsecond".
    for (QChar ch : QStringLiteral("second")) QTest::keyClick(f.controller->window(), ch.toLatin1());
    // Recorded before sending so the growth from the two new bubbles can be measured against it.
    const double heightBefore = contentHeight();
    key(Qt::Key_Return);
    EXPECT_EQ(f.store->chatInputText(), QString());
    EXPECT_EQ(text(field), QString());
    // One Return adds two rows: the user's bubble and the demo reply.
    ASSERT_EQ(rows(), before + 2);
    const auto bubbles = f.items(QStringLiteral("userBubble"));
    ASSERT_FALSE(bubbles.isEmpty());
    // The thread grows by the two bubbles and scrolls to the new last one.
    EXPECT_TRUE(waitUntil([&] { return contentHeight() > heightBefore + 40 && lastMessageAtBottom(); }));
    // Bubble order is not checked; the test only requires that both texts appear somewhere among
    // the bubble texts.
    bool foundUser = false, foundReply = false;
    for (QQuickItem *t : f.items(QStringLiteral("bubbleText"))) {
        foundUser |= text(t) == QStringLiteral("first line\nsecond");
        foundReply |= text(t) == QStringLiteral("Got it. Processing your request\u2026");
    }
    EXPECT_TRUE(foundUser);
    EXPECT_TRUE(foundReply);
}

TEST_F(ChatPage, TheComposersButtonsStayCentredOnADraftOfSeveralLines) {
    open(sessionSamples(), "mock:0");
    // Climbs from the text input to the first ancestor that has an object name or a lineHeight
    // property; the buttons are compared with that ancestor's box rather than the inner text
    // input.
    QQuickItem *field = item("composerField")->parentItem();
    while (field && field->objectName().isEmpty() && !field->property("lineHeight").isValid()) field = field->parentItem();
    ASSERT_TRUE(field);
    // Mapping to scene coordinates lets items with different parents be compared on the same
    // vertical axis.
    const auto centreY = [](QQuickItem *i) { return i->mapToScene(QPointF(0, i->height() / 2)).y(); };
    for (const QString &draft : {QStringLiteral("one line"), QStringLiteral("one\ntwo\nthree")}) {
        SCOPED_TRACE(draft.toStdString());
        f.store->setChatInputText(draft);
        // Gives the field time to resize to the new number of lines before centres are compared.
        test::settle(50);
        EXPECT_NEAR(centreY(item("micButton")), centreY(field), 1.0);
        EXPECT_NEAR(centreY(item("sendButton")), centreY(field), 1.0);
    }
    // The loop leaves the three-line draft in place, so this checks the field's height with three
    // lines.
    EXPECT_GT(field->height(), 60) << "three lines make the field taller";
}

TEST_F(ChatPage, UnreachableSessionDisablesTheComposer) {
    std::vector<std::string> sent;
    // Every session is reported as unable to send, and onSendPrompt records any text that still
    // gets through, so an empty list at the end proves the clicks were ignored.
    f.store->canSendPrompt = [](const Session &) { return false; };
    f.store->onSendPrompt = [&](const Session &, const std::string &t) { sent.push_back(t); };
    open({liveSession("claude:x")}, "claude:x");
    QQuickItem *field = item("composerField");
    EXPECT_FALSE(field->isEnabled());
    EXPECT_EQ(field->property("placeholderText").toString(), QStringLiteral("Sending unavailable for this session"));
    QQuickItem *mic = item("micButton");
    EXPECT_FALSE(mic->isEnabled());
    // The disabled microphone is drawn at 0.4 opacity, and the send button's colour is white at
    // 0.15 alpha.
    EXPECT_DOUBLE_EQ(mic->opacity(), 0.4);
    EXPECT_EQ(item("sendButton")->property("color").value<QColor>(), QColor::fromRgbF(1, 1, 1, 0.15));
    f.store->setChatInputText(QStringLiteral("hello"));
    click(item("sendButton"));
    click(mic);
    EXPECT_TRUE(sent.empty());
    // The disabled composer stays on screen, and the thread, which holds one message, is not
    // replaced by the empty state.
    EXPECT_TRUE(item("inputRow")->isVisible());
    EXPECT_FALSE(item("chatEmpty")->isVisible());
}

// Return hands the text to the delivery and the send button turns into a spinner; a refusal puts
// the text back in the field with the reason above it, until OK.
TEST_F(ChatPage, RefusedPromptComesBackWithItsReasonAboveTheField) {
    // Delivery callbacks are stored rather than called, so the test decides when each delivery
    // finishes and with which outcome.
    std::vector<AppStore::DeliveryDone> deliveries;
    // Answers true for each session at once; the composer is enabled only after this check
    // reports, which is why the test waits for it.
    f.store->checkCanSendPrompts = [](std::vector<Session> sessions, AppStore::CanSendDone done) {
        SendChecks answers;
        for (const Session &s : sessions) answers[s.id] = true;
        done(answers);
    };
    f.store->onDeliverPrompt = [&](const Session &, const std::string &, AppStore::DeliveryDone done) {
        deliveries.push_back(std::move(done));
    };
    open({liveSession("claude:x")}, "claude:x");
    ASSERT_TRUE(waitUntil([&] { return item("composerField")->isEnabled(); }));
    f.store->setChatInputText(QStringLiteral("run the tests"));
    key(Qt::Key_Return);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_TRUE(item("sendingIndicator")->isVisible());
    EXPECT_EQ(item("composerField")->property("placeholderText").toString(), QStringLiteral("Sending\u2026"));
    EXPECT_FALSE(item("deliveryNotice")->isVisible());

    // Completes the pending delivery as a refusal for the notForeground reason; the draft returns
    // to the field and the notice appears above the input row.
    deliveries[0](DeliveryOutcome(DeliveryReason::notForeground));
    ASSERT_TRUE(waitUntil([&] { return item("deliveryNotice")->isVisible(); }));
    EXPECT_FALSE(item("sendingIndicator")->isVisible());
    EXPECT_EQ(text(item("composerField")), QStringLiteral("run the tests"));
    EXPECT_EQ(text(item("deliveryNoticeText")),
              QStringLiteral("The agent is not in the foreground of its terminal; nothing was sent."));
    const QRectF notice = item("deliveryNotice")->mapRectToScene(item("deliveryNotice")->boundingRect());
    const QRectF row = item("inputRow")->mapRectToScene(item("inputRow")->boundingRect());
    EXPECT_LE(notice.bottom(), row.top()) << "above the field, which stays in view";
    // When WENLOW_TEST_SHOT names a file, the window is saved there for a visual check; the test
    // passes the same way without it.
    if (const QByteArray shot = qgetenv("WENLOW_TEST_SHOT"); !shot.isEmpty())
        f.controller->window()->grabWindow().save(QString::fromLocal8Bit(shot));
    // OK hides the notice but leaves the returned draft in the field.
    click(item("deliveryNoticeButton"));
    EXPECT_TRUE(waitUntil([&] { return !item("deliveryNotice")->isVisible(); }));
    EXPECT_EQ(text(item("composerField")), QStringLiteral("run the tests"));
}

// Another process holds the session's conversation: the field is off with the reason under it and a
// "Send here" button; pressing it picks this session's terminal and the field takes prompts again.
TEST_F(ChatPage, ASharedConversationTakesPromptsOnceItsTerminalIsPicked) {
    // The condition groups as (no sharedWith or terminalPicked) ? true : refusal, so a shared
    // session is refused until its terminal has been picked.
    f.store->checkCanSendPrompts = [&](std::vector<Session> sessions, AppStore::CanSendDone done) {
        SendChecks answers;
        for (const Session &s : sessions)
            answers[s.id] = s.sharedWith.empty() || s.terminalPicked
                                ? SendCheck{true}
                                : SendCheck{false, "another Claude Code holds this conversation too (pts/2)"};
        done(answers);
    };
    Session shared = liveSession("claude:x@20");
    shared.pid = 20;
    shared.sharedWith = {"pts/2"};
    open({shared}, "claude:x@20");
    ASSERT_TRUE(waitUntil([&] { return item("unavailableReason")->isVisible(); }));
    EXPECT_FALSE(item("composerField")->isEnabled());
    // The sender's reason starts in lower case, and the view shows it with a capital letter, as
    // the prefix check shows.
    EXPECT_TRUE(text(item("unavailableReasonText")).startsWith(QStringLiteral("Another Claude Code holds")));
    ASSERT_TRUE(item("pickTerminalButton")->isVisible());
    // Picking the terminal sets terminalPicked on the stored session, so the next check answers
    // true and the field is enabled again.
    click(item("pickTerminalButton"));
    ASSERT_TRUE(waitUntil([&] { return item("composerField")->isEnabled(); }));
    EXPECT_TRUE(f.store->sessions().front().terminalPicked);
    EXPECT_TRUE(waitUntil([&] { return !item("unavailableReason")->isVisible(); }));
}

// Ctrl+Z in the agent's terminal: the field turns off with the sender's reason under it. After fg
// the reason goes, and the refusal's notice goes once the kept text was delivered.
TEST_F(ChatPage, ASuspendedAgentSaysWhyUnderTheFieldUntilItIsBack) {
    // Read by the check lambda on every pass, so changing it and then setting the live sessions
    // again simulates the next state the monitor would report.
    SendCheck answer = true;
    std::vector<AppStore::DeliveryDone> deliveries;
    f.store->checkCanSendPrompts = [&](std::vector<Session> sessions, AppStore::CanSendDone done) {
        SendChecks answers;
        for (const Session &s : sessions) answers[s.id] = answer;
        done(answers);
    };
    f.store->onDeliverPrompt = [&](const Session &, const std::string &, AppStore::DeliveryDone done) {
        deliveries.push_back(std::move(done));
    };
    const std::vector<Session> list{liveSession("claude:x")};
    open(list, "claude:x");
    ASSERT_TRUE(waitUntil([&] { return item("composerField")->isEnabled(); }));
    EXPECT_FALSE(item("unavailableReason")->isVisible());
    f.store->setChatInputText(QStringLiteral("run the tests"));
    key(Qt::Key_Return);
    ASSERT_EQ(deliveries.size(), 1u);
    // Leaves a refusal notice standing with the draft kept, so the test can see it outlive the
    // suspension.
    deliveries[0](DeliveryOutcome(DeliveryReason::notForeground));
    ASSERT_TRUE(waitUntil([&] { return item("deliveryNotice")->isVisible(); }));

    answer = SendCheck{false, "the agent is not in the foreground of its terminal"};
    f.store->setLiveSessions(list); // the monitor's next pass
    ASSERT_TRUE(waitUntil([&] { return !item("composerField")->isEnabled(); }));
    ASSERT_TRUE(waitUntil([&] { return item("unavailableReason")->isVisible(); }));
    // The sender's reason "the agent is not in the foreground of its terminal" is shown with a
    // capital letter and a closing full stop.
    EXPECT_EQ(text(item("unavailableReasonText")), QStringLiteral("The agent is not in the foreground of its terminal."));
    // Unlike the ended-session case, no copy button is offered for a suspended agent.
    EXPECT_FALSE(item("copyDraftButton")->isVisible());
    const QRectF reason = item("unavailableReason")->mapRectToScene(item("unavailableReason")->boundingRect());
    const QRectF row = item("inputRow")->mapRectToScene(item("inputRow")->boundingRect());
    const QRectF bar = item("composerBar")->mapRectToScene(item("composerBar")->boundingRect());
    // The reason lies below the input row yet inside the composer bar.
    EXPECT_GE(reason.top(), row.bottom()) << "under the field";
    EXPECT_LE(reason.bottom(), bar.bottom()) << "inside the composer";
    if (const QByteArray shot = qgetenv("WENLOW_TEST_SHOT"); !shot.isEmpty())
        f.controller->window()->grabWindow().save(QString::fromLocal8Bit(shot));

    answer = true; // fg
    f.store->setLiveSessions(list);
    ASSERT_TRUE(waitUntil([&] { return item("composerField")->isEnabled(); }));
    EXPECT_TRUE(waitUntil([&] { return !item("unavailableReason")->isVisible(); }));
    // The refusal notice outlives the suspension because its draft has not been delivered yet.
    EXPECT_TRUE(item("deliveryNotice")->isVisible()) << "nothing was sent yet";
    EXPECT_EQ(text(item("composerField")), QStringLiteral("run the tests"));
    key(Qt::Key_Return);
    ASSERT_EQ(deliveries.size(), 2u);
    // A default-constructed outcome is treated as success: the notice and the spinner go and the
    // field is cleared.
    deliveries[1](DeliveryOutcome());
    EXPECT_TRUE(waitUntil([&] { return !item("deliveryNotice")->isVisible() && !item("sendingIndicator")->isVisible(); }));
    EXPECT_EQ(text(item("composerField")), QString());
}

// The session ends under the open page: the page stays with what the user wrote, says so, and
// offers the words to copy, whether they came back from a prompt the ended session never got or
// from a dictation that finished after it ended. Leaving the page lets it go.
TEST_F(ChatPage, WordsForASessionThatEndedStayInFrontOfTheUser) {
    std::vector<AppStore::DeliveryDone> deliveries;
    f.store->checkCanSendPrompts = [](std::vector<Session> sessions, AppStore::CanSendDone done) {
        SendChecks answers;
        for (const Session &s : sessions) answers[s.id] = true;
        done(answers);
    };
    f.store->onDeliverPrompt = [&](const Session &, const std::string &, AppStore::DeliveryDone done) {
        deliveries.push_back(std::move(done));
    };
    // A second session with a different project lets the title check tell the ended session's page
    // from its neighbour's.
    const Session other = [] {
        Session s = liveSession("claude:y");
        s.project = "other";
        return s;
    }();
    // Makes the open session vanish by publishing a list with only the other session, then checks
    // that the page, its title and its conversation all remain. Its assertions return only from
    // the lambda, so each call is wrapped in ASSERT_NO_FATAL_FAILURE.
    auto endsUnderThePage = [&] {
        ASSERT_TRUE(waitUntil([&] { return item("composerField")->isEnabled(); }));
        f.store->setLiveSessions({other});
        test::settle(30);
        ASSERT_TRUE(item("chatTab")) << "the page stays";
        EXPECT_EQ(text(item("detailTitle")), QString::fromStdString(liveSession("claude:x").project));
        EXPECT_TRUE(text(child(item("chatThread"), "bubbleText")).contains(QStringLiteral("Fix the build")))
            << "the conversation stays too";
    };
    // Waits for the words to appear in the field and checks the ended-session reason. The
    // clipboard is cleared before the copy click, so a matching clipboard proves the button wrote
    // it.
    auto offered = [&](const QString &words) {
        ASSERT_TRUE(waitUntil([&] { return text(item("composerField")) == words; })) << text(item("composerField")).toStdString();
        EXPECT_TRUE(item("unavailableReason")->isVisible());
        EXPECT_EQ(text(item("unavailableReasonText")), QStringLiteral("This session has ended."));
        ASSERT_TRUE(item("copyDraftButton")->isVisible());
        QGuiApplication::clipboard()->clear();
        click(item("copyDraftButton"));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), words);
    };

    // A prompt on its way when the session ends.
    open({liveSession("claude:x"), other}, "claude:x");
    f.store->setChatInputText(QStringLiteral("run the tests"));
    key(Qt::Key_Return);
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(endsUnderThePage());
    // The refusal arrives after the session has already left the list, and its draft still comes
    // back to the page.
    deliveries[0](DeliveryOutcome(DeliveryReason::processGone));
    ASSERT_NO_FATAL_FAILURE(offered(QStringLiteral("run the tests")));
    EXPECT_EQ(text(item("deliveryNoticeText")),
              QStringLiteral("The session's process is no longer running; nothing was sent."));
    if (const QByteArray shot = qgetenv("WENLOW_TEST_SHOT_ENDED"); !shot.isEmpty())
        f.controller->window()->grabWindow().save(QString::fromLocal8Bit(shot));

    // Back: the page goes, the list shows the sessions left.
    click(item("detailBack"));
    // Leaving the page removes the Chat tab item, which also releases the ended session's page.
    ASSERT_TRUE(waitUntil([&] { return item("chatTab") == nullptr; }));
    EXPECT_TRUE(item("sessionsList")->isVisible());
    // Clears the draft so the next wait in offered can pass only once the dictated text arrives.
    f.store->setChatInputText({});

    // A dictation under way when the session ends.
    f.store->setLiveSessions({liveSession("claude:x"), other});
    f.store->select(QStringLiteral("claude:x"));
    f.store->setTab(DetailTab::chat);
    ASSERT_TRUE(waitUntil([&] { return item("chatTab") != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return item("micButton")->isEnabled(); }));
    click(item("micButton"));
    ASSERT_TRUE(item("recordingBar")->isVisible());
    ASSERT_NO_FATAL_FAILURE(endsUnderThePage());
    EXPECT_TRUE(item("recordingBar")->isVisible()) << "the recording goes on";
    // Stopping the mock recorder puts its demo text into the draft even though the session has
    // ended.
    click(item("recordingStop"));
    ASSERT_NO_FATAL_FAILURE(offered(SpeechRecorder::demoText()));

    // Collapsing leaves the page too.
    f.store->setExpanded(false);
    f.store->setExpanded(true);
    EXPECT_TRUE(waitUntil([&] { return item("sessionsList") && item("sessionsList")->isVisible(); }));
    EXPECT_EQ(item("chatTab"), nullptr);
}

TEST_F(ChatPage, CardsDecideOnceAndLowerTheCount) {
    std::vector<std::pair<std::string, bool>> answers;
    f.store->setChats({});
    // Records each decision with its request id and whether it was allowed.
    f.store->onApprovalDecision = [&](const std::string &id, bool allow) { answers.emplace_back(id, allow); };
    Session s = liveSession("claude:x");
    f.store->setLiveSessions({s});
    // Two requests for the same session, an Edit and a Bash, are received before the page opens,
    // so both cards exist when it is built.
    for (const char *id : {"r1", "r2"}) {
        PendingApproval r;
        r.id = id;
        r.source = AgentKind::claude;
        r.sessionKey = "claude:x";
        r.tool = std::string(id) == "r1" ? "Edit" : "Bash";
        r.detail = "src/main.cpp";
        f.store->receiveApproval(r);
    }
    open({s}, "claude:x");
    const auto cards = f.items(QStringLiteral("actionCard"));
    ASSERT_EQ(cards.size(), 2);
    // The later checks rely on the cards appearing in the order the requests were received: r1
    // first, then r2.
    QQuickItem *edit = cards[0], *command = cards[1];

    // The edit card's own colour: icon square at 0.14 and the border at 0.227 while pending.
    const QColor editTint = QColor(0xE9, 0xA1, 0x83);
    // The border colour is read through the card's border grouped property object.
    const QColor border = edit->property("border").value<QObject *>()->property("color").value<QColor>();
    EXPECT_EQ(border.rgb(), editTint.rgb());
    EXPECT_NEAR(border.alphaF(), 0.227, 0.003);
    const QColor icon = child(edit, "cardIcon")->property("color").value<QColor>();
    EXPECT_EQ(icon.rgb(), editTint.rgb());
    EXPECT_NEAR(icon.alphaF(), 0.14, 0.003);
    EXPECT_EQ(text(child(edit, "cardLabel")), QStringLiteral("Approve edit"));

    // A double click on Approve sends one decision.
    QQuickItem *approve = child(edit, "approveButton");
    const QPointF c = approve->mapToScene(QPointF(approve->width() / 2, approve->height() / 2));
    // Both clicks of the double click land on Approve, yet only one decision is sent, because the
    // card hides the button once it has decided.
    QTest::mouseDClick(f.controller->window(), Qt::LeftButton, {}, c.toPoint());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(std::string("r1"), true));
    // The session's pending count goes from 2 to 1.
    EXPECT_EQ(f.store->pendingApprovals().at("claude:x"), 1);
    EXPECT_TRUE(child(edit, "cardVerdict")->isVisible());
    EXPECT_EQ(text(child(edit, "cardVerdict")), QStringLiteral("Approved"));
    EXPECT_FALSE(child(edit, "approveButton")->isVisible());
    const QColor dimmed = edit->property("border").value<QObject *>()->property("color").value<QColor>();
    // After the decision, the border alpha drops from 0.227 to 0.12.
    EXPECT_NEAR(dimmed.alphaF(), 0.12, 0.003);

    click(child(command, "rejectButton"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], std::make_pair(std::string("r2"), false));
    // Once the last request is answered, the session's key disappears from the pending map rather
    // than staying at zero.
    EXPECT_EQ(f.store->pendingApprovals().count("claude:x"), 0u);
    EXPECT_EQ(text(child(command, "cardVerdict")), QStringLiteral("Rejected"));
    EXPECT_EQ(rows(), 3); // no demo replies in a live session
}

// Answered in the agent's own terminal: the agent's records show the call ran, and the card says so.
TEST_F(ChatPage, CardAnsweredInTheTerminalSaysSo) {
    std::vector<std::string> answers;
    f.store->setChats({});
    f.store->onApprovalDecision = [&](const std::string &id, bool) { answers.push_back(id); };
    Session s = liveSession("claude:x");
    // The open tool entry has the same tool and detail as the approval received below; clearing it
    // later is the only change the store sees.
    s.openTools = {{"toolu_1", "Bash", "make test"}};
    f.store->setLiveSessions({s});
    PendingApproval r;
    r.id = "r1";
    r.source = AgentKind::claude;
    r.sessionKey = "claude:x";
    r.tool = "Bash";
    r.detail = "make test";
    f.store->receiveApproval(r);
    open({s}, "claude:x");
    const auto cards = f.items(QStringLiteral("actionCard"));
    ASSERT_EQ(cards.size(), 1);
    ASSERT_TRUE(child(cards[0], "approveButton")->isVisible());

    s.openTools.clear(); // the tool ran: the user said yes in Claude Code's own prompt
    // Publishing the session with no open tools turns the card's verdict to "Answered in the
    // terminal" without sending a decision.
    f.store->setLiveSessions({s});
    ASSERT_TRUE(waitUntil([&] { return child(cards[0], "cardVerdict")->isVisible(); }));
    EXPECT_EQ(text(child(cards[0], "cardVerdict")), QStringLiteral("Answered in the terminal"));
    EXPECT_FALSE(child(cards[0], "approveButton")->isVisible());
    EXPECT_FALSE(child(cards[0], "rejectButton")->isVisible());
    EXPECT_TRUE(answers.empty());
}

TEST_F(ChatPage, CardWhoseRequestWentAwayShowsExpired) {
    std::vector<std::string> answers;
    f.store->setChats({});
    f.store->onApprovalDecision = [&](const std::string &id, bool) { answers.push_back(id); };
    Session s = liveSession("claude:x");
    f.store->setLiveSessions({s});
    PendingApproval r;
    r.id = "r1";
    r.source = AgentKind::claude;
    r.sessionKey = "claude:x";
    r.tool = "Bash";
    r.detail = "make test";
    f.store->receiveApproval(r);
    open({s}, "claude:x");
    const auto cards = f.items(QStringLiteral("actionCard"));
    ASSERT_EQ(cards.size(), 1);
    ASSERT_TRUE(child(cards[0], "approveButton")->isVisible());

    // Drops the request while its card is on screen; the card shows "Expired", dims like a decided
    // card and sends nothing.
    f.store->approvalDropped("r1"); // the hook gave up while the card was on screen
    ASSERT_TRUE(waitUntil([&] { return child(cards[0], "cardVerdict")->isVisible(); }));
    EXPECT_EQ(text(child(cards[0], "cardVerdict")), QStringLiteral("Expired"));
    EXPECT_FALSE(child(cards[0], "approveButton")->isVisible());
    EXPECT_FALSE(child(cards[0], "rejectButton")->isVisible());
    const QColor dimmed = cards[0]->property("border").value<QObject *>()->property("color").value<QColor>();
    EXPECT_NEAR(dimmed.alphaF(), 0.12, 0.003);
    EXPECT_TRUE(answers.empty());
}

TEST_F(ChatPage, RecordingStripAndLeavingTheTab) {
    open(sessionSamples(), "mock:0");
    click(item("micButton"));
    ASSERT_TRUE(item("recordingBar")->isVisible());
    EXPECT_FALSE(item("inputRow")->isVisible());
    const auto bars = f.items(QStringLiteral("waveBar"));
    // The recording strip draws 24 wave bars.
    ASSERT_EQ(bars.size(), 24);
    // Full heights from the C++ formula, drawn first at 32 %.
    EXPECT_NEAR(bars[1]->property("fullHeight").toDouble(), 17.66, 0.01);
    EXPECT_NEAR(bars[1]->childItems().at(0)->height(), 17.66, 0.01);
    EXPECT_GT(bars[1]->width(), 2.5);
    // Advancing the fake ticker by 7 makes the elapsed-time label read "0:07".
    rig.ticker->fire(7);
    EXPECT_EQ(text(item("recordingTime")), QStringLiteral("0:07"));
    click(item("recordingStop"));
    EXPECT_TRUE(item("inputRow")->isVisible());
    EXPECT_EQ(f.store->chatInputText(), SpeechRecorder::demoText());

    // Status and notice rows follow the recorder.
    auto *composer = item("chatTab")->property("composer").value<QObject *>();
    auto *recorder = qobject_cast<SpeechRecorder *>(composer->property("recorder").value<QObject *>());
    ASSERT_TRUE(recorder);
    // A fraction of 0.37 is shown as "37%" in the status text.
    recorder->setStateForTesting(SpeechRecorder::State::preparingModel(0.37));
    EXPECT_TRUE(item("statusRow")->isVisible());
    EXPECT_EQ(text(item("statusText")), QStringLiteral("Preparing voice model\u2026 37%"));
    recorder->setStateForTesting(SpeechRecorder::State::denied());
    EXPECT_TRUE(item("noticeRow")->isVisible());
    EXPECT_EQ(text(item("noticeText")), QStringLiteral("Microphone access denied."));
    // The notice button asks the rig to open settings once and returns the composer to the input
    // row.
    click(item("noticeButton"));
    EXPECT_EQ(*rig.settingsOpened, 1);
    EXPECT_TRUE(item("inputRow")->isVisible());

    // A recording is dropped when the tab goes; coming back shows the input row and a new recorder.
    click(item("micButton"));
    ASSERT_TRUE(item("recordingBar")->isVisible());
    // Switching tabs destroys the Chat page during the recording, so coming back builds a new page
    // whose composer shows the input row, not the strip.
    f.store->setTab(DetailTab::metrics);
    ASSERT_TRUE(waitUntil([&] { return item("chatTab") == nullptr; }));
    f.store->setTab(DetailTab::chat);
    ASSERT_TRUE(waitUntil([&] { return item("chatTab") != nullptr; }));
    EXPECT_TRUE(item("inputRow")->isVisible());
    EXPECT_FALSE(item("recordingBar")->isVisible());
}

// The composer's bar sits on the panel's rounded bottom: nothing of it shows outside the panel's
// shape (its square corners were drawn over the rounded ones).
TEST_F(ChatPage, TheComposerBarKeepsInsideThePanelsShape) {
    // Each mode gets its own window: the controller is reset at the end of a pass, so the next
    // pass's open starts a fresh overlay in the new mode.
    for (const SurfaceMode mode : {SurfaceMode::pill, SurfaceMode::notch}) {
        SCOPED_TRACE(mode == SurfaceMode::pill ? "pill" : "notch");
        f.store->setMode(mode);
        open({liveSession("claude:x")}, "claude:x");
        // Waits for the spring animation plus a margin, so the panel has reached its final shape
        // before the window is captured.
        test::settle(Theme::springDurationMs() + 300);
        QQuickItem *island = item("island");
        const QRectF panel = island->mapRectToScene(island->boundingRect());
        const QImage shot = f.controller->window()->grabWindow();
        // The captured image is in device pixels, so scene points are scaled by the device pixel
        // ratio before sampling.
        const qreal dpr = shot.devicePixelRatio();
        // Brightness (the sum of the colour channels) at a point of the display.
        const auto level = [&](QPointF p) {
            const QRgb c = shot.pixel((p * dpr).toPoint());
            return qRed(c) + qGreen(c) + qBlue(c);
        };
        // Background reference taken 40 px left of the panel, 1.5 px above its bottom edge.
        const int outside = level(QPointF(panel.left() - 40, panel.bottom() - 1.5));
        // A point 6 px above the panel's bottom centre must be more than 15 brighter than the
        // background, which proves the bar is drawn at all.
        EXPECT_GT(level(QPointF(panel.center().x(), panel.bottom() - 6)), outside + 15) << "the bar is drawn";
        // Points 1.5 px inside each bottom corner lie outside the rounded shape, so each may be at
        // most 6 brighter than the background.
        for (const QPointF corner : {QPointF(panel.left() + 1.5, panel.bottom() - 1.5),
                                     QPointF(panel.right() - 1.5, panel.bottom() - 1.5)})
            EXPECT_LE(level(corner), outside + 6) << "outside the rounded corner at " << corner.x() << "," << corner.y();
        if (const QByteArray out = qgetenv("WENLOW_TEST_SHOT"); !out.isEmpty()) shot.save(QString::fromLocal8Bit(out));
        f.controller.reset();
    }
}

} // namespace
