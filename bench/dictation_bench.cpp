// Dictation's cost while recording: 60 s of real speech, delivered as a 48 kHz stereo microphone
// delivers it (1024-frame chunks), converted to 16 kHz mono and recognized by pocketsphinx with the
// US English model, on one thread, as the engine's worker does it. The real-time factor is the CPU
// time spent divided by the 60 s of audio: below 1 the recognizer keeps up; the lower, the more room.
#include "voice/audio_convert.h"
#include "voice/speech_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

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
        recognizer->finish(results);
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
    state.counters["words"] = words;
}
BENCHMARK(BM_Recognize60s)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
