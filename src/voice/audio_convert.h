#pragma once
// Audio arithmetic shared by dictation and the level meter: the loudness level of a chunk and the
// streaming conversion of any input to the 16 kHz mono 16-bit samples the recognizer takes.

#include "voice/audio_input.h"

#include <cstdint>
#include <vector>

namespace wenlow {

inline constexpr int kRecognizerSampleRate = 16000;

// min(1, 12 × RMS of the first channel); 0 for an empty chunk.
float micLevel(const AudioChunk &chunk);

// Downmixes to mono and resamples to 16 kHz, keeping its position across chunks so consecutive
// chunks join without clicks. A change of input format starts afresh.
class SpeechResampler {
public:
    void convert(const AudioChunk &chunk, std::vector<int16_t> &out);
    void reset();

private:
    AudioFormatSpec m_format;
    int64_t m_inIndex = 0;   // input frames consumed since the format was set
    int64_t m_outIndex = 0;  // output samples produced
    double m_sum = 0;
    int m_count = 0;
    float m_previous = 0;    // last input sample, for upsampling
};

} // namespace wenlow
