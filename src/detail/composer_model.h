#pragma once
// The Chat tab's composer: which row it shows for the speech recorder's state (input, recording
// strip, status, notice), its texts, whether the session can take a prompt, and the send and
// dictation actions. It owns the tab's recorder: made with the tab, cancelled and released with it.
// It also keeps each session's unsent draft, so a draft typed for one session is not offered in
// another session's composer. Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace wenlow {

class AppStore;
class SpeechRecorder;

// Adds a finished dictation to `sessionId`'s draft (the composer's text when that session's composer
// shows it, else the draft kept aside for it), after one space.
void appendToDraft(AppStore *store, const QString &sessionId, const QString &text);

// Takes the prompts that the store says arrived after all (AppStore::takeArrived) out of the
// composer's field or the draft kept for their session, where they still stand as they were put back.
void dropArrivedPrompts(AppStore *store);

// Demo mode: WENLOW_MOCK is exactly "1".
bool isMockEnvironment();
// A new recorder for a Chat or assistant tab (a demo recorder in demo mode). Tests may replace the
// maker; an empty function puts the default back.
std::unique_ptr<SpeechRecorder> makeSpeechRecorder();
void setSpeechRecorderMaker(std::function<std::unique_ptr<SpeechRecorder>()> maker);

class ComposerModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *store READ storeObject WRITE setStoreObject NOTIFY storeChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
    Q_PROPERTY(QObject *recorder READ recorderObject CONSTANT)
    Q_PROPERTY(QString row READ row NOTIFY rowChanged) // "input", "recording", "status", "notice"
    Q_PROPERTY(QString statusText READ statusText NOTIFY rowChanged)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY rowChanged)
    Q_PROPERTY(QString noticeButton READ noticeButton NOTIFY rowChanged)
    Q_PROPERTY(QString timerText READ timerText NOTIFY timerTextChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY canSendChanged)
    // Why the session cannot take a prompt now, shown under the field ("" while it can, or when
    // nobody said why).
    Q_PROPERTY(QString unavailableReason READ unavailableReason NOTIFY canSendChanged)
    // The session ended under the open page: what is in the field can only be copied from here.
    Q_PROPERTY(bool ended READ ended NOTIFY canSendChanged)
    // The session shares its conversation with another process and the user has not picked its
    // terminal yet: the composer offers to send here.
    Q_PROPERTY(bool canPickTerminal READ canPickTerminal NOTIFY canSendChanged)
    // A prompt of this session is on its way to the agent.
    Q_PROPERTY(bool sending READ sending NOTIFY deliveryChanged)
    // Why the session's last prompt did not arrive ("" when it did, or once dismissed); its text is
    // back in the field.
    Q_PROPERTY(QString deliveryNotice READ deliveryNotice NOTIFY deliveryChanged)

public:
    // Makes its own recorder through makeSpeechRecorder().
    explicit ComposerModel(QObject *parent = nullptr);
    // Uses `recorder` (tests); the model takes it over.
    explicit ComposerModel(std::unique_ptr<SpeechRecorder> recorder, QObject *parent = nullptr);
    // Finishes a dictation under way into this session's draft (the recorder lives on until then);
    // otherwise releases the recorder.
    ~ComposerModel() override;

    QObject *storeObject() const;
    void setStoreObject(QObject *store);
    void setStore(AppStore *store);
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString &id);
    SpeechRecorder *recorder() const { return m_recorder.get(); }
    QObject *recorderObject() const;

    QString row() const;
    QString statusText() const;
    QString noticeText() const;
    QString noticeButton() const;
    QString timerText() const;
    bool canSend() const { return m_canSend; }
    QString placeholder() const;
    QString unavailableReason() const;
    bool ended() const { return m_ended; }
    bool canPickTerminal() const { return m_canPick; }
    bool sending() const;
    QString deliveryNotice() const;

    // Hands the composer's text to the store (blank text sends nothing and stays).
    Q_INVOKABLE void send();
    Q_INVOKABLE void startRecording();
    // Stops and adds the transcript to what was typed; none changes nothing.
    Q_INVOKABLE void stopRecording();
    // The same, then sends the transcript at once.
    Q_INVOKABLE void sendRecording();
    Q_INVOKABLE void cancelRecording();
    // The notice row's button: "Open Settings" for a refused microphone, else "OK".
    Q_INVOKABLE void noticeAction();
    // The delivery notice's "OK".
    Q_INVOKABLE void dismissDeliveryNotice();
    // Puts what the field holds on the clipboard (a session that ended keeps no field of its own).
    Q_INVOKABLE void copyDraft();
    // Sends this session's prompts to its own terminal although another process shares its conversation.
    Q_INVOKABLE void pickTerminal();

Q_SIGNALS:
    void storeChanged();
    void sessionIdChanged();
    void rowChanged();
    void timerTextChanged();
    void canSendChanged();
    void deliveryChanged();

private:
    void takeUndelivered();
    void attach();
    void updateCanSend();
    void takeDraft();
    void stop(bool thenSend);

    QPointer<AppStore> m_store;
    QString m_sessionId;
    std::unique_ptr<SpeechRecorder> m_recorder;
    bool m_canSend = false;
    bool m_ended = false;
    bool m_canPick = false;
    std::string m_unavailableWhy; // the sender's words
};

// The recording waveform's bars: full height of bar i in points, and its pulse's period and delay.
class RecordingWaveformMath : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE static double barHeight(int i);
    Q_INVOKABLE static int barDurationMs(int i);
    Q_INVOKABLE static int barDelayMs(int i);
};

} // namespace wenlow
