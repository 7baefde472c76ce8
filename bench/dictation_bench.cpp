// Dictation's cost while recording: 60 s of real speech, delivered as a 48 kHz stereo microphone
// delivers it (1024-frame chunks), converted to 16 kHz mono and recognized by pocketsphinx with the
// US English model, on one thread, as the engine's worker does it. The real-time factor is the CPU
// time spent divided by the 60 s of audio: below 1 the recognizer keeps up; the lower, the more room.
//
// Accuracy: the word error rate over Debian's six test recordings with their transcripts, decoded
// live (as recordings, one after another, through the engine's path) against one batch pass of the
// same decoder (each recording decoded whole). And the time from pressing the microphone to the
// microphone being open and to the recording state, for the first recording and for later ones.
#include "voice/audio_convert.h"
#include "voice/dictation_engine.h"
#include "voice/speech_backend.h"
#include "voice/speech_recorder.h"
#include "voice/voice_fakes.h"

#include <QElapsedTimer>
#include <QThread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using namespace wenlow;

constexpr int kSeconds = 60;
constexpr int kDeviceRate = 48000;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The test data's human recordings (16 kHz mono), one after another until 60 s, as 48 kHz stereo.
const std::vector<AudioChunk> &deviceChunks() {
    static const std::vector<AudioChunk> chunks = [] {
        std::vector<int16_t> mono;
        const QString data = QStringLiteral("/usr/share/pocketsphinx/test/data");
        QStringList files{data + "/goforward.raw"};
        for (const QString &wav : QDir(data + "/librivox").entryList({"*.wav"}, QDir::Files, QDir::Name))
            files << data + "/librivox/" + wav;
        std::vector<std::vector<int16_t>> pieces;
        for (const QString &path : files) {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            QByteArray bytes = f.readAll();
            if (path.endsWith(".wav"))
                bytes.remove(0, 44);
            std::vector<int16_t> s(size_t(bytes.size() / 2));
            std::memcpy(s.data(), bytes.constData(), s.size() * 2);
            s.resize(s.size() + 8000, 0);  // half a second of quiet between recordings
            pieces.push_back(std::move(s));
        }
        while (!pieces.empty() && mono.size() < size_t(kSeconds) * 16000)
            for (const auto &p : pieces)
                mono.insert(mono.end(), p.begin(), p.end());
        mono.resize(size_t(kSeconds) * 16000);
        std::vector<AudioChunk> out;
        const AudioFormatSpec format{kDeviceRate, 2, SampleKind::Int16};
        const size_t frames = mono.size() * 3;
        for (size_t at = 0; at < frames; at += 1024) {
            AudioChunk c{format, {}};
            const size_t n = std::min<size_t>(1024, frames - at);
            c.data.resize(qsizetype(n * 4));
            auto *dst = reinterpret_cast<int16_t *>(c.data.data());
            for (size_t i = 0; i < n; ++i) {
                const size_t src = (at + i) / 3;  // sample-and-hold is enough for a cost measure
                dst[2 * i] = dst[2 * i + 1] = mono[src];
            }
            out.push_back(std::move(c));
        }
        return out;
    }();
    return chunks;
}

void BM_ModelLoad(benchmark::State &state) {
    auto backend = makePocketSphinxBackend();
    if (backend->installedLocales().isEmpty()) {
        state.SkipWithError("pocketsphinx-en-us is not installed");
        return;
    }
    for (auto _ : state) {
        QString error;
        auto recognizer = backend->makeRecognizer(QStringLiteral("en_US"), &error);
        benchmark::DoNotOptimize(recognizer.get());
    }
}
BENCHMARK(BM_ModelLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Recognize60s(benchmark::State &state) {
    auto backend = makePocketSphinxBackend();
    if (backend->installedLocales().isEmpty() || deviceChunks().empty()) {
        state.SkipWithError("pocketsphinx-en-us or pocketsphinx-testdata is not installed");
        return;
    }
    double cpu = 0;
    double finishCpu = 0;  // ending the utterance alone (its second pass runs over the whole recording)
    int words = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QString error;
        auto recognizer = backend->makeRecognizer(QStringLiteral("en_US"), &error);
        SpeechResampler resampler;
        std::vector<RecognitionResult> results;
        state.ResumeTiming();
        const double before = threadCpuSeconds();
        std::vector<int16_t> pcm;
        for (const AudioChunk &c : deviceChunks()) {
            pcm.clear();
            resampler.convert(c, pcm);
            recognizer->feed(pcm, results);
        }
        const double beforeFinish = threadCpuSeconds();
        recognizer->finish(results);
        finishCpu += threadCpuSeconds() - beforeFinish;
        cpu += threadCpuSeconds() - before;
        words = 0;
        for (const auto &r : results)
            if (r.isFinal)
                words += int(r.text.split(' ', Qt::SkipEmptyParts).size());
    }
    const double perRun = cpu / double(state.iterations());
    state.counters["audio_s"] = kSeconds;
    state.counters["cpu_s"] = perRun;
    state.counters["rtf_cpu"] = perRun / kSeconds;
    state.counters["finish_ms"] = finishCpu * 1000 / double(state.iterations());
    state.counters["words"] = words;
}
BENCHMARK(BM_Recognize60s)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// ---- word error rate ----

