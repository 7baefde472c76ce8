// The assistant character's numbers and blink, and the assistant tab's logic over a demo
// conversation (replies fired by hand) and a recorder on fakes. No display needed.
#include "assistant/pill_agent.h"
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"
#include "detail/pill_character.h"
#include "detail/pill_tab_model.h"
#include "support/temp_home.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace wenlow;
using Kind = SpeechRecorder::Kind;
using State = SpeechRecorder::State;

namespace {

TEST(PillCharacter, GeometryAtTheTabsSizes) {
    const PillGeometry g = pillGeometry(120);
    const struct {
        const char *what;
        double got, want;
    } cases[] = {
        {"outer ring", g.outerRing, 108},    {"inner ring", g.innerRing, 90},
        {"body", g.body, 70.8},              {"eye", g.eye, 12},
        {"eye white", g.eyeWhite, 9.3},      {"pupil width", g.pupilWidth, 4.5},
        {"pupil height", g.pupilHeight, 6.3}, {"mouth line", g.mouthWidth, 1.5},
        {"float", g.floatRise, 3.6},         {"outer rise", g.outerRingRise, 1.8},
        {"inner rise", g.innerRingRise, 2.7}, {"eye line", g.eyePivotY, 61.5},
        {"body centre", g.bodyCentre.x(), 60}, {"left eye", g.leftEye.x(), 50.4},
        {"right pupil", g.rightPupil.x(), 68.55}, {"pupil y", g.leftPupil.y(), 63.15},
        {"mouth end", g.mouthEnd.x(), 64.2}, {"mouth dip", g.mouthControl1.y(), 72.4},
        {"body gradient", g.bodyGradientRadius, 53.1}, {"sheen", g.sheenWidth, 25.2},
    };
    for (const auto &c : cases) EXPECT_NEAR(c.got, c.want, 1e-3) << c.what;
    // The eyes scale about their own centre line, at any size.
    EXPECT_NEAR(pillGeometry(400).eyePivotY, 205, 1e-9);

    // The glow fades out 70 points from its centre at 200; its blur does not scale.
    EXPECT_DOUBLE_EQ(pillGlowGeometry(200).fadeRadius, 70);
    EXPECT_DOUBLE_EQ(pillGlowGeometry(200).blur, 30);
    EXPECT_DOUBLE_EQ(pillGlowGeometry(400).blur, 30);
}

TEST(PillCharacter, PulsesPerState) {
    const struct {
        PillVisualState state;
        int ring, inner;
        double outerPeak, innerPeak, ringScale, glowScale;
        int glow;
    } cases[] = {
        {PillVisualState::idle, 4500, 3825, 0.22, 0.26, 1.04, 1.035, 5000},
        {PillVisualState::listening, 1100, 935, 0.36, 0.40, 1.1, 1.14, 1100},
        {PillVisualState::thinking, 1500, 1275, 0.36, 0.40, 1.1, 1.14, 1100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(toString(c.state).toStdString());
        const PillStyle s = pillStyle(c.state);
        EXPECT_EQ(s.ringPeriodMs, c.ring);
        EXPECT_EQ(s.innerRingPeriodMs, c.inner);
        EXPECT_NEAR(s.outerRingPeakOpacity, c.outerPeak, 1e-9);
        EXPECT_NEAR(s.innerRingPeakOpacity, c.innerPeak, 1e-9);
        EXPECT_DOUBLE_EQ(s.ringScale, c.ringScale);
        EXPECT_DOUBLE_EQ(s.glowScale, c.glowScale);
        EXPECT_EQ(s.glowPeriodMs, c.glow);
        EXPECT_EQ(pillVisualStateFromString(toString(c.state)), c.state);
    }
    EXPECT_EQ(pillVisualStateFromString(QStringLiteral("bogus")), PillVisualState::idle);
}

// The frame clock runs only as fast as the quickest part needs: between two frames no edge of the
// float, the rings or the glow moves more than half a point, and the slow idle breathing gets by
// with about four frames a second. The quick pulses get the overlay's ambient twenty.
TEST(PillCharacter, FramesComeAsOftenAsTheQuickestPartNeeds) {
    const struct {
        PillVisualState state;
        int atLeastMs, atMostMs;
    } cases[] = {
        {PillVisualState::idle, 250, 300},
        {PillVisualState::listening, 50, 50},
        {PillVisualState::thinking, 50, 50},
    };
    const PillGeometry g = pillGeometry(120);
    const PillGlowGeometry glow = pillGlowGeometry(200);
    for (const auto &c : cases) {
        SCOPED_TRACE(toString(c.state).toStdString());
        const int interval = pillFrameIntervalMs(c.state, 120, 200);
        EXPECT_GE(interval, c.atLeastMs);
        EXPECT_LE(interval, c.atMostMs);
        EXPECT_EQ(PillCharacterMath::frameInterval(toString(c.state), 120, 200), interval);
        const PillStyle s = pillStyle(c.state);
        auto swing = [](double t, int period) { return 0.5 - 0.5 * std::cos(M_PI * t / period); };
        // Where each part's moving edge is at time t, in points from rest.
        const std::function<double(double)> edges[] = {
            [&](double t) { return swing(t, kPillFloatPeriodMs) * g.floatRise; },
            [&](double t) { return swing(t, s.ringPeriodMs) * (g.outerRingRise + g.outerRing / 2 * (s.ringScale - 1)); },
            [&](double t) { return swing(t, s.innerRingPeriodMs) * (g.innerRingRise + g.innerRing / 2 * (s.ringScale - 1)); },
            [&](double t) { return swing(t, s.glowPeriodMs) * (glow.fadeRadius + glow.blur) * (s.glowScale - 1); },
        };
        double largest = 0;
        for (const auto &edge : edges)
            for (double t = 0; t < 20000; t += interval) largest = std::max(largest, std::abs(edge(t + interval) - edge(t)));
        if (interval > kPillMinFrameMs) {
            EXPECT_LE(largest, kPillFrameStep + 1e-9);
            EXPECT_GT(largest, 0.8 * kPillFrameStep) << "no more frames than needed";
        }
    }
}

// A blink scheduler the test fires by hand.
struct Timers {
    std::vector<std::pair<int, std::function<void()>>> pending;
    PillBlink::Scheduler scheduler() {
        return [this](int ms, std::function<void()> fire) { pending.emplace_back(ms, std::move(fire)); };
    }
    int fireNext() {
        EXPECT_FALSE(pending.empty());
        auto [ms, fire] = std::move(pending.front());
        pending.erase(pending.begin());
        fire();
        return ms;
    }
};

TEST(PillCharacter, BlinkLoopAndStopping) {
    Timers t;
    PillBlink blink(t.scheduler());
    EXPECT_TRUE(t.pending.empty()); // nothing until shown
    blink.setRunning(true);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(t.pending.size(), 1u);
        EXPECT_EQ(t.fireNext(), 4400);
        EXPECT_DOUBLE_EQ(blink.eyesScale(), 0.08);
        EXPECT_EQ(blink.transitionMs(), 100);
        EXPECT_EQ(t.fireNext(), 140);
        EXPECT_DOUBLE_EQ(blink.eyesScale(), 1);
        EXPECT_EQ(blink.transitionMs(), 120);
    }

    // Stopped while shut: the eyes reopen at once and the loop ends.
    t.fireNext();
    ASSERT_DOUBLE_EQ(blink.eyesScale(), 0.08);
    blink.setRunning(false);
    EXPECT_DOUBLE_EQ(blink.eyesScale(), 1);
    EXPECT_EQ(blink.transitionMs(), 120);
    t.fireNext(); // the stale pause
    EXPECT_TRUE(t.pending.empty());
    EXPECT_DOUBLE_EQ(blink.eyesScale(), 1);

    // Stopped while waiting: no further blink, even if shown again before the stale wait ends.
    blink.setRunning(true);
    blink.setRunning(false);
    QSignalSpy eyes(&blink, &PillBlink::eyesChanged);
    t.fireNext();
    EXPECT_EQ(eyes.count(), 0);
    EXPECT_TRUE(t.pending.empty());
    blink.setRunning(true);
    blink.setRunning(false);
    blink.setRunning(true);
    t.fireNext(); // stale: from the first of these starts
    EXPECT_EQ(eyes.count(), 0);
    t.fireNext(); // the live one blinks
    EXPECT_EQ(eyes.count(), 1);
}

class PillTab : public ::testing::Test {
protected:
    PillTab() {
        agent = std::make_unique<PillAgent>(PillAgent::Scope{"mock:0", "/home/ana/site"}, /*mock=*/true, nullptr,
                                            [this](std::chrono::milliseconds, std::function<void()> fire) {
                                                replies.push_back(std::move(fire));
                                            });
    }
    std::unique_ptr<PillTabModel> makeModel(bool mockRecorder) {
        auto m = std::make_unique<PillTabModel>(rig.make(mockRecorder));
        m->setAgent(agent.get());
        return m;
    }
    void reply() {
        ASSERT_FALSE(replies.empty());
        auto fire = std::move(replies.front());
        replies.erase(replies.begin());
        fire();
    }
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const auto &t : agent->turns())
            out.push_back((t.who == PillAgent::Turn::Who::user ? "U:" : "P:") + t.text);
        return out;
    }

    test::TempHome home;
    fakes::FakeRecorderRig rig;
    std::vector<std::function<void()>> replies;
    std::unique_ptr<PillAgent> agent;
};

