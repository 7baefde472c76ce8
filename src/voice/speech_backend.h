#pragma once
// On-device recognition as an interface of our own: the languages there are models for, a model
// installation step with progress, and a recognizer fed 16 kHz mono 16-bit samples.
// Locales are identifiers such as "en_US".

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace wenlow {

struct RecognitionResult {
    QString text;
    bool isFinal = false;  // an utterance has ended; otherwise the provisional text of the current one
    friend bool operator==(const RecognitionResult &, const RecognitionResult &) = default;
};

// A loaded model's recognizer, kept for many recordings: each recording is one utterance, begun
// by its first feed and ended by finish. Used on one worker thread only.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // Feeds samples of the current recording (beginning it when none is under way); appends the
    // provisional text so far. Returns "" or a failure description.
    virtual QString feed(std::span<const int16_t> samples, std::vector<RecognitionResult> &out) = 0;
    // End of the recording: its utterance ends and the final text (if any) is appended. The
    // recognizer is then ready for the next recording.
    virtual QString finish(std::vector<RecognitionResult> &out) = 0;
    // Decodes a whole recording in one pass, seeing all of it at once (for measuring live decoding
    // against). Returns "" or a failure description.
    virtual QString recognizeWhole(std::span<const int16_t> samples, QString *text) {
        (void)samples;
        (void)text;
        return QStringLiteral("Whole-recording decoding is not supported.");
    }
};

// A model download under way. Used on the main thread.
class ModelInstallation {
public:
    virtual ~ModelInstallation() = default;
    virtual double fractionCompleted() const = 0;
    // Starts the download and installation; `done` is called once on the main thread with "" on
    // success or a failure description, and then let go (the callback keeps this installation alive
    // until the download ends).
    virtual void downloadAndInstall(std::function<void(const QString &error)> done) = 0;
};

class SpeechBackend {
public:
    virtual ~SpeechBackend() = default;
    // Locales that can be dictated (with a model installed now or installable).
    virtual QStringList supportedLocales() const = 0;
    // Locales whose model is on the machine.
    virtual QStringList installedLocales() const = 0;
    // The supported locale equivalent to `wanted` ("en-US", "en_US.UTF-8" and "en" all find "en_US").
    virtual std::optional<QString> supportedLocale(const QString &wanted) const;
    // What must be done to install `locale`'s model: none when nothing is to be done; a failure sets
    // `error`. Main thread.
    virtual std::shared_ptr<ModelInstallation> installationRequest(const QString &locale, QString *error) = 0;
    // A recognizer for an installed locale, or none with `error` set. Called on the worker thread
    // (loading a model takes a while).
    virtual std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString &locale, QString *error) = 0;
};

// "en-US", "en_US.UTF-8", "en_US@euro" -> "en_US"; "" stays "".
QString normalizeLocaleId(const QString &id);

// The entry of `locales` equivalent to `wanted` ("en-US", "en_US.UTF-8" and "en" all find "en_US").
std::optional<QString> matchLocale(const QStringList &locales, const QString &wanted);
// The locale dictation will use when `wanted` is asked for and `installed` are there: its
// equivalent, else US English, else none (no speech package at all).
std::optional<QString> dictationLocaleFor(const QStringList &installed, const QString &wanted);

// Pocketsphinx over the models installed under `modelRoot` (one folder per language, e.g. "en-us"
// holding the acoustic model folder, a ".lm.bin" language model and a ".dict" dictionary).
// Models arrive as distribution packages, so there is never anything to download.
std::shared_ptr<SpeechBackend> makePocketSphinxBackend(const QString &modelRoot = QString());

// The process-wide backend (pocketsphinx over the system models unless replaced).
std::shared_ptr<SpeechBackend> defaultSpeechBackend();
void setDefaultSpeechBackend(std::shared_ptr<SpeechBackend> backend);

} // namespace wenlow
