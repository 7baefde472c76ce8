// Real recognition: a human recording from Debian's pocketsphinx test data, fed through the engine as
// a 44.1 kHz stereo microphone would deliver it, recognized by pocketsphinx with the US English model.
#include "voice/dictation_engine.h"
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"
#include "voice_test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

namespace wenlow {
namespace {

const QString kRecording = QStringLiteral("/usr/share/pocketsphinx/test/data/goforward.raw");  // 16 kHz mono

using test::spinUntil;

// 16 kHz mono to `rate` stereo 16-bit, by linear interpolation.
std::vector<int16_t> toStereo(const std::vector<int16_t> &mono, int rate) {
    std::vector<int16_t> out;
    const size_t frames = mono.size() * size_t(rate) / 16000;
    for (size_t i = 0; i < frames; ++i) {
        const double pos = double(i) * 16000 / rate;
        const size_t a = size_t(pos);
        const double t = pos - double(a);
        const double v = mono[a] * (1 - t) + mono[std::min(a + 1, mono.size() - 1)] * t;
        out.push_back(int16_t(std::lround(v)));
        out.push_back(int16_t(std::lround(v)));
    }
    return out;
}

TEST(Recognition, GoForwardTenMetersAt44kStereo) {
    const auto backend = makePocketSphinxBackend();
    if (backend->installedLocales().isEmpty() || !QFileInfo::exists(kRecording))
        GTEST_SKIP() << "pocketsphinx-en-us or pocketsphinx-testdata is not installed";
    const std::vector<int16_t> mono = test::readRaw16(kRecording);
    ASSERT_GT(mono.size(), 16000u);

    for (int rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        auto audio = std::make_shared<fakes::AudioInputState>();
        DictationEngine::Parts parts;
        parts.backend = backend;
        parts.audio = std::make_unique<fakes::FakeAudioInput>(audio);
        DictationEngine engine(std::move(parts));
        QStringList seen;
        engine.setObserver([&](const QString &t) { seen << t; }, nullptr);

        std::optional<DictationOutcome> prepared;
        engine.prepareModel(QStringLiteral("pt_BR"), {}, [&](DictationOutcome o) { prepared = o; });
        ASSERT_TRUE(prepared && prepared->ok());
        EXPECT_EQ(*prepared->value, QStringLiteral("en_US")) << "other languages fall back to US English";

        std::optional<QString> started;
        engine.start(*prepared->value, [&](const QString &e) { started = e; });
        ASSERT_TRUE(spinUntil([&] { return started.has_value(); }));
        ASSERT_EQ(*started, QString());

        // Half a second of quiet after the words, so the utterance ends as it would live.
        std::vector<int16_t> stereo = toStereo(mono, rate);
        stereo.resize(stereo.size() + size_t(rate), 0);
        const size_t chunk = 1024 * 2;
        for (size_t at = 0; at < stereo.size(); at += chunk) {
            const size_t n = std::min(chunk, stereo.size() - at);
            audio->push(test::int16Chunk({stereo.begin() + long(at), stereo.begin() + long(at + n)}, 2, rate));
        }
        std::optional<DictationOutcome> out;
        engine.stop([&](DictationOutcome o) { out = o; });
        ASSERT_TRUE(spinUntil([&] { return out.has_value(); }));
        ASSERT_TRUE(out->ok()) << out->error.toStdString();
        const QString text = *out->value;
        for (const char *word : {"go", "forward", "ten", "meters"})
            EXPECT_TRUE(text.split(' ').contains(QString::fromUtf8(word))) << word << " in \"" << text.toStdString() << '"';
        EXPECT_FALSE(seen.isEmpty()) << "texts arrive while speaking";
        EXPECT_FALSE(audio->active);
    }
}

// Words of a transcript, lower case, without the test data's markers.
QStringList words(const QString &text) {
    QStringList out;
    for (const QString &w : text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (!w.startsWith(QLatin1Char('<')) && !w.startsWith(QLatin1Char('(')))
            out << w;
    return out;
}

int editDistance(const QStringList &ref, const QStringList &hyp) {
    std::vector<int> row(size_t(hyp.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= ref.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= hyp.size(); ++j) {
            const int up = row[size_t(j)];
            row[size_t(j)] = std::min({up + 1, row[size_t(j) - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row.back();
}

// Six recordings (a short command and five read sentences), dictated one after another with one
// engine as a user would, each through a 48 kHz stereo microphone. A fresh decoder per recording
// scored 40 % here, the kept one 27 %, the same as decoding each recording whole.
TEST(Recognition, SeveralSentencesStayWithinAWordErrorRate) {
    const auto backend = makePocketSphinxBackend();
    const QString librivox = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");
    QFile list(librivox + "transcription");
    if (backend->installedLocales().isEmpty() || !QFileInfo::exists(kRecording) || !list.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "pocketsphinx-en-us or pocketsphinx-testdata is not installed";
    std::vector<std::pair<QString, QStringList>> recordings{{kRecording, words("go forward ten meters")}};
    for (const QString &line : QString::fromUtf8(list.readAll()).split('\n', Qt::SkipEmptyParts))
        recordings.emplace_back(librivox + line.section('(', -1).section(')', 0, 0) + ".wav",
                                words(line.section('(', 0, -2)));
    ASSERT_EQ(recordings.size(), 6u);

    auto audio = std::make_shared<fakes::AudioInputState>();
    DictationEngine::Parts parts;
    parts.backend = backend;
    parts.audio = std::make_unique<fakes::FakeAudioInput>(audio);
    DictationEngine engine(std::move(parts));
    int refWords = 0, errors = 0;
    for (const auto &[path, reference] : recordings) {
        SCOPED_TRACE(path.toStdString());
        std::vector<int16_t> mono = test::readRaw16(path);
        if (path.endsWith(".wav"))
            mono.erase(mono.begin(), mono.begin() + 22);  // the 44-byte header
        mono.resize(mono.size() + 8000, 0);
        std::optional<QString> started;
        engine.start("en_US", [&](const QString &e) { started = e; });
        ASSERT_TRUE(spinUntil([&] { return started.has_value(); }));
        ASSERT_EQ(*started, QString());
        const std::vector<int16_t> stereo = toStereo(mono, 48000);
        for (size_t at = 0; at < stereo.size(); at += 2048)
            audio->push(test::int16Chunk({stereo.begin() + long(at), stereo.begin() + long(std::min(at + 2048, stereo.size()))}, 2, 48000));
        std::optional<DictationOutcome> out;
        engine.stop([&](DictationOutcome o) { out = o; });
        ASSERT_TRUE(spinUntil([&] { return out.has_value(); }));
        ASSERT_TRUE(out->ok()) << out->error.toStdString();
        refWords += int(reference.size());
        errors += editDistance(reference, words(*out->value));
    }
    EXPECT_EQ(refWords, 75);
    EXPECT_LE(double(errors) / refWords, 0.32) << errors << " errors in " << refWords << " words";
}

// Quick taps on the microphone: a fraction of a second of speech, then stop, again and again with the
// model kept from one recording to the next, as the recorder behind the microphone buttons does.
// Such short utterances (after the silence is dropped, often only a few frames) once made
// pocketsphinx abort the whole process while ending them.
TEST(Recognition, QuickDictationsInALoopNeverAbort) {
    const auto backend = makePocketSphinxBackend();
    const QString librivox = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");
    const QString sentence = librivox + QStringLiteral("sense_and_sensibility_01_austen_64kb-0870.wav");
    if (backend->installedLocales().isEmpty() || !QFileInfo::exists(sentence))
        GTEST_SKIP() << "pocketsphinx-en-us or pocketsphinx-testdata is not installed";
    std::vector<int16_t> mono = test::readRaw16(sentence);
    mono.erase(mono.begin(), mono.begin() + 22); // the 44-byte header
    const std::vector<int16_t> stereo = toStereo(mono, 48000);
    const size_t frames = stereo.size() / 2;

    auto audio = std::make_shared<fakes::AudioInputState>();
    DictationEngine::Parts engine;
    engine.backend = backend;
    engine.audio = std::make_unique<fakes::FakeAudioInput>(audio);
    SpeechRecorder::Parts parts;
    parts.engine = std::make_unique<DictationEngine>(std::move(engine));
    parts.ticker = std::make_unique<fakes::FakeTicker>(std::make_shared<fakes::TickerState>());
    parts.localePreference = [] { return QStringLiteral("en_US"); };
    parts.currentLocale = [] { return QStringLiteral("en_US"); };
    SpeechRecorder recorder(false, std::move(parts));

    size_t at = 0;
    for (int heldMs : {150, 300}) {
        for (int cycle = 0; cycle < 200; ++cycle) {
            SCOPED_TRACE(testing::Message() << heldMs << " ms, cycle " << cycle);
            recorder.start();
            ASSERT_TRUE(spinUntil([&] { return recorder.stateKind() == SpeechRecorder::Kind::Recording; }))
                << recorder.errorMessage().toStdString();
            // 50 ms blocks, as the sound server delivers them, from a new place in the sentence
            // each time (so some taps hold a word's start, some a pause).
            for (int block = 0; block < heldMs / 50; ++block) {
                const size_t n = 2400;
                if (at + n > frames) at = (at + 977) % 4800;
                audio->push(
                    test::int16Chunk({stereo.begin() + long(at * 2), stereo.begin() + long((at + n) * 2)}, 2, 48000));
                at += n;
            }
            at += 1733;
            std::optional<std::optional<QString>> text;
            recorder.stopAndTranscribe([&](std::optional<QString> t) { text = t; });
            ASSERT_TRUE(spinUntil([&] { return text.has_value(); }));
            ASSERT_EQ(recorder.stateKind(), SpeechRecorder::Kind::Idle) << recorder.errorMessage().toStdString();
        }
    }
}

} // namespace
} // namespace wenlow
