#include "voice/speech_backend.h"

#include "platform/log.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <mutex>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace wenlow {

QString normalizeLocaleId(const QString &id) {
    QString s = id.trimmed();
    const qsizetype cut = s.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0)
        s.truncate(cut);
    s.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QStringList parts = s.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {};
    QString out = parts[0].toLower();
    // A region is the last two-letter or three-digit part ("zh_Hans_CN" keeps "CN").
    for (qsizetype i = parts.size() - 1; i >= 1; --i) {
        const QString &p = parts[i];
        if ((p.size() == 2 && p[0].isLetter()) || (p.size() == 3 && p[0].isDigit())) {
            out += QLatin1Char('_') + p.toUpper();
            break;
        }
    }
    return out;
}

std::optional<QString> SpeechBackend::supportedLocale(const QString &wanted) const {
    return matchLocale(supportedLocales(), wanted);
}

std::optional<QString> dictationLocaleFor(const QStringList &installed, const QString &wanted) {
    if (auto match = matchLocale(installed, wanted))
        return match;
    return matchLocale(installed, QStringLiteral("en_US"));
}

std::optional<QString> matchLocale(const QStringList &supported, const QString &wanted) {
    const QString want = normalizeLocaleId(wanted);
    if (want.isEmpty())
        return std::nullopt;
    for (const QString &s : supported)
        if (normalizeLocaleId(s) == want)
            return s;
    // A bare language ("en") matches the first locale of that language.
    if (!want.contains(QLatin1Char('_')))
        for (const QString &s : supported)
            if (normalizeLocaleId(s).section(QLatin1Char('_'), 0, 0) == want)
                return s;
    return std::nullopt;
}

namespace {

const char *kSystemModelRoot = "/usr/share/pocketsphinx/model";

struct ModelFiles {
    QString hmm, lm, dict;
};

// A language folder ("en-us") holds the acoustic model folder (with "mdef"), a ".lm.bin" language
// model (not the phone one) and a ".dict" dictionary.
std::optional<ModelFiles> findModel(const QDir &folder) {
    ModelFiles m;
    for (const QFileInfo &fi : folder.entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString name = fi.fileName();
        if (fi.isDir() && QFileInfo::exists(fi.filePath() + QStringLiteral("/mdef")))
            m.hmm = fi.filePath();
        else if (fi.isFile() && name.endsWith(QStringLiteral(".lm.bin")) && !name.contains(QStringLiteral("phone")))
            m.lm = fi.filePath();
        else if (fi.isFile() && name.endsWith(QStringLiteral(".dict")))
            m.dict = fi.filePath();
    }
    if (m.hmm.isEmpty() || m.lm.isEmpty() || m.dict.isEmpty())
        return std::nullopt;
    return m;
}

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    PocketSphinxRecognizer(ps_decoder_t *ps, cmd_ln_t *config) : m_ps(ps), m_config(config) {}
    ~PocketSphinxRecognizer() override {
        if (m_inUtterance)
            ps_end_utt(m_ps);
        ps_free(m_ps);
        cmd_ln_free_r(m_config);
    }

    QString feed(std::span<const int16_t> samples, std::vector<RecognitionResult> &out) override {
        // One utterance per recording: splitting at pauses would cut the language model's context
        // and lose words at the cuts. The decoder (and its running cepstral mean, which adapts to
        // the microphone and the voice) is kept from one recording to the next.
        if (!m_inUtterance) {
            if (ps_start_utt(m_ps) < 0)
                return failed();
            m_inUtterance = true;
            m_sinceHypothesis = 0;
            m_lastProvisional.clear();
        }
        // Slices of a tenth of a second, so the provisional text follows the speech closely.
        constexpr size_t kSlice = 1600;
        for (size_t at = 0; at < samples.size(); at += kSlice) {
            const size_t n = std::min(kSlice, samples.size() - at);
            if (ps_process_raw(m_ps, samples.data() + at, n, FALSE, FALSE) < 0)
                return failed();
            m_sinceHypothesis += n;
            if (m_sinceHypothesis >= kHypothesisEvery) {
                m_sinceHypothesis = 0;
                int32 score = 0;
                const char *hyp = ps_get_hyp(m_ps, &score);
                const QString text = QString::fromUtf8(hyp ? hyp : "").trimmed();
                if (text != m_lastProvisional) {
                    m_lastProvisional = text;
                    out.push_back({text, false});
                }
            }
        }
        return {};
    }

    QString finish(std::vector<RecognitionResult> &out) override {
        if (!m_inUtterance)
            return {};
        m_inUtterance = false;
        if (ps_end_utt(m_ps) < 0)
            return failed();
        out.push_back({hypothesis(), true});
        return {};
    }

