#include "detail/composer_model.h"

#include "voice/speech_recorder.h"
#include "store/app_store.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QVariantMap>

#include <cmath>

namespace wenlow {
namespace {
QString trw(const char *english) { return QCoreApplication::translate("Wenlow", english); }

std::function<std::unique_ptr<SpeechRecorder>()> &recorderMaker() {
    static std::function<std::unique_ptr<SpeechRecorder>()> maker;
    return maker;
}

// Unsent drafts live beside the store's one composer text: the text belongs to the session whose
// composer last showed it, and each other session keeps its own draft here.
const char *kDraftOwner = "wenlowDraftOwner";
const char *kDrafts = "wenlowDrafts";

// The sender's reasons are in lower case without a full stop ("the agent is not in the foreground
// ..."): shown as a sentence.
QString sentence(const std::string &reason) {
    if (reason.empty()) return {};
    QString text = trw(reason.c_str());
    text[0] = text[0].toUpper();
    if (!text.endsWith(QLatin1Char('.'))) text += QLatin1Char('.');
    return text;
}

// A dictation joins what is already there with one space.
QString joined(const QString &typed, const QString &dictated) {
    if (typed.trimmed().isEmpty()) return dictated;
    if (typed.back().isSpace()) return typed + dictated;
    return typed + QLatin1Char(' ') + dictated;
}
} // namespace

void appendToDraft(AppStore *store, const QString &sessionId, const QString &text) {
    if (!store || text.isEmpty()) return;
    const QString owner = store->property(kDraftOwner).toString();
    if (sessionId.isEmpty() || owner == sessionId) {
        store->setChatInputText(joined(store->chatInputText(), text));
        return;
    }
    // Another session's composer shows the store's text now: this session's draft is kept aside.
    QVariantMap drafts = store->property(kDrafts).toMap();
    drafts.insert(sessionId, joined(drafts.value(sessionId).toString(), text));
    store->setProperty(kDrafts, drafts);
}

namespace {
// Takes `text`, as a whole entry of what a field holds (prompts put back are joined by line feeds,
// before what was typed since), out of `field`; false when it is not there as it was (edited).
bool removeEntry(QString &field, const QString &text) {
    if (field == text) {
        field.clear();
        return true;
    }
    if (field.startsWith(text + QLatin1Char('\n'))) {
        field.remove(0, text.size() + 1);
        return true;
    }
    const QString inner = QLatin1Char('\n') + text;
    for (qsizetype at = field.indexOf(inner); at >= 0; at = field.indexOf(inner, at + 1)) {
        const qsizetype end = at + inner.size();
        if (end == field.size() || field.at(end) == QLatin1Char('\n')) {
            field.remove(at, inner.size());
            return true;
        }
    }
    return false;
}
} // namespace

void dropArrivedPrompts(AppStore *store) {
    if (!store) return;
    const QString owner = store->property(kDraftOwner).toString();
    QVariantMap drafts = store->property(kDrafts).toMap();
    bool draftsChanged = false;
    for (const auto &[id, text] : store->takeArrived()) {
        const QString sessionId = QString::fromStdString(id);
        const QString words = QString::fromStdString(text);
        if (sessionId == owner) {
            QString field = store->chatInputText();
            if (removeEntry(field, words)) store->setChatInputText(field);
        } else if (drafts.contains(sessionId)) {
            QString draft = drafts.value(sessionId).toString();
            if (removeEntry(draft, words)) {
                if (draft.isEmpty()) drafts.remove(sessionId);
                else drafts.insert(sessionId, draft);
                draftsChanged = true;
            }
        }
    }
    if (draftsChanged) store->setProperty(kDrafts, drafts);
}

bool isMockEnvironment() { return qgetenv("WENLOW_MOCK") == "1"; }

std::unique_ptr<SpeechRecorder> makeSpeechRecorder() {
    if (recorderMaker()) return recorderMaker()();
    return std::make_unique<SpeechRecorder>(isMockEnvironment());
}

void setSpeechRecorderMaker(std::function<std::unique_ptr<SpeechRecorder>()> maker) {
    recorderMaker() = std::move(maker);
}

ComposerModel::ComposerModel(QObject *parent) : ComposerModel(makeSpeechRecorder(), parent) {}

ComposerModel::ComposerModel(std::unique_ptr<SpeechRecorder> recorder, QObject *parent)
    : QObject(parent), m_recorder(std::move(recorder)) {
    connect(m_recorder.get(), &SpeechRecorder::stateChanged, this, &ComposerModel::rowChanged);
    connect(m_recorder.get(), &SpeechRecorder::elapsedChanged, this, &ComposerModel::timerTextChanged);
}

ComposerModel::~ComposerModel() {
    m_recorder->onAutoStop = nullptr;
    if (!m_recorder->isBusy() || !m_store) {
        m_recorder->cancel();
        return;
    }
    // The page went (collapse, Escape, another tab, focus lost) with a dictation under way: it is
    // finished rather than dropped, and its text goes to this session's draft. The recorder lives
    // on (owned by the store, so it never outlives it) until then.
    disconnect(m_recorder.get(), nullptr, this, nullptr);
    SpeechRecorder *recorder = m_recorder.release();
    recorder->setParent(m_store);
    recorder->finish([recorder, store = m_store, session = m_sessionId](std::optional<QString> text) {
        if (text) appendToDraft(store, session, *text);
        recorder->deleteLater();
    });
}

QObject *ComposerModel::storeObject() const { return m_store.data(); }
void ComposerModel::setStoreObject(QObject *store) { setStore(qobject_cast<AppStore *>(store)); }
QObject *ComposerModel::recorderObject() const { return m_recorder.get(); }

void ComposerModel::setStore(AppStore *store) {
    if (m_store == store) return;
    if (m_store) disconnect(m_store, nullptr, this, nullptr);
    m_store = store;
    if (m_store) {
        connect(m_store, &AppStore::sessionsChanged, this, &ComposerModel::updateCanSend);
        connect(m_store, &AppStore::canSendChanged, this, &ComposerModel::updateCanSend);
        connect(m_store, &AppStore::selectedSessionChanged, this, &ComposerModel::updateCanSend);
        connect(m_store, &AppStore::deliveryChanged, this, &ComposerModel::deliveryChanged);
        connect(m_store, &AppStore::deliveryChanged, this, &ComposerModel::canSendChanged); // the placeholder
        connect(m_store, &AppStore::promptUndelivered, this, [this](const QString &id) {
            if (id == m_sessionId) takeUndelivered();
        });
        connect(m_store, &AppStore::undeliveredPromptArrived, this, [this] { dropArrivedPrompts(m_store); });
    }
    Q_EMIT storeChanged();
    attach();
}

void ComposerModel::setSessionId(const QString &id) {
    if (m_sessionId == id) return;
    m_sessionId = id;
    Q_EMIT sessionIdChanged();
    attach();
}

void ComposerModel::attach() {
    // A recording that stops itself at the time limit leaves its text in the draft, unsent.
    m_recorder->onAutoStop = [store = QPointer<AppStore>(m_store), session = m_sessionId](const QString &text) {
        appendToDraft(store, session, text);
    };
    takeDraft();
    takeUndelivered();
    dropArrivedPrompts(m_store);
    updateCanSend();
    Q_EMIT deliveryChanged();
}

// A prompt that did not arrive comes back to the field of its session's composer, before anything
// typed since.
void ComposerModel::takeUndelivered() {
    if (!m_store || m_sessionId.isEmpty() || m_store->property(kDraftOwner).toString() != m_sessionId) return;
    const auto text = m_store->takeUndelivered(m_sessionId.toStdString());
    if (!text) return;
    const QString current = m_store->chatInputText();
    const QString back = QString::fromStdString(*text);
    m_store->setChatInputText(current.trimmed().isEmpty() ? back : back + QLatin1Char('\n') + current);
}

bool ComposerModel::sending() const { return m_store && m_store->isSending(m_sessionId.toStdString()); }

QString ComposerModel::deliveryNotice() const {
    if (!m_store) return {};
    const auto notice = m_store->deliveryNotice(m_sessionId.toStdString());
    return notice ? sentence(*notice) : QString();
}

void ComposerModel::dismissDeliveryNotice() {
    if (m_store) m_store->dismissDeliveryNotice(m_sessionId.toStdString());
}

void ComposerModel::takeDraft() {
    if (!m_store || m_sessionId.isEmpty()) return;
    const QString owner = m_store->property(kDraftOwner).toString();
    if (owner == m_sessionId) return;
    QVariantMap drafts = m_store->property(kDrafts).toMap();
    const QString current = m_store->chatInputText();
    if (!owner.isEmpty() && !current.isEmpty()) drafts.insert(owner, current);
    else drafts.remove(owner);
    const QString mine = drafts.take(m_sessionId).toString();
    m_store->setProperty(kDrafts, drafts);
    m_store->setProperty(kDraftOwner, m_sessionId);
    m_store->setChatInputText(mine);
}

void ComposerModel::updateCanSend() {
    bool can = false, ended = false, pick = false;
    std::string why;
    if (m_store) {
        const std::string id = m_sessionId.toStdString();
        for (const Session &s : m_store->sessions())
            if (s.id == id) {
                can = s.id.rfind("mock:", 0) == 0 || m_store->canSendPromptCached(s);
                pick = !s.sharedWith.empty() && !s.terminalPicked;
                break;
            }
        ended = m_store->hasEnded(id);
        if (!can && !ended) why = m_store->sendUnavailableReason(id);
    }
    if (can == m_canSend && ended == m_ended && why == m_unavailableWhy && pick == m_canPick) return;
    m_canPick = pick;
    m_canSend = can;
    m_ended = ended;
    m_unavailableWhy = why;
    Q_EMIT canSendChanged();
}

QString ComposerModel::unavailableReason() const {
    if (m_canSend) return {};
    if (m_ended) return trw("This session has ended.");
    return sentence(m_unavailableWhy);
}

void ComposerModel::pickTerminal() {
    if (m_store && m_canPick) m_store->pickTerminal(m_sessionId);
}

void ComposerModel::copyDraft() {
    if (!m_store) return;
    if (QClipboard *clipboard = QGuiApplication::clipboard()) clipboard->setText(m_store->chatInputText());
}

QString ComposerModel::row() const {
    switch (m_recorder->stateKind()) {
    case SpeechRecorder::Kind::Idle: return QStringLiteral("input");
    case SpeechRecorder::Kind::Recording: return QStringLiteral("recording");
    case SpeechRecorder::Kind::PreparingModel:
    case SpeechRecorder::Kind::Transcribing: return QStringLiteral("status");
    case SpeechRecorder::Kind::Denied:
    case SpeechRecorder::Kind::Error: return QStringLiteral("notice");
    }
    return QStringLiteral("input");
}

QString ComposerModel::statusText() const {
    const auto &state = m_recorder->state();
    if (state.kind == SpeechRecorder::Kind::PreparingModel) {
        if (state.progress && *state.progress > 0)
            // The share is cut, not rounded: 0.999 reads 99 %.
            return trw("Preparing voice model\u2026 %1%").arg(int(*state.progress * 100));
        return trw("Preparing voice model\u2026");
    }
    return trw("Transcribing\u2026");
}

QString ComposerModel::noticeText() const {
    const auto &state = m_recorder->state();
    if (state.kind == SpeechRecorder::Kind::Denied) return trw("Microphone access denied.");
    if (state.kind == SpeechRecorder::Kind::Error) return state.message;
    return {};
}

QString ComposerModel::noticeButton() const {
    if (m_recorder->stateKind() == SpeechRecorder::Kind::Denied) return trw("Open Settings");
    if (m_recorder->stateKind() == SpeechRecorder::Kind::Error) return trw("OK");
    return {};
}

QString ComposerModel::timerText() const { return m_recorder->elapsedText(); }

QString ComposerModel::placeholder() const {
    if (sending()) return trw("Sending\u2026");
    return m_canSend ? trw("Send a message\u2026") : trw("Sending unavailable for this session");
}

void ComposerModel::send() {
    if (m_store) m_store->sendChat();
}

void ComposerModel::startRecording() {
    if (!m_canSend) return;
    m_recorder->start();
}

void ComposerModel::stop(bool thenSend) {
    // The text belongs to the session that was dictated to, even when the page has gone (or shows
    // another session) by the time the transcription ends; it is added to what was typed.
    QPointer<ComposerModel> self(this);
    m_recorder->stopAndTranscribe(
        [self, thenSend, store = QPointer<AppStore>(m_store), session = m_sessionId](std::optional<QString> text) {
            if (!store || !text) return;
            appendToDraft(store, session, *text);
            if (thenSend && self && self->m_store == store && self->m_sessionId == session) store->sendChat();
        });
}

void ComposerModel::stopRecording() { stop(false); }
void ComposerModel::sendRecording() { stop(true); }
void ComposerModel::cancelRecording() { m_recorder->cancel(); }

void ComposerModel::noticeAction() {
    if (m_recorder->stateKind() == SpeechRecorder::Kind::Denied) m_recorder->openMicrophoneSettings();
    m_recorder->dismissError();
}

double RecordingWaveformMath::barHeight(int i) { return double(i % 3) * 2 + std::fabs(std::sin(0.7 * i)) * 15 + 6; }
int RecordingWaveformMath::barDurationMs(int i) { return (i % 4) * 150 + 700; }
int RecordingWaveformMath::barDelayMs(int i) { return 50 * i; }

} // namespace wenlow
