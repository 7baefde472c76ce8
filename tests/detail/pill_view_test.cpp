// The assistant tab inside the overlay on the offscreen platform, over a demo conversation whose
// replies the test releases by hand and a recorder on fakes.
#include "assistant/pill_agent.h"
#include "assistant/pill_agent_store.h"
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"
#include "detail/pill_character.h"
#include "detail/composer_model.h"
#include "shell/theme.h"
#include "shell/view_support.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::waitUntil;
using State = SpeechRecorder::State;

namespace {

// Gives "<missing>" for a null item, so a failed lookup shows up in the assertion message instead
// of crashing; color has no such guard.
QString text(QQuickItem *i) { return i ? i->property("text").toString() : QStringLiteral("<missing>"); }
QColor color(QQuickItem *i) { return i->property("color").value<QColor>(); }

// The assistant tab inside a real overlay controller, with its own agent store whose mock agents
// queue each reply in replies, so a test decides when the assistant answers.
class PillPage : public ::testing::Test {
protected:
    // The factory ignores its bool and always builds a mock agent with no runner; its scheduler
    // drops the delay and keeps only the callback.
    PillPage()
        : agents(Clock::system(), PillAgentStore::kDefaultGraceWindow, [this](PillAgent::Scope scope, bool) {
              return std::make_unique<PillAgent>(std::move(scope), /*mock=*/true, nullptr,
                                                 [this](std::chrono::milliseconds, std::function<void()> fire) {
                                                     replies.push_back(std::move(fire));
                                                 });
          }) {
        // The overlay makes the recorder, so the maker keeps a raw pointer to the newest one;
        // tests drive its state through recorder after open().
        setSpeechRecorderMaker([this] {
            auto r = rig.make(/*mock=*/true);
            recorder = r.get();
            return r;
        });
        session = sessionSamples()[0];
    }
    // The controller holds pointers to the store's agents and the recorder maker, so it is dropped
    // first, while both still exist.
    ~PillPage() override {
        f.controller.reset();
        setSpeechRecorderMaker(nullptr);
    }

    // Asks the store for this session's agent; the scroll test calls it before open() to fill the
    // conversation before any view exists.
    PillAgent *agent() { return agents.agent(session); }
    // Builds the controller by hand rather than through the fixture's start so it can be handed
    // the agent store. It returns only once the window is exposed, the assistant tab exists and
    // the island has reached 468 high, so later measurements see the settled layout.
    void open() {
        f.store->setLiveSessions(sessionSamples());
        f.store->setExpanded(true);
        f.store->select(QString::fromStdString(session.id));
        f.store->setTab(DetailTab::pill);
        OverlayController::Options o;
        o.displays = f.displays;
        o.composited = true;
        f.controller = std::make_unique<OverlayController>(f.store.get(), &agents, o);
        ASSERT_TRUE(waitUntil([&] { return f.controller->window()->isExposed(); }));
        ASSERT_TRUE(waitUntil([&] { return item("pillTab") != nullptr; }));
        ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("island"))->height() == 468; }));
    }
    QQuickItem *item(const char *name) { return f.item(QString::fromLatin1(name)); }
    // Clicks the centre of the item in scene coordinates after a short settle; a null item fails
    // the ASSERT, which ends only this helper, not the calling test.
    void click(QQuickItem *i) {
        ASSERT_TRUE(i);
        test::settle(30);
        const QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
        QTest::mouseClick(f.controller->window(), Qt::LeftButton, {}, c.toPoint());
    }
    // Releases the oldest queued reply first, in the order the questions were sent.
    void reply() {
        ASSERT_FALSE(replies.empty());
        auto fire = std::move(replies.front());
        replies.erase(replies.begin());
        fire();
    }
    QQuickItem *list() { return item("pillThread"); }
    int rows() { return list()->property("count").toInt(); }
    double contentY() { return list()->property("contentY").toDouble(); }
    double originY() { return list()->property("originY").toDouble(); }
    // True when the view's bottom edge is within a point of the content's end and the content is
    // taller than the view. For example, with originY 0, contentHeight 900 and height 400, it
    // holds only at contentY 500. A short list that fits never counts.
    bool lastTurnAtBottom() {
        QQuickItem *t = list();
        const double bottom = contentY() + t->height();
        const double end = originY() + t->property("contentHeight").toDouble();
        return std::abs(bottom - end) < 1 && t->property("contentHeight").toDouble() > t->height();
    }

    // Declared before agents and f, so the recorders and agents outlive the overlay that uses
    // them.
    fakes::FakeRecorderRig rig;
    SpeechRecorder *recorder = nullptr;
    std::vector<std::function<void()>> replies;
    PillAgentStore agents;
    Session session;
    OverlayFixture f;
};

