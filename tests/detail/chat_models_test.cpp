// The Chat tab's models: the thread with its action cards, and the composer over a recorder whose
// state the test sets or drives through fakes.
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"
#include "detail/chat_thread_model.h"
#include "detail/composer_model.h"
#include "model/demo_data.h"
#include "store/app_store.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QPointer>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <thread>

using namespace wenlow;

namespace {

Session liveSession(const std::string &id) {
    Session s;
    s.id = id;
    s.agent = AgentKind::claude;
    s.project = "web";
    s.thread = {{"t1", ChatMessage::User{"Fix the build"}, std::nullopt},
                {"t2", ChatMessage::Assistant{"Looking at it."}, std::nullopt}};
    return s;
}

PendingApproval request(const std::string &id, const std::string &session, const std::string &tool) {
    PendingApproval r;
    r.id = id;
    r.source = AgentKind::claude;
    r.sessionKey = session;
    r.tool = tool;
    r.detail = "make test";
    return r;
}

class ChatModels : public ::testing::Test {
protected:
    ChatModels() { store.setChats({}); }
    test::TempHome home;
    AppStore store;
};

TEST_F(ChatModels, ThreadThenTheAppsOwnMessagesWithCardFields) {
    store.setLiveSessions({liveSession("claude:a")});
    store.select(QStringLiteral("claude:a"));
    store.receiveApproval(request("r1", "claude:a", "Bash"));
    store.receiveApproval(request("r2", "claude:a", "Edit"));

    ChatThreadModel thread;
    thread.setStore(&store);
    thread.setSessionId(QStringLiteral("claude:a"));
    ASSERT_EQ(thread.count(), 4);
    EXPECT_EQ(thread.get(0)[QStringLiteral("kind")].toString(), QStringLiteral("user"));
    EXPECT_EQ(thread.get(0)[QStringLiteral("text")].toString(), QStringLiteral("Fix the build"));
    EXPECT_EQ(thread.get(1)[QStringLiteral("kind")].toString(), QStringLiteral("assistant"));
    const QVariantMap command = thread.get(2), edit = thread.get(3);
    EXPECT_EQ(command[QStringLiteral("kind")].toString(), QStringLiteral("action"));
    EXPECT_EQ(command[QStringLiteral("actionLabel")].toString(), QStringLiteral("Run command"));
    EXPECT_EQ(command[QStringLiteral("symbol")].toString(), QStringLiteral("chevron.right"));
    EXPECT_EQ(command[QStringLiteral("tint")].toString(), QStringLiteral("#FFCE7A"));
    EXPECT_EQ(command[QStringLiteral("detail")].toString(), QStringLiteral("make test"));
    EXPECT_EQ(command[QStringLiteral("status")].toString(), QStringLiteral("pending"));
    EXPECT_EQ(command[QStringLiteral("verdict")].toString(), QString());
    EXPECT_TRUE(command[QStringLiteral("decidable")].toBool());
    EXPECT_EQ(edit[QStringLiteral("actionLabel")].toString(), QStringLiteral("Approve edit"));
    EXPECT_EQ(edit[QStringLiteral("symbol")].toString(), QStringLiteral("pencil"));
    EXPECT_EQ(edit[QStringLiteral("tint")].toString(), QStringLiteral("#E9A183"));

    // A new message is appended (rows before it keep their identity).
    QSignalSpy resets(&thread, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(&thread, &QAbstractItemModel::rowsInserted);
    store.receiveApproval(request("r3", "claude:a", "Read"));
    EXPECT_EQ(thread.count(), 5);
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(inserts.size(), 1);
    EXPECT_EQ(thread.get(4)[QStringLiteral("tint")].toString(), QStringLiteral("#7FB4FF"));
}

TEST_F(ChatModels, CardDecidesOnceAndStaysDecidedAcrossRefreshes) {
    std::vector<std::pair<std::string, bool>> answers;
    store.onApprovalDecision = [&](const std::string &id, bool allow) { answers.emplace_back(id, allow); };
    Session s = liveSession("claude:a");
    store.setLiveSessions({s});
    store.select(QStringLiteral("claude:a"));
    store.receiveApproval(request("r1", "claude:a", "Bash"));
    store.receiveApproval(request("r2", "claude:a", "Bash"));
    ASSERT_EQ(store.pendingApprovals().at("claude:a"), 2);

    ChatThreadModel thread;
    thread.setStore(&store);
    thread.setSessionId(QStringLiteral("claude:a"));
    const QString first = thread.get(2)[QStringLiteral("messageId")].toString();
    const QString second = thread.get(3)[QStringLiteral("messageId")].toString();

    // Approve pressed twice and Reject after it: one decision goes out.
    thread.decide(first, QStringLiteral("approved"));
    thread.decide(first, QStringLiteral("approved"));
    thread.decide(first, QStringLiteral("rejected"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(std::string("r1"), true));
    EXPECT_EQ(store.pendingApprovals().at("claude:a"), 1);
    EXPECT_EQ(thread.get(2)[QStringLiteral("status")].toString(), QStringLiteral("approved"));
    EXPECT_EQ(thread.get(2)[QStringLiteral("verdict")].toString(), QStringLiteral("Approved"));
    EXPECT_FALSE(thread.get(2)[QStringLiteral("decidable")].toBool());
    EXPECT_EQ(thread.count(), 4); // a live session gains no demo reply

    thread.decide(second, QStringLiteral("rejected"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], std::make_pair(std::string("r2"), false));
    EXPECT_EQ(store.pendingApprovals().count("claude:a"), 0u);
    EXPECT_EQ(thread.get(3)[QStringLiteral("verdict")].toString(), QStringLiteral("Rejected"));

    // The monitor publishes a longer transcript: the decided cards stay decided, where the agent
    // asked, and what the agent wrote after them comes after them.
    s.thread.push_back({"t3", ChatMessage::Assistant{"Done."}, std::nullopt});
    store.setLiveSessions({s});
    ASSERT_EQ(thread.count(), 5);
    EXPECT_EQ(thread.get(2)[QStringLiteral("status")].toString(), QStringLiteral("approved"));
    EXPECT_EQ(thread.get(3)[QStringLiteral("status")].toString(), QStringLiteral("rejected"));
    EXPECT_EQ(thread.get(4)[QStringLiteral("text")].toString(), QStringLiteral("Done."));
    EXPECT_FALSE(thread.get(2)[QStringLiteral("decidable")].toBool());
    EXPECT_EQ(answers.size(), 2u);
}

// A long run of requests at the store's cap drops the oldest cards (after the session's own thread)
// and a longer transcript adds messages between the settled cards and the one still waiting: rows
// are removed and inserted where they change, never reset, so the view keeps its delegates.
TEST_F(ChatModels, RowsComeAndGoInTheMiddleWithoutAReset) {
    Session s = liveSession("claude:a");
    store.setLiveSessions({s});
    store.select(QStringLiteral("claude:a"));
    for (std::size_t i = 0; i < AppStore::kMaxChatMessages; ++i) {
        store.receiveApproval(request("r" + std::to_string(i), "claude:a", "Bash"));
        store.decide(store.chats().at("claude:a").back().id, ActionStatus::approved);
    }
    ChatThreadModel thread;
    thread.setStore(&store);
    thread.setSessionId(QStringLiteral("claude:a"));
    ASSERT_EQ(thread.count(), int(2 + AppStore::kMaxChatMessages));
    const QString secondCard = thread.get(3)[QStringLiteral("messageId")].toString();

    QSignalSpy resets(&thread, &QAbstractItemModel::modelReset);
    QSignalSpy removals(&thread, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserts(&thread, &QAbstractItemModel::rowsInserted);
    store.receiveApproval(request("new", "claude:a", "Edit"));
    EXPECT_EQ(thread.count(), int(2 + AppStore::kMaxChatMessages));
    EXPECT_EQ(thread.get(2)[QStringLiteral("messageId")].toString(), secondCard) << "the oldest card went";
    EXPECT_EQ(thread.get(thread.count() - 1)[QStringLiteral("actionLabel")].toString(), QStringLiteral("Approve edit"));

    s.thread.push_back({"t3", ChatMessage::Assistant{"Done."}, std::nullopt});
    store.setLiveSessions({s});
    EXPECT_EQ(thread.get(2)[QStringLiteral("messageId")].toString(), secondCard);
    EXPECT_EQ(thread.get(thread.count() - 2)[QStringLiteral("text")].toString(), QStringLiteral("Done."));
    EXPECT_EQ(thread.get(thread.count() - 1)[QStringLiteral("actionLabel")].toString(), QStringLiteral("Approve edit"));
    EXPECT_EQ(resets.size(), 0);
    ASSERT_EQ(removals.size(), 1);
    EXPECT_EQ(removals[0][1].toInt(), 2);
    EXPECT_EQ(inserts.size(), 2);

    // Another session's thread in its place: nothing in common, still no reset needed.
    thread.setSessionId(QStringLiteral("claude:none"));
    EXPECT_EQ(thread.count(), 0);
    EXPECT_EQ(resets.size(), 0);
}

TEST_F(ChatModels, DemoCardGetsOneCannedReply) {
    store.setChats(sampleChats());
    store.setLiveSessions(sessionSamples());
    store.select(QStringLiteral("mock:2"));
    ChatThreadModel thread;
    thread.setStore(&store);
    thread.setSessionId(QStringLiteral("mock:2"));
    ASSERT_EQ(thread.count(), 3);
    const QString card = thread.get(2)[QStringLiteral("messageId")].toString();
    EXPECT_TRUE(thread.get(2)[QStringLiteral("decidable")].toBool());
    thread.decide(card, QStringLiteral("rejected"));
    thread.decide(card, QStringLiteral("approved"));
    ASSERT_EQ(thread.count(), 4);
    EXPECT_EQ(thread.get(2)[QStringLiteral("status")].toString(), QStringLiteral("rejected"));
    EXPECT_EQ(thread.get(3)[QStringLiteral("text")].toString(), QStringLiteral("Okay, I won't go ahead with that action."));
}

struct ComposerFixture : ChatModels {
    fakes::FakeRecorderRig rig;
    std::unique_ptr<ComposerModel> composer(const char *session, bool mock = false) {
        auto c = std::make_unique<ComposerModel>(rig.make(mock));
        c->setStore(&store);
        c->setSessionId(QString::fromLatin1(session));
        return c;
    }
};

TEST_F(ComposerFixture, RowsFollowTheRecorderState) {
    store.setLiveSessions(sessionSamples());
    auto c = composer("mock:0");
    SpeechRecorder *r = c->recorder();
    using S = SpeechRecorder::State;
    struct Case {
        S state;
        const char *row, *status, *notice, *button;
    };
    for (const Case &k : {Case{S::idle(), "input", "", "", ""},
                          Case{S::recording(), "recording", "", "", ""},
                          Case{S::preparingModel(), "status", "Preparing voice model\u2026", "", ""},
                          Case{S::preparingModel(0.0), "status", "Preparing voice model\u2026", "", ""},
                          Case{S::preparingModel(0.42), "status", "Preparing voice model\u2026 42%", "", ""},
                          Case{S::preparingModel(0.999), "status", "Preparing voice model\u2026 99%", "", ""},
                          Case{S::transcribing(), "status", "Transcribing\u2026", "", ""},
                          Case{S::error(QStringLiteral("No compatible audio format for dictation.")), "notice", "",
                               "No compatible audio format for dictation.", "OK"},
                          Case{S::denied(), "notice", "", "Microphone access denied.", "Open Settings"}}) {
        r->setStateForTesting(k.state);
        SCOPED_TRACE(k.row);
        EXPECT_EQ(c->row(), QString::fromLatin1(k.row));
        if (*k.status) {
            EXPECT_EQ(c->statusText(), QString::fromUtf8(k.status));
        }
        EXPECT_EQ(c->noticeText(), QString::fromUtf8(k.notice));
        EXPECT_EQ(c->noticeButton(), QString::fromUtf8(k.button));
    }
    // Open Settings opens them and puts the input row back.
    c->noticeAction();
    EXPECT_EQ(*rig.settingsOpened, 1);
    EXPECT_EQ(c->row(), QStringLiteral("input"));
    r->setStateForTesting(S::error(QStringLiteral("failed")));
    c->noticeAction();
    EXPECT_EQ(*rig.settingsOpened, 1);
    EXPECT_EQ(c->row(), QStringLiteral("input"));
}

TEST_F(ComposerFixture, CanSendAndPlaceholder) {
    int asked = 0;
    store.canSendPrompt = [&](const Session &s) {
        ++asked;
        return s.id == "claude:ok";
    };
    store.setLiveSessions({liveSession("claude:ok"), liveSession("claude:no"), sessionSamples()[0]});
    auto ok = composer("claude:ok"), no = composer("claude:no"), demo = composer("mock:0");
    EXPECT_TRUE(ok->canSend());
    EXPECT_EQ(ok->placeholder(), QStringLiteral("Send a message\u2026"));
    EXPECT_FALSE(no->canSend());
    EXPECT_EQ(no->placeholder(), QStringLiteral("Sending unavailable for this session"));
    EXPECT_TRUE(demo->canSend());
    EXPECT_EQ(asked, 2);
    no->startRecording(); // the microphone is off too
    EXPECT_EQ(no->row(), QStringLiteral("input"));
    EXPECT_TRUE(rig.engine->prepared.isEmpty());
}

TEST_F(ComposerFixture, DictationFillsTheFieldAndAutoStopLeavesItUnsent) {
    std::vector<std::string> sent;
    store.canSendPrompt = [](const Session &) { return true; };
    store.onSendPrompt = [&](const Session &, const std::string &text) { sent.push_back(text); };
    store.setLiveSessions({liveSession("claude:a")});
    store.select(QStringLiteral("claude:a"));
    auto c = composer("claude:a", /*mock=*/true);

    store.setChatInputText(QStringLiteral("typed before"));
    c->startRecording();
    EXPECT_EQ(c->row(), QStringLiteral("recording"));
    rig.ticker->fire(65);
    EXPECT_EQ(c->timerText(), QStringLiteral("1:05"));
    c->stopRecording();
    EXPECT_EQ(store.chatInputText(), "typed before " + SpeechRecorder::demoText()); // added to what was typed
    EXPECT_TRUE(sent.empty());
    store.setChatInputText(QString());

    // Send on the strip: the transcript goes out at once and the field clears.
    c->startRecording();
    c->sendRecording();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(QString::fromStdString(sent[0]), SpeechRecorder::demoText());
    EXPECT_EQ(store.chatInputText(), QString());

    // Left running, the recording stops itself at 120 s: the text waits in the field, unsent.
    c->startRecording();
    rig.ticker->fire(120);
    EXPECT_EQ(c->row(), QStringLiteral("input"));
    EXPECT_EQ(store.chatInputText(), SpeechRecorder::demoText());
    EXPECT_EQ(sent.size(), 1u);

}

// Collapsing the overlay, Escape, another tab or a lost focus destroys the composer: a dictation
// under way is finished into its own session's draft, after what was typed there, even when another
// session's composer is showing by then.
TEST_F(ComposerFixture, DictationUnderWayIsFinishedIntoItsSessionsDraftWhenThePageGoes) {
    store.canSendPrompt = [](const Session &) { return true; };
    store.setLiveSessions({liveSession("claude:a"), liveSession("claude:b")});
    struct Case {
        const char *stage;
        std::function<void(fakes::FakeRecorderRig &, ComposerModel &)> reach;
    } cases[] = {
        {"recording",
         [](fakes::FakeRecorderRig &rig, ComposerModel &c) {
             c.startRecording();
             rig.engine->completePrepare(DictationOutcome::success("en_US"));
             rig.engine->completeStart();
         }},
        {"transcribing",
         [](fakes::FakeRecorderRig &rig, ComposerModel &c) {
             c.startRecording();
             rig.engine->completePrepare(DictationOutcome::success("en_US"));
             rig.engine->completeStart();
             c.stopRecording();
         }},
        {"still loading the model",
         [](fakes::FakeRecorderRig &rig, ComposerModel &c) {
             c.startRecording();
             rig.engine->completePrepare(DictationOutcome::success("en_US"));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.stage);
        rig = fakes::FakeRecorderRig();
        store.setChatInputText(QString());
        auto a = composer("claude:a");
        store.setChatInputText(QStringLiteral("fix the"));
        k.reach(rig, *a);
        QPointer<SpeechRecorder> recorder = a->recorder();
        a.reset();  // the page goes
        ASSERT_TRUE(recorder) << "the recording is not dropped";
        auto b = composer("claude:b");  // another session is shown meanwhile
        if (rig.engine->startDone) rig.engine->completeStart();
        rig.engine->completeStop(DictationOutcome::success("login form"));
        EXPECT_EQ(store.chatInputText(), QString()) << "not put in another session's field";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(recorder) << "the recorder is let go once finished";
        b.reset();
        a = composer("claude:a");
        EXPECT_EQ(store.chatInputText(), QStringLiteral("fix the login form"));
        a.reset();
    }

    // Nothing under way: the recorder goes with the page.
    auto idle = composer("claude:a");
    QPointer<SpeechRecorder> recorder = idle->recorder();
    idle.reset();
    EXPECT_FALSE(recorder);
}

// Waits for `condition`, running the event loop, for at most a minute.
bool eventually(const std::function<bool()> &condition) {
    QDeadlineTimer deadline(60'000);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Over the real dictation engine (a fake recognizer and microphones): the page goes while its
// dictation is being transcribed, the page comes back and the user dictates again meanwhile. The
// second dictation does not prepare the model again, and the words land in the order spoken.
TEST_F(ChatModels, ADictationWhileThePreviousOneIsTranscribedSharesItsModelAndComesAfterIt) {
    store.canSendPrompt = [](const Session &) { return true; };
    store.setLiveSessions({liveSession("claude:a")});
    auto speech = std::make_shared<fakes::SpeechState>();
    auto backend = std::make_shared<fakes::FakeSpeechBackend>(speech);
    struct Page {
        std::shared_ptr<fakes::AudioInputState> mic = std::make_shared<fakes::AudioInputState>();
        std::unique_ptr<ComposerModel> composer;
    };
    auto open = [&](Page &page) {
        DictationEngine::Parts engine;
        engine.backend = backend;
        engine.audio = std::make_unique<fakes::FakeAudioInput>(page.mic);
        engine.makeTicker = [] { return std::make_unique<fakes::FakeTicker>(std::make_shared<fakes::TickerState>()); };
        SpeechRecorder::Parts parts;
        parts.engine = std::make_unique<DictationEngine>(std::move(engine));
        parts.permission = std::make_shared<fakes::FakeMicrophonePermission>();
        parts.ticker = std::make_unique<fakes::FakeTicker>(std::make_shared<fakes::TickerState>());
        parts.localePreference = [] { return QString(); };
        parts.currentLocale = [] { return QStringLiteral("en_US"); };
        page.composer = std::make_unique<ComposerModel>(std::make_unique<SpeechRecorder>(false, std::move(parts)));
        page.composer->setStore(&store);
        page.composer->setSessionId(QStringLiteral("claude:a"));
    };
    auto say = [&](Page &page, const char *words) {
        speech->perFeed = {{RecognitionResult{QString::fromLatin1(words), false}}};
        page.mic->push(AudioChunk{{16000, 1, SampleKind::Int16}, QByteArray(3200, 1)});
        return eventually([&] { return page.composer->recorder()->liveText() == QLatin1String(words); });
    };

    Page first;
    open(first);
    first.composer->startRecording();
    ASSERT_TRUE(eventually([&] { return first.composer->recorder()->stateKind() == SpeechRecorder::Kind::Recording; }));
    ASSERT_TRUE(say(first, "fix the"));
    speech->holdFinish = true;  // its pass over the recording takes a while
    first.composer.reset();     // the page goes: the dictation is finished into the draft
    ASSERT_TRUE(eventually([&] { return speech->finishesBegun == 1; }));

    Page second;
    open(second);
    second.composer->startRecording();
    // The model is there: recording at once, with no "Preparing voice model…" while one loads.
    EXPECT_EQ(second.composer->recorder()->stateKind(), SpeechRecorder::Kind::Recording);
    speech->perFeed = {{RecognitionResult{QStringLiteral("login form"), false}}};
    second.mic->push(AudioChunk{{16000, 1, SampleKind::Int16}, QByteArray(3200, 1)});
    second.composer->stopRecording();
    QCoreApplication::processEvents();

    speech->holdFinish = false;
    EXPECT_TRUE(eventually([&] { return store.chatInputText() == QLatin1String("fix the login form"); }))
        << store.chatInputText().toStdString();
    EXPECT_EQ(speech->recognizersMade, 1) << "one model in memory";
}

// A prompt is taken out of the field while it travels; one that did not arrive comes back to its
// session's field with the reason, also when the user went to another session meanwhile.
TEST_F(ComposerFixture, UndeliveredPromptComesBackWithItsReason) {
    std::vector<std::pair<std::string, AppStore::DeliveryDone>> deliveries;
    store.onDeliverPrompt = [&](const Session &s, const std::string &text, AppStore::DeliveryDone done) {
        deliveries.emplace_back(s.id + "|" + text, std::move(done));
    };
    store.checkCanSendPrompts = [](std::vector<Session> sessions, AppStore::CanSendDone done) {
        SendChecks answers;
        for (const Session &s : sessions) answers[s.id] = true;
        done(answers);
    };
    store.setLiveSessions({liveSession("claude:a"), liveSession("claude:b")});
    QCoreApplication::processEvents();
    store.select(QStringLiteral("claude:a"));
    auto c = composer("claude:a");
    ASSERT_TRUE(c->canSend());

    store.setChatInputText(QStringLiteral("  run the tests \n"));
    c->send();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].first, "claude:a|run the tests");
    EXPECT_TRUE(c->sending());
    EXPECT_EQ(c->placeholder(), QStringLiteral("Sending\u2026"));
    EXPECT_EQ(store.chatInputText(), QString());
    store.setChatInputText(QStringLiteral("second"));
    c->send();
    EXPECT_EQ(deliveries.size(), 1u) << "one prompt at a time per session";
    EXPECT_EQ(store.chatInputText(), QStringLiteral("second")) << "and the next one stays in the field";
    store.setChatInputText({});

    // Refused (from a worker thread, as the real sender answers): back in the field, reason shown.
    std::thread([&] { deliveries[0].second(DeliveryOutcome(DeliveryReason::notForeground)); }).join();
    EXPECT_TRUE(c->sending()) << "the answer reaches the store on its own thread";
    QCoreApplication::processEvents();
    EXPECT_FALSE(c->sending());
    EXPECT_EQ(store.chatInputText(), QStringLiteral("run the tests"));
    EXPECT_EQ(c->deliveryNotice(), QStringLiteral("The agent is not in the foreground of its terminal; nothing was sent."));
    EXPECT_EQ(c->placeholder(), QStringLiteral("Send a message\u2026"));
    c->dismissDeliveryNotice();
    EXPECT_EQ(c->deliveryNotice(), QString());
    EXPECT_EQ(store.chatInputText(), QStringLiteral("run the tests"));

    // Delivered: the field stays empty and nothing is shown.
    c->send();
    ASSERT_EQ(deliveries.size(), 2u);
    deliveries[1].second(DeliveryOutcome());
    QCoreApplication::processEvents();
    EXPECT_EQ(store.chatInputText(), QString());
    EXPECT_EQ(c->deliveryNotice(), QString());

    // Failed while the user was in another session: the words wait for their own composer.
    store.setChatInputText(QStringLiteral("deploy"));
    c->send();
    ASSERT_EQ(deliveries.size(), 3u);
    c.reset();
    store.select(QStringLiteral("claude:b"));
    auto b = composer("claude:b");
    store.setChatInputText(QStringLiteral("for b"));
    deliveries[2].second(DeliveryOutcome(DeliveryReason::processGone));
    QCoreApplication::processEvents();
    EXPECT_EQ(store.chatInputText(), QStringLiteral("for b"));
    EXPECT_EQ(b->deliveryNotice(), QString());
    b.reset();
    store.select(QStringLiteral("claude:a"));
    c = composer("claude:a");
    EXPECT_EQ(store.chatInputText(), QStringLiteral("deploy"));
    EXPECT_EQ(c->deliveryNotice(), QStringLiteral("The session's process is no longer running; nothing was sent."));
}

// A plugin that confirms too late gets its prompt reported as maybe lost, and the words come back
// to the field; once the conversation shows the prompt, the copy and the notice go, so one more
// Return does not send it twice. A copy the user has edited stays theirs, and so does what they
// typed beside it; a prompt the conversation already held before is no proof.
TEST_F(ComposerFixture, APromptReportedLostThatShowsUpInTheConversationLeavesTheField) {
    std::vector<AppStore::DeliveryDone> deliveries;
    store.onDeliverPrompt = [&](const Session &, const std::string &, AppStore::DeliveryDone done) {
        deliveries.push_back(std::move(done));
    };
    store.checkCanSendPrompts = [](std::vector<Session> sessions, AppStore::CanSendDone done) {
        SendChecks answers;
        for (const Session &s : sessions) answers[s.id] = true;
        done(answers);
    };
    Session a = liveSession("opencode:a");
    a.agent = AgentKind::opencode;
    Session b = liveSession("opencode:b");
    b.agent = AgentKind::opencode;
    store.setLiveSessions({a, b});
    QCoreApplication::processEvents();
    store.select(QStringLiteral("opencode:a"));
    auto c = composer("opencode:a");
    const DeliveryOutcome maybeLost(DeliveryReason::pluginNoAnswer);
    auto sendLost = [&](const QString &text) {
        store.setChatInputText(text);
        c->send();
        deliveries.back()(maybeLost);
        QCoreApplication::processEvents();
    };
    auto said = [](Session s, const std::string &text) {
        s.thread.push_back({"m" + std::to_string(s.thread.size()), ChatMessage::User{text}, std::nullopt});
        return s;
    };

    // Arrives after the answer, with what the user typed since after it in the field.
    sendLost(QStringLiteral("run the\ntests"));
    ASSERT_FALSE(c->deliveryNotice().isEmpty());
    store.setChatInputText(store.chatInputText() + QStringLiteral("\nand then lint"));
    store.setLiveSessions({a, b}); // nothing new
    EXPECT_EQ(store.chatInputText(), QStringLiteral("run the\ntests\nand then lint"));
    a = said(a, "run the tests"); // as typed into a terminal: the line break became a space
    store.setLiveSessions({a, b});
    EXPECT_EQ(store.chatInputText(), QStringLiteral("and then lint"));
    EXPECT_EQ(c->deliveryNotice(), QString());

    // Already in the conversation before it was sent: one more is needed.
    store.setChatInputText(QStringLiteral("Fix the build"));
    c->send();
    a = said(a, "Fix the build"); // the conversation is read before the late answer comes
    store.setLiveSessions({a, b});
    deliveries.back()(maybeLost);
    QCoreApplication::processEvents();
    EXPECT_EQ(store.chatInputText(), QString()) << "shown already when the answer came";
    EXPECT_EQ(c->deliveryNotice(), QString());

    // Edited by the user meanwhile: kept as it is; the notice goes.
    sendLost(QStringLiteral("deploy"));
    store.setChatInputText(QStringLiteral("deploy to staging"));
    a = said(a, "deploy");
    store.setLiveSessions({a, b});
    EXPECT_EQ(store.chatInputText(), QStringLiteral("deploy to staging"));
    EXPECT_EQ(c->deliveryNotice(), QString());

    // Back in the field, then kept aside while another session's composer is shown: it goes there.
    sendLost(QStringLiteral("rebase"));
    EXPECT_EQ(store.chatInputText(), QStringLiteral("rebase"));
    c.reset();
    store.select(QStringLiteral("opencode:b"));
    auto other = composer("opencode:b");
    store.setChatInputText(QStringLiteral("for b"));
    a = said(a, "rebase");
    store.setLiveSessions({a, b});
    EXPECT_EQ(store.chatInputText(), QStringLiteral("for b"));
    other.reset();
    store.select(QStringLiteral("opencode:a"));
    c = composer("opencode:a");
    EXPECT_EQ(store.chatInputText(), QString());
    EXPECT_EQ(c->deliveryNotice(), QString());
}

// Whether a session can take a prompt is asked again after every list the monitor publishes, even
// an unchanged one, and the answer arrives later: the question never runs on this thread's time.
TEST_F(ComposerFixture, CanSendIsAskedAgainOnEachRefresh) {
    int asked = 0;
    bool can = true;
    std::vector<AppStore::CanSendDone> pending;
    store.checkCanSendPrompts = [&](std::vector<Session> sessions, AppStore::CanSendDone done) {
        ++asked;
        pending.push_back([sessions, done, &can](SendChecks) {
            SendChecks answers;
            for (const Session &s : sessions) answers[s.id] = can;
            done(answers);
        });
    };
    auto answer = [&] {
        ASSERT_FALSE(pending.empty());
        auto next = std::move(pending.front());
        pending.erase(pending.begin());
        next({});
        QCoreApplication::processEvents();
    };
    const std::vector<Session> list{liveSession("claude:a")};
    store.setLiveSessions(list);
    auto c = composer("claude:a");
    EXPECT_FALSE(c->canSend()) << "unknown until answered";
    answer();
    EXPECT_TRUE(c->canSend());
    EXPECT_EQ(asked, 1);

    can = false; // suspended in its terminal: the list does not change
    store.setLiveSessions(list);
    store.setLiveSessions(list); // asked while a question is out: one more later, not two
    EXPECT_EQ(asked, 2);
    answer();
    EXPECT_FALSE(c->canSend());
    EXPECT_EQ(c->placeholder(), QStringLiteral("Sending unavailable for this session"));
    EXPECT_EQ(asked, 3);
    answer();
    EXPECT_TRUE(pending.empty());
}

TEST_F(ComposerFixture, DraftsStayWithTheirSession) {
    store.setLiveSessions(sessionSamples());
    auto a = composer("mock:0");
    store.setChatInputText(QStringLiteral("draft for zero"));
    a.reset();
    auto b = composer("mock:1");
    EXPECT_EQ(store.chatInputText(), QString()); // not offered to another session
    store.setChatInputText(QStringLiteral("for one"));
    b.reset();
    a = composer("mock:0");
    EXPECT_EQ(store.chatInputText(), QStringLiteral("draft for zero"));
    a.reset();
    b = composer("mock:1");
    EXPECT_EQ(store.chatInputText(), QStringLiteral("for one"));
}

TEST(RecordingWaveform, BarHeightsPeriodsAndDelays) {
    // (i mod 3) * 2 + |sin(0.7 i)| * 15 + 6: about 6.0, 17.7, 24.8, 19.0 (18.95) and 13.0 points.
    const double heights[] = {6.0, 17.66, 24.78, 18.95, 13.02};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(RecordingWaveformMath::barHeight(i), heights[i], 0.01) << i;
    for (int i = 0; i < 24; ++i) {
        EXPECT_GE(RecordingWaveformMath::barHeight(i), 6.0);
        EXPECT_LE(RecordingWaveformMath::barHeight(i), 25.0);
    }
    EXPECT_EQ(RecordingWaveformMath::barDurationMs(0), 700);
    EXPECT_EQ(RecordingWaveformMath::barDurationMs(3), 1150);
    EXPECT_EQ(RecordingWaveformMath::barDurationMs(4), 700);
    EXPECT_EQ(RecordingWaveformMath::barDelayMs(5), 250);
}

} // namespace
