// dictation/gate: what the session makes of 16 kHz audio. Owns the 20 ms
// chunks with their level, the voice gate (noise floor, pre-roll, hang-over)
// that fills the send buffer, the meter behind "level" events and the
// silence rule. Time comes in as an argument, so tests choose "now".
#pragma once

#include "dictation/events.hpp"
#include "dictation/resampler.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tessivar::dictation {

using AudioClock = std::chrono::steady_clock;

inline constexpr std::size_t kChunkSamples = 320;  // 20 ms at 16 kHz
inline constexpr std::size_t kPreRollChunks = 15;
inline constexpr std::uint32_t kHangoverChunks = 20;
inline constexpr std::size_t kSendBufferReserve = 3200;
inline constexpr auto kLevelInterval = std::chrono::milliseconds(100);
inline constexpr auto kSilenceAfter = std::chrono::seconds(8);

struct AudioChunk {
  std::array<std::int16_t, kChunkSamples> samples{};
  float level = 0.0f;  // RMS of the float samples, before conversion

  static AudioChunk from_floats(std::span<const float, kChunkSamples> floats);
};

// One float sample as a 16-bit one: clamped, scaled by 32767, truncated.
std::int16_t to_pcm16(float x);

// Removes every complete chunk from the front of `samples`; the rest waits
// there for the next buffer.
std::vector<AudioChunk> take_chunks(std::vector<float>& samples);

class VoiceGate {
 public:
  VoiceGate();

  // The level a chunk must exceed to count as speech.
  float threshold() const;
  float floor() const { return floor_; }
  bool speaking() const { return hangover_ > 0; }

  // Updates the floor and appends what passes to `send`, whole chunks only.
  // True when the chunk was speech.
  bool admit(const AudioChunk& chunk, std::vector<std::int16_t>& send);

 private:
  std::deque<std::array<std::int16_t, kChunkSamples>> pre_roll_;
  std::uint32_t hangover_ = 0;
  float floor_ = 0.003f;
};

// Beside the gate: what "level" and "silence" are made from.
struct Meter {
  explicit Meter(AudioClock::time_point now) : last_level(now), last_speech(now) {}

  float peak = 0.0f;  // highest chunk level since the last "level" event
  AudioClock::time_point last_level;
  AudioClock::time_point last_speech;
};

// The audio state a session builds once its capture format is known.
struct AudioPath {
  AudioPath(std::uint32_t rate, std::uint16_t channels, AudioClock::time_point now);

  Resampler resampler;
  VoiceGate gate;
  Meter meter;
  std::vector<std::int16_t> send;
};

// One chunk through the meter and the gate.
void meter_and_gate(const AudioChunk& chunk, VoiceGate& gate, Meter& meter, std::vector<std::int16_t>& send,
                    AudioClock::time_point now);

// One device buffer through the resampler, the chunker, the meter and the
// gate.
void take_audio(AudioPath& path, std::span<const float> samples, AudioClock::time_point now);

// "level" when 100 ms have passed since the last one; it resets the peak.
std::optional<DictationEvent> level_event(Meter& meter, const VoiceGate& gate, AudioClock::time_point now);

// The silence rule, armed once the service is ready: "silence" 8 s (`after`)
// after the last speech. `ready` restarts its clock (Meter::last_speech = now).
std::optional<DictationEvent> silence_event(const Meter& meter, bool ready, AudioClock::time_point now,
                                            AudioClock::duration after = kSilenceAfter);

}  // namespace tessivar::dictation