TEST_F(PillPage, RequestFromHintToAnswerAndClear) {
    open();
    // Empty: the hint, no clear button, the first-time title and tooltip.
    EXPECT_TRUE(item("pillHint")->isVisible());
    EXPECT_EQ(text(item("pillHint")), QStringLiteral("Ask something \u2014 and pick it up later, Pill keeps the context."));
    EXPECT_FALSE(item("pillClearButton")->isVisible());
    EXPECT_EQ(text(item("pillStatus")), QStringLiteral("Ready to listen"));
    EXPECT_EQ(color(item("pillStatus")).rgb(), QColor(Qt::white).rgb());
    EXPECT_NEAR(color(item("pillStatus")).alphaF(), 0.55, 0.003);
    EXPECT_EQ(item("pillMic")->property("tooltip").toString(), QStringLiteral("Tap to talk to Pill"));
    QQuickItem *idleDrawing = item("pillDrawing");
    ASSERT_TRUE(idleDrawing);
    EXPECT_EQ(idleDrawing->property("ringPeriodMs").toInt(), 4500);
    // The frame clock: a few frames a second for the idle breathing, twenty for the pulses below.
    QObject *frames = f.controller->window()->contentItem()->findChild<QObject *>(QStringLiteral("pillFrames"));
    ASSERT_TRUE(frames);
    // Same sizes as the model test: a 120-point character and a 200-point glow.
    EXPECT_EQ(frames->property("interval").toInt(), pillFrameIntervalMs(PillVisualState::idle, 120, 200));
    EXPECT_GE(frames->property("interval").toInt(), 250);
    EXPECT_TRUE(frames->property("running").toBool());

    // Recording: the strip, the pink title, and a new drawing with the listening pulse.
    click(item("pillMic"));
    ASSERT_TRUE(item("pillRecordingStrip")->isVisible());
    EXPECT_FALSE(item("pillControls")->isVisible());
    EXPECT_EQ(text(item("pillStatus")), QStringLiteral("Listening\u2026"));
    EXPECT_EQ(color(item("pillStatus")), QColor(0xFF, 0x7F, 0xE0));
    ASSERT_TRUE(waitUntil([&] { return item("pillDrawing") && item("pillDrawing")->property("ringPeriodMs").toInt() == 1100; }));
    EXPECT_EQ(frames->property("interval").toInt(), 50);
    // Three ticks of the fake clock show as 0:03 in the strip.
    rig.ticker->fire(3);
    EXPECT_EQ(text(item("pillElapsed")), QStringLiteral("0:03"));

    // Send: the user's bubble, the working title, a spinner for the microphone, clear dimmed and inert.
    click(item("pillSend"));
    ASSERT_EQ(rows(), 1);
    EXPECT_FALSE(item("pillHint")->isVisible());
    EXPECT_EQ(text(item("pillStatus")), QStringLiteral("Pill is working\u2026"));
    EXPECT_EQ(color(item("pillStatus")), Theme::blue());
    EXPECT_TRUE(item("pillSpinner")->isVisible());
    EXPECT_FALSE(item("pillMic")->isVisible());
    QQuickItem *clear = item("pillClearButton");
    ASSERT_TRUE(clear->isVisible());
    EXPECT_DOUBLE_EQ(clear->opacity(), 0.35);
    // Clear is dimmed and ignored while the assistant works: the question stays the only turn.
    click(clear);
    EXPECT_EQ(agent()->turns().size(), 1u);

    // The answer: two bubbles, the returning title and tooltip.
    reply();
    EXPECT_EQ(rows(), 2);
    EXPECT_TRUE(waitUntil([&] { return f.items(QStringLiteral("pillReplyBubble")).size() == 1; }));
    EXPECT_EQ(text(item("pillStatus")), QStringLiteral("At your service"));
    EXPECT_EQ(item("pillMic")->property("tooltip").toString(), QStringLiteral("Tap to continue the conversation"));
    EXPECT_EQ(item("pillClearButton")->property("tooltip").toString(),
              QStringLiteral("Clear conversation and start a new one"));
    EXPECT_DOUBLE_EQ(item("pillClearButton")->opacity(), 1);

    // Clear: the hint returns and nothing scrolls.
    click(item("pillClearButton"));
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(item("pillHint")->isVisible());
    EXPECT_FALSE(item("pillClearButton")->isVisible());
    EXPECT_TRUE(agent()->turns().empty());
}