    QString recognizeWhole(std::span<const int16_t> samples, QString *text) override {
        if (m_inUtterance || ps_start_utt(m_ps) < 0)
            return failed();
        const bool fed = ps_process_raw(m_ps, samples.data(), samples.size(), FALSE, TRUE) >= 0;
        if (ps_end_utt(m_ps) < 0 || !fed)
            return failed();
        *text = hypothesis();
        return {};
    }

    // Frames the main search runs behind the phone-loop lookahead.
    static constexpr int kLookaheadFrames = 10;

private:
    // The text of the utterance just ended. An utterance no longer than the lookahead (a quick tap,
    // or one whose speech the silence filter mostly dropped) is never searched frame by frame, and
    // building its lattice trips an assertion that aborts the process: it holds no word anyway.
    QString hypothesis() {
        if (ps_get_n_frames(m_ps) <= kLookaheadFrames) return {};
        int32 score = 0;
        const char *hyp = ps_get_hyp(m_ps, &score);
        return QString::fromUtf8(hyp ? hyp : "").trimmed();
    }

    static constexpr size_t kHypothesisEvery = 8000;  // half a second of audio
    static QString failed() { return QStringLiteral("Speech recognition failed."); }

    ps_decoder_t *m_ps;
    cmd_ln_t *m_config;
    bool m_inUtterance = false;
    size_t m_sinceHypothesis = 0;
    QString m_lastProvisional;
};

class PocketSphinxBackend final : public SpeechBackend {
public:
    explicit PocketSphinxBackend(QString root) : m_root(root.isEmpty() ? QString::fromUtf8(kSystemModelRoot) : root) {}

    QStringList supportedLocales() const override { return installedLocales(); }

    QStringList installedLocales() const override {
        QStringList out;
        for (const QFileInfo &fi : QDir(m_root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            if (findModel(QDir(fi.filePath())))
                out << normalizeLocaleId(fi.fileName());
        return out;
    }

    std::shared_ptr<ModelInstallation> installationRequest(const QString &, QString *) override {
        return nullptr;  // models come as packages: nothing to download
    }

    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString &locale, QString *error) override {
        const QString want = normalizeLocaleId(locale);
        std::optional<ModelFiles> files;
        for (const QFileInfo &fi : QDir(m_root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            if (normalizeLocaleId(fi.fileName()) == want && (files = findModel(QDir(fi.filePath()))))
                break;
        if (!files) {
            *error = QStringLiteral("Dictation is not available for your language.");
            return nullptr;
        }
        silenceLibraryLog();
        const QByteArray hmm = files->hmm.toUtf8(), lm = files->lm.toUtf8(), dict = files->dict.toUtf8();
        const QByteArray lookahead = QByteArray::number(PocketSphinxRecognizer::kLookaheadFrames);
        // Narrower beams than the library's defaults: dictation must keep up with live audio on one
        // core, and these cost little accuracy on short utterances.
        cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(),
                                       "-dict", dict.constData(), "-maxhmmpf", "3000", "-maxwpf", "10", "-pl_window",
                                       lookahead.constData(), nullptr);
        if (!config) {
            *error = QStringLiteral("The speech model could not be loaded.");
            return nullptr;
        }
        ps_decoder_t *ps = ps_init(config);
        if (!ps) {
            logLine(QStringLiteral("Dictation: the speech model in ") + files->hmm + QStringLiteral(" could not be loaded"));
            cmd_ln_free_r(config);
            *error = QStringLiteral("The speech model could not be loaded.");
            return nullptr;
        }
        return std::make_unique<PocketSphinxRecognizer>(ps, config);
    }

private:
    static void silenceLibraryLog() {
        static std::once_flag once;
        std::call_once(once, [] { err_set_logfp(nullptr); });
    }
    QString m_root;
};

QMutex g_defaultMutex;
std::shared_ptr<SpeechBackend> g_default;

} // namespace

std::shared_ptr<SpeechBackend> makePocketSphinxBackend(const QString &modelRoot) {
    return std::make_shared<PocketSphinxBackend>(modelRoot);
}

std::shared_ptr<SpeechBackend> defaultSpeechBackend() {
    QMutexLocker lock(&g_defaultMutex);
    if (!g_default)
        g_default = makePocketSphinxBackend();
    return g_default;
}

void setDefaultSpeechBackend(std::shared_ptr<SpeechBackend> backend) {
    QMutexLocker lock(&g_defaultMutex);
    g_default = std::move(backend);
}

} // namespace wenlow