struct Recording {
    std::vector<int16_t> mono16k;
    QStringList reference;
};

const QString kData = QStringLiteral("/usr/share/pocketsphinx/test/data");

QStringList words(const QString &text) {
    QStringList out;
    for (const QString &w : text.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (!w.startsWith(QLatin1Char('<')) && !w.startsWith(QLatin1Char('(')) && !w.startsWith(QLatin1Char('[')))
            out << w.section(QLatin1Char('('), 0, 0);  // "the(2)" is a pronunciation of "the"
    return out;
}

// Substitutions, insertions and deletions between the two word lists.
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

std::vector<int16_t> readPcm(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = f.readAll();
    if (path.endsWith(".wav"))
        bytes.remove(0, 44);
    std::vector<int16_t> s(size_t(bytes.size() / 2));
    std::memcpy(s.data(), bytes.constData(), s.size() * 2);
    return s;
}

// goforward.raw and the five LibriVox recordings, with what is said in each.
const std::vector<Recording> &recordings() {
    static const std::vector<Recording> all = [] {
        std::vector<Recording> out;
        if (auto pcm = readPcm(kData + "/goforward.raw"); !pcm.empty())
            out.push_back({std::move(pcm), words("go forward ten meters")});
        QFile list(kData + "/librivox/transcription");
        if (!list.open(QIODevice::ReadOnly))
            return out;
        for (const QString &line : QString::fromUtf8(list.readAll()).split('\n', Qt::SkipEmptyParts)) {
            const QString id = line.section('(', -1).section(')', 0, 0);
            if (auto pcm = readPcm(kData + "/librivox/" + id + ".wav"); !pcm.empty())
                out.push_back({std::move(pcm), words(line.section('(', 0, -2))});
        }
        return out;
    }();
    return all;
}

// A recording as a 48 kHz stereo microphone delivers it: 1024-frame chunks, linear interpolation,
// with half a second of quiet after the words (the user lets go of the button a moment later).
std::vector<AudioChunk> asDevice(const std::vector<int16_t> &mono) {
    std::vector<int16_t> padded = mono;
    padded.resize(padded.size() + 8000, 0);
    std::vector<AudioChunk> out;
    const AudioFormatSpec format{kDeviceRate, 2, SampleKind::Int16};
    const size_t frames = padded.size() * 3;
    for (size_t at = 0; at < frames; at += 1024) {
        AudioChunk c{format, {}};
        const size_t n = std::min<size_t>(1024, frames - at);
        c.data.resize(qsizetype(n * 4));
        auto *dst = reinterpret_cast<int16_t *>(c.data.data());
        for (size_t i = 0; i < n; ++i) {
            const double pos = double(at + i) / 3;
            const size_t a = size_t(pos);
            const double t = pos - double(a);
            const double v = padded[a] * (1 - t) + padded[std::min(a + 1, padded.size() - 1)] * t;
            dst[2 * i] = dst[2 * i + 1] = int16_t(std::lround(v));
        }
        out.push_back(std::move(c));
    }
    return out;
}

void BM_WordErrorRate(benchmark::State &state) {
    auto backend = makePocketSphinxBackend();
    if (backend->installedLocales().isEmpty() || recordings().empty()) {
        state.SkipWithError("pocketsphinx-en-us or pocketsphinx-testdata is not installed");
        return;
    }
    int refWords = 0, liveErrors = 0, freshErrors = 0, batchErrors = 0;
    for (auto _ : state) {
        refWords = liveErrors = freshErrors = batchErrors = 0;
        QString error;
        // Live, as the engine records: one recognizer kept across the recordings, each one utterance.
        auto live = backend->makeRecognizer(QStringLiteral("en_US"), &error);
        // The same decoder over the same audio, each recording seen whole in one pass.
        auto batch = backend->makeRecognizer(QStringLiteral("en_US"), &error);
        for (const Recording &r : recordings()) {
            SpeechResampler resampler;
            std::vector<int16_t> pcm, whole;
            std::vector<RecognitionResult> results;
            auto fresh = backend->makeRecognizer(QStringLiteral("en_US"), &error);
            std::vector<RecognitionResult> freshResults;
            for (const AudioChunk &c : asDevice(r.mono16k)) {
                pcm.clear();
                resampler.convert(c, pcm);
                live->feed(pcm, results);
                fresh->feed(pcm, freshResults);
                whole.insert(whole.end(), pcm.begin(), pcm.end());
            }
            live->finish(results);
            fresh->finish(freshResults);
            QString batchText;
            batch->recognizeWhole(whole, &batchText);
            refWords += int(r.reference.size());
            liveErrors += editDistance(r.reference, words(results.back().text));
            freshErrors += editDistance(r.reference, words(freshResults.back().text));
            batchErrors += editDistance(r.reference, words(batchText));
        }
    }
    state.counters["recordings"] = double(recordings().size());
    state.counters["ref_words"] = refWords;
    state.counters["wer_live"] = double(liveErrors) / refWords;
    state.counters["wer_live_fresh_decoder"] = double(freshErrors) / refWords;
    state.counters["wer_batch"] = double(batchErrors) / refWords;
    state.counters["live_over_batch"] = batchErrors ? double(liveErrors) / batchErrors : 0;
}
BENCHMARK(BM_WordErrorRate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- pressing the microphone ----

bool spinUntil(const std::function<bool()> &condition, int ms = 60'000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(200);
    }
    return true;
}

// The recorder over the real engine and pocketsphinx, a fake microphone (the time to open a real
// device is the sound server's), measured from start() to the microphone opening and to the
// recording state; recordings 2.. are the "later" ones.
void BM_PressToRecording(benchmark::State &state) {
    auto backend = makePocketSphinxBackend();
    if (backend->installedLocales().isEmpty()) {
        state.SkipWithError("pocketsphinx-en-us is not installed");
        return;
    }
    constexpr int kRecordings = 6;
    double micFirst = 0, recFirst = 0, micLater = 0, recLater = 0, recReopened = 0;
    for (auto _ : state) {
        auto audio = std::make_shared<fakes::AudioInputState>();
        // A recorder as a view makes one: each time the overlay opens again, a new one.
        auto makeRecorder = [&] {
            DictationEngine::Parts engineParts;
            engineParts.backend = backend;
            engineParts.audio = std::make_unique<fakes::FakeAudioInput>(audio);
            SpeechRecorder::Parts parts;
            parts.engine = std::make_unique<DictationEngine>(std::move(engineParts));
            parts.permission = std::make_shared<fakes::FakeMicrophonePermission>();
            parts.ticker = std::make_unique<fakes::FakeTicker>(std::make_shared<fakes::TickerState>());
            parts.localePreference = [] { return QString(); };
            parts.currentLocale = [] { return QStringLiteral("en_US"); };
            return std::make_unique<SpeechRecorder>(false, std::move(parts));
        };
        auto recorder = makeRecorder();
        micLater = recLater = 0;
        const std::vector<AudioChunk> speech = asDevice(recordings().empty() ? std::vector<int16_t>(16000) : recordings()[0].mono16k);
        // Presses the microphone, says the words, stops; gives the milliseconds to the open
        // microphone and to the recording state.
        auto record = [&]() -> std::pair<double, double> {
            QElapsedTimer timer;
            double micMs = -1;
            timer.start();
            recorder->start();
            if (audio->active)
                micMs = double(timer.nsecsElapsed()) / 1e6;
            spinUntil([&] {
                if (micMs < 0 && audio->active)
                    micMs = double(timer.nsecsElapsed()) / 1e6;
                return recorder->stateKind() == SpeechRecorder::Kind::Recording;
            });
            const double recMs = double(timer.nsecsElapsed()) / 1e6;
            for (const AudioChunk &c : speech)
                audio->push(c);
            bool done = false;
            recorder->stopAndTranscribe([&](std::optional<QString>) { done = true; });
            spinUntil([&] { return done; });
            return {micMs, recMs};
        };
        for (int i = 0; i < kRecordings; ++i) {
            const auto [micMs, recMs] = record();
            (i == 0 ? micFirst : micLater) += micMs;
            (i == 0 ? recFirst : recLater) += recMs;
        }
        recorder = makeRecorder();  // the overlay was collapsed and opened again
        recReopened = record().second;
    }
    state.counters["first_mic_open_ms"] = micFirst;
    state.counters["first_recording_ms"] = recFirst;
    state.counters["later_mic_open_ms"] = micLater / (kRecordings - 1);
    state.counters["later_recording_ms"] = recLater / (kRecordings - 1);
    state.counters["reopened_recording_ms"] = recReopened;
}
BENCHMARK(BM_PressToRecording)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- quitting while a recording is being transcribed ----

// The system's recognizer, saying when its end of utterance (the pass over the whole recording)
// has begun.
struct Watched final : SpeechBackend {
    std::shared_ptr<SpeechBackend> real = makePocketSphinxBackend();
    std::shared_ptr<std::atomic<bool>> finishing = std::make_shared<std::atomic<bool>>(false);
    struct Recognizer final : SpeechRecognizer {
        std::unique_ptr<SpeechRecognizer> real;
        std::shared_ptr<std::atomic<bool>> finishing;
        QString feed(std::span<const int16_t> s, std::vector<RecognitionResult> &out) override {
            return real->feed(s, out);
        }
        QString finish(std::vector<RecognitionResult> &out) override {
            *finishing = true;
            return real->finish(out);
        }
    };
    QStringList supportedLocales() const override { return real->supportedLocales(); }
    QStringList installedLocales() const override { return real->installedLocales(); }
    std::shared_ptr<ModelInstallation> installationRequest(const QString &l, QString *e) override {
        return real->installationRequest(l, e);
    }
    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString &locale, QString *error) override {
        auto r = std::make_unique<Recognizer>();
        r->real = real->makeRecognizer(locale, error);
        r->finishing = finishing;
        return r->real ? std::move(r) : nullptr;
    }
};

double monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The child: a recorder over the real engine records the 60 s, is stopped, and once the pass over the
// recording has begun the program quits as the application does (the recorder goes with the store,
// then the application object, then the process). Prints the moment it began quitting.
int quitChild(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    auto backend = std::make_shared<Watched>();
    auto audio = std::make_shared<fakes::AudioInputState>();
    DictationEngine::Parts engineParts;
    engineParts.backend = backend;
    engineParts.audio = std::make_unique<fakes::FakeAudioInput>(audio);
    SpeechRecorder::Parts parts;
    parts.engine = std::make_unique<DictationEngine>(std::move(engineParts));
    parts.permission = std::make_shared<fakes::FakeMicrophonePermission>();
    parts.ticker = std::make_unique<fakes::FakeTicker>(std::make_shared<fakes::TickerState>());
    parts.localePreference = [] { return QString(); };
    parts.currentLocale = [] { return QStringLiteral("en_US"); };
    auto recorder = std::make_unique<SpeechRecorder>(false, std::move(parts));
    recorder->start();
    spinUntil([&] { return recorder->stateKind() == SpeechRecorder::Kind::Recording; });
    // As a microphone delivers it, only faster: the recognizer keeps up, so none is dropped.
    for (const AudioChunk &c : deviceChunks()) {
        audio->push(c);
        QCoreApplication::processEvents();
        QThread::usleep(5000);
    }
    recorder->stopAndTranscribe();
    spinUntil([&] { return backend->finishing->load(); });
    std::printf("%.3f\n", monotonicMs());
    std::fflush(stdout);
    recorder.reset();
    return 0;
}

// From the quit to the end of the process, for a quit while 60 s of speech are being transcribed.
void BM_QuitWhileTranscribing60s(benchmark::State &state) {
    if (makePocketSphinxBackend()->installedLocales().isEmpty() || deviceChunks().empty()) {
        state.SkipWithError("pocketsphinx-en-us or pocketsphinx-testdata is not installed");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--quit-child")});
        if (!child.waitForReadyRead(120'000)) {
            state.SkipWithError("the child never began to quit");
            return;
        }
        const double quitAt = QString::fromLatin1(child.readLine()).trimmed().toDouble();
        child.waitForFinished(120'000);
        total += monotonicMs() - quitAt;
    }
    state.counters["quit_to_exit_ms"] = total / double(state.iterations());
}
BENCHMARK(BM_QuitWhileTranscribing60s)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--quit-child") == 0)
        return quitChild(argc, argv);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