TEST_F(PillPage, OpensAtTheTopThenScrollsToTheNewestTurn) {
    // Six answered questions make twelve rows before the tab opens, enough to overflow the thread.
    for (int i = 0; i < 6; ++i) {
        agent()->send(QStringLiteral("Question number %1, long enough to take a couple of lines in the bubble").arg(i));
        reply();
    }
    open();
    test::settle(300);
    ASSERT_EQ(rows(), 12);
    // Opening on an old conversation starts at the top, not at the newest turn.
    EXPECT_TRUE(list()->property("atYBeginning").toBool()) << contentY();
    EXPECT_FALSE(lastTurnAtBottom());

    agent()->send(QStringLiteral("One more"));
    // A new question scrolls to the bottom before its answer arrives; the answer keeps it there at
    // fourteen rows.
    EXPECT_TRUE(waitUntil([&] { return lastTurnAtBottom(); }));
    reply();
    EXPECT_TRUE(waitUntil([&] { return rows() == 14 && lastTurnAtBottom(); }));
}

TEST_F(PillPage, RecorderStatesErrorsAndLeaving) {
    open();
    // Forty extra characters push the message past the controls' width, so it must be cut to one
    // line.
    const QString longError = QStringLiteral("The speech model could not be loaded because ") + QString(40, u'x') +
                              QStringLiteral(" went wrong at the very end of a long message");
    recorder->setStateForTesting(State::error(longError));
    QQuickItem *error = item("pillError");
    ASSERT_TRUE(error->isVisible());
    test::settle(30);
    EXPECT_EQ(text(error), longError);
    EXPECT_TRUE(error->property("truncated").toBool());
    EXPECT_EQ(error->property("lineCount").toInt(), 1);
    EXPECT_LE(error->width(), item("pillControls")->width());
    // Clicking the error dismisses it and brings the microphone back.
    click(error);
    EXPECT_TRUE(item("pillMic")->isVisible());

    recorder->setStateForTesting(State::transcribing());
    EXPECT_EQ(text(item("pillProgressText")), QStringLiteral("Transcribing\u2026"));
    recorder->setStateForTesting(State::denied());
    EXPECT_EQ(text(item("pillDenied")), QStringLiteral("Mic access denied \u2014 Open Settings"));
    // Clicking the refusal opens the system settings once and returns to the microphone.
    click(item("pillDenied"));
    EXPECT_EQ(*rig.settingsOpened, 1);
    EXPECT_TRUE(item("pillMic")->isVisible());

    // A dictation that runs into the time limit is asked.
    click(item("pillMic"));
    // Reaching the time limit stops the recording and asks the demo transcript without a click on
    // send.
    rig.ticker->fire(SpeechRecorder::kMaxDuration);
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(agent()->turns().front().text, SpeechRecorder::demoText());
    reply();

    // Leaving the tab while recording sends nothing.
    click(item("pillMic"));
    ASSERT_TRUE(item("pillRecordingStrip")->isVisible());
    f.store->setTab(DetailTab::chat);
    ASSERT_TRUE(waitUntil([&] { return item("pillTab") == nullptr; }));
    EXPECT_EQ(agent()->turns().size(), 2u);
    EXPECT_TRUE(replies.empty());
}

} // namespace
