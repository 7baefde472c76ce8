/*
 * Decodes each sample kind to a float near [-1, 1], measures a chunk's loudness and streams any
 * input to mono 16-bit samples at the recognizer's rate. SpeechResampler keeps its input and
 * output counters, running sum and last sample between convert calls, so each chunk continues the
 * previous one; reset, or a chunk in another format, starts every counter again at zero.
 */
#include "voice/audio_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace wenlow {

int AudioFormatSpec::bytesPerSample() const {
    switch (kind) {
    case SampleKind::UInt8: return 1;
    case SampleKind::Int16: return 2;
    case SampleKind::Int32: return 4;
    case SampleKind::Float32: return 4;
    }
    // Only reached by a kind outside the four cases.
    return 2;
}

qsizetype AudioChunk::frames() const {
    const int bpf = format.bytesPerFrame();
    // A trailing partial frame is not counted, and a zero frame size gives no frames rather than a
    // division by zero.
    return bpf > 0 ? data.size() / bpf : 0;
}

float AudioChunk::sample(qsizetype frame, int channel) const {
    const char *p = data.constData() + frame * format.bytesPerFrame() + channel * format.bytesPerSample();
    switch (format.kind) {
    // Unsigned 8-bit is centred on 128: 0 gives -1, 128 gives 0, 255 gives about 0.99.
    case SampleKind::UInt8: return (float(uint8_t(*p)) - 128.0f) / 128.0f;
    case SampleKind::Int16: {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return float(v) / 32768.0f;
    }
    case SampleKind::Int32: {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        return float(double(v) / 2147483648.0);
    }
    case SampleKind::Float32: {
        float v;
        std::memcpy(&v, p, sizeof v);
        // NaN or infinity become silence, so one bad sample cannot spoil the level's or the
        // resampler's sums.
        return std::isfinite(v) ? v : 0.0f;
    }
    }
    return 0;
}

float micLevel(const AudioChunk &chunk) {
    const qsizetype n = chunk.frames();
    if (n <= 0 || !chunk.format.isValid())
        return 0;
    float sum = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const float s = chunk.sample(i, 0);
        sum += s * s;
    }
    // Example: a steady 0.05 amplitude gives RMS 0.05 and level 0.6; any RMS above about 0.083
    // clamps to full.
    const float level = 12.0f * std::sqrt(sum / float(n));
    return std::clamp(level, 0.0f, 1.0f);
}

void SpeechResampler::reset() {
    *this = SpeechResampler();
}

static int16_t toInt16(double v) {
    // Full scale 1.0 would round to 32768, one past what int16_t holds, so it is clamped to 32767.
    return int16_t(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
}

void SpeechResampler::convert(const AudioChunk &chunk, std::vector<int16_t> &out) {
    if (!chunk.format.isValid())
        return;
    if (!(chunk.format == m_format)) {
        reset();
        m_format = chunk.format;
    }
    const qsizetype frames = chunk.frames();
    if (m_format == AudioFormatSpec{kRecognizerSampleRate, 1, SampleKind::Int16}) {
        // Already what the recognizer takes: passed through unchanged.
        const auto *samples = reinterpret_cast<const int16_t *>(chunk.data.constData());
        out.insert(out.end(), samples, samples + frames);
        return;
    }
    const int channels = m_format.channels;
    const int64_t inRate = m_format.sampleRate;
    const int64_t outRate = kRecognizerSampleRate;
    out.reserve(out.size() + size_t(frames * outRate / inRate + 2));
    for (qsizetype f = 0; f < frames; ++f) {
        float mono = 0;
        for (int c = 0; c < channels; ++c)
            mono += chunk.sample(f, c);
        mono /= float(channels);
        if (inRate >= outRate) {
            // Downsampling: each output sample is the mean of the input samples in its span, which
            // also keeps most of what lies above the new Nyquist frequency out.
            const int64_t target = (m_inIndex * outRate) / inRate;
            // Example at 48 kHz: frames 0 to 2 map to target 0, frame 3 to target 1, so their mean
            // is emitted when frame 3 arrives; a chunk's last span waits in m_sum for the next
            // chunk.
            if (target != m_outIndex && m_count > 0) {
                out.push_back(toInt16(m_sum / m_count));
                m_sum = 0;
                m_count = 0;
                m_outIndex = target;
            }
            m_sum += mono;
            ++m_count;
        } else {
            // Upsampling: linear interpolation between neighbouring input samples.
            // Output k sits at input position k * inRate / outRate.
            while (m_outIndex * inRate < m_inIndex * outRate) {
                const double pos = double(m_outIndex * inRate) / double(outRate);  // in input frames
                const double t = pos - double(m_inIndex - 1);
                out.push_back(toInt16(m_previous + (mono - m_previous) * std::clamp(t, 0.0, 1.0)));
                ++m_outIndex;
            }
            m_previous = mono;
        }
        ++m_inIndex;
    }
}

} // namespace wenlow