TEST_F(PillTab, StatusAndControlsFollowRecorderAndConversation) {
    auto m = makeModel(false);
    struct Row {
        State recorder;
        bool thinking;
        const char *visual, *title, *row, *control, *controlText;
    };
    const QString err = QStringLiteral("The speech model could not be loaded.");
    const Row cases[] = {
        {State::idle(), false, "idle", "Ready to listen", "controls", "mic", ""},
        {State::preparingModel(0.4), false, "idle", "Ready to listen", "controls", "preparing", "Preparing\u2026"},
        {State::recording(), false, "listening", "Listening\u2026", "recording", "none", ""},
        {State::transcribing(), false, "idle", "Ready to listen", "controls", "transcribing", "Transcribing\u2026"},
        {State::error(err), false, "idle", "Ready to listen", "controls", "error",
         "The speech model could not be loaded."},
        {State::denied(), false, "idle", "Ready to listen", "controls", "denied",
         "Mic access denied \u2014 Open Settings"},
        // While the assistant works.
        {State::idle(), true, "thinking", "Pill is working\u2026", "controls", "spinner", ""},
        {State::recording(), true, "listening", "Listening\u2026", "recording", "none", ""},
        {State::transcribing(), true, "thinking", "Pill is working\u2026", "controls", "transcribing",
         "Transcribing\u2026"},
    };
    for (const Row &c : cases) {
        if (c.thinking && !agent->isBusy()) agent->send(QStringLiteral("What's next?"));
        m->recorder()->setStateForTesting(c.recorder);
        SCOPED_TRACE(std::string(c.visual) + "/" + c.control);
        EXPECT_EQ(m->visualStateName(), QString::fromUtf8(c.visual));
        EXPECT_EQ(m->statusTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(m->row(), QString::fromUtf8(c.row));
        EXPECT_EQ(m->control(), QString::fromUtf8(c.control));
        EXPECT_EQ(m->controlText(), QString::fromUtf8(c.controlText));
        EXPECT_EQ(m->clearEnabled(), !c.thinking);
    }
    // Before the first turn, and once the reply is in.
    m->recorder()->setStateForTesting(State::idle());
    reply();
    EXPECT_EQ(m->statusTitle(), QStringLiteral("At your service"));
    EXPECT_EQ(m->micTooltip(), QStringLiteral("Tap to continue the conversation"));
    EXPECT_TRUE(m->hasTurns());
    agent->clearConversation();
    EXPECT_EQ(m->statusTitle(), QStringLiteral("Ready to listen"));
    EXPECT_EQ(m->micTooltip(), QStringLiteral("Tap to talk to Pill"));
    EXPECT_FALSE(m->hasTurns());
}

TEST_F(PillTab, DictateThenAskAndWhatSendsNothing) {
    auto m = makeModel(true);
    auto *turns = qobject_cast<PillTurnsModel *>(m->turnsObject());
    QSignalSpy inserted(turns, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(turns, &QAbstractItemModel::modelReset);

    // Cancel sends nothing.
    m->startRecording();
    ASSERT_EQ(m->recorder()->stateKind(), Kind::Recording);
    m->cancelRecording();
    EXPECT_TRUE(agent->turns().empty());

    // Stop asks with the transcript; the reply is appended as rows, not a reset.
    m->startRecording();
    m->stopAndAsk();
    EXPECT_EQ(texts(), std::vector<QString>{"U:" + SpeechRecorder::demoText()});
    EXPECT_TRUE(m->isThinking());
    reply();
    EXPECT_EQ(turns->count(), 2);
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(turns->data(turns->index(1), PillTurnsModel::WhoRole).toString(), QStringLiteral("pill"));

    // A tab opened on this conversation takes its turns in one reset (views scroll only for rows added).
    {
        PillTurnsModel other;
        QSignalSpy otherInserted(&other, &QAbstractItemModel::rowsInserted);
        other.setAgent(agent.get());
        EXPECT_EQ(other.count(), 2);
        EXPECT_EQ(otherInserted.count(), 0);
    }

    // Stopping when nothing records asks nothing.
    m->stopAndAsk();
    EXPECT_EQ(agent->turns().size(), 2u);

    // Clearing while the assistant works is ignored; afterwards it cancels a recording and empties.
    m->startRecording();
    m->stopAndAsk();
    ASSERT_TRUE(m->isThinking());
    m->clearConversation();
    EXPECT_EQ(agent->turns().size(), 3u);
    reply();
    m->startRecording();
    m->clearConversation();
    EXPECT_EQ(m->recorder()->stateKind(), Kind::Idle);
    EXPECT_TRUE(agent->turns().empty());
    EXPECT_EQ(turns->count(), 0);
    EXPECT_EQ(reset.count(), 1);

    // Leaving the tab while recording: the recorder is cancelled and nothing reaches the assistant.
    m->startRecording();
    m.reset();
    EXPECT_TRUE(agent->turns().empty());
}

TEST_F(PillTab, TimeLimitAsksTheTranscript) {
    auto m = makeModel(true);
    m->startRecording();
    rig.ticker->fire(SpeechRecorder::kMaxDuration);
    EXPECT_EQ(m->recorder()->stateKind(), Kind::Idle);
    EXPECT_EQ(texts(), std::vector<QString>{"U:" + SpeechRecorder::demoText()});
}

TEST_F(PillTab, ConversationDroppedByTheStore) {
    auto m = makeModel(true);
    agent->send(QStringLiteral("hello"));
    reply();
    ASSERT_TRUE(m->hasTurns());
    replies.clear();
    agent.reset();
    EXPECT_FALSE(m->hasTurns());
    EXPECT_EQ(qobject_cast<PillTurnsModel *>(m->turnsObject())->count(), 0);
    EXPECT_EQ(m->statusTitle(), QStringLiteral("Ready to listen"));
    m->startRecording();
    m->stopAndAsk(); // nowhere to go, and no crash
    EXPECT_EQ(m->agent(), nullptr);
}

// Each session's assistant tab asks on behalf of its own session, though the folder's sessions
// share one conversation: the turn's tools relay to the tab's session.
TEST(PillTabScope, EachTabAsksForItsOwnSession) {
    class Runner final : public PillRunner {
    public:
        std::vector<std::string> scopes;
        void findClaude(std::function<void(bool)> done) override { done(true); }
        void run(const PillRunRequest &r, Done done) override {
            scopes.push_back(r.scopeSessionId);
            done(PillRunResult{"ok", std::nullopt, false});
        }
        void cancel() override {}
    };
    test::TempHome home;
    fakes::FakeRecorderRig rig;
    auto runner = std::make_unique<Runner>();
    Runner *seen = runner.get();
    PillAgent shared(PillAgent::Scope{"claude:A", "/home/ana/site"}, /*mock=*/false, std::move(runner));
    PillTabModel tabA(rig.make(true)), tabB(rig.make(true));
    tabA.setAgent(&shared);
    tabA.setSessionId(QStringLiteral("claude:A"));
    tabB.setAgent(&shared);
    tabB.setSessionId(QStringLiteral("codex:B"));
    for (PillTabModel *tab : {&tabB, &tabA, &tabB}) {
        tab->startRecording();
        tab->stopAndAsk();
    }
    EXPECT_EQ(seen->scopes, (std::vector<std::string>{"codex:B", "claude:A", "codex:B"}));
}

TEST_F(PillTab, EmptyTranscriptAndRefusalButton) {
    auto m = makeModel(false);
    // The engine heard nothing: no turn.
    m->recorder()->setStateForTesting(State::recording());
    m->stopAndAsk();
    EXPECT_TRUE(agent->turns().empty());

    m->recorder()->setStateForTesting(State::denied());
    m->openSettings();
    EXPECT_EQ(*rig.settingsOpened, 1);
    EXPECT_EQ(m->recorder()->stateKind(), Kind::Idle);
    m->recorder()->setStateForTesting(State::error(QStringLiteral("x")));
    m->dismissError();
    EXPECT_EQ(m->control(), QStringLiteral("mic"));
}

} // namespace
