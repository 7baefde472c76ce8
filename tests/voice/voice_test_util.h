#pragma once
// Small builders of audio chunks for the voice tests.

#include "voice/audio_input.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

namespace wenlow::test {

// Runs the event loop until `condition` holds; false when the (generous) deadline passes first.
inline bool spinUntil(const std::function<bool()> &condition, int ms = 120'000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

inline AudioChunk floatChunk(const std::vector<float> &interleaved, int channels, int rate = 48000) {
    AudioChunk c{{rate, channels, SampleKind::Float32}, {}};
    c.data.resize(qsizetype(interleaved.size() * sizeof(float)));
    if (!interleaved.empty())
        std::memcpy(c.data.data(), interleaved.data(), size_t(c.data.size()));
    return c;
}

inline AudioChunk int16Chunk(const std::vector<int16_t> &interleaved, int channels, int rate = 16000) {
    AudioChunk c{{rate, channels, SampleKind::Int16}, {}};
    c.data.resize(qsizetype(interleaved.size() * sizeof(int16_t)));
    if (!interleaved.empty())
        std::memcpy(c.data.data(), interleaved.data(), size_t(c.data.size()));
    return c;
}

// A sine of `hz` at `amplitude`, `frames` long, in every channel.
inline std::vector<float> sine(double hz, int rate, int frames, int channels = 1, double amplitude = 0.5) {
    std::vector<float> out;
    out.reserve(size_t(frames * channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out.push_back(float(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
    return out;
}

// 16-bit mono samples of a raw recording file.
inline std::vector<int16_t> readRaw16(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    std::vector<int16_t> out(size_t(bytes.size() / 2));
    std::memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
}

} // namespace wenlow::test
