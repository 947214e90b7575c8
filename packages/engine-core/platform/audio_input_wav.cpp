// The WAV-file backend: a file stands in for the microphone, its format for
// the device's, delivered in 10 ms buffers on a thread of its own. The end
// of the file is an unplugged device or a stream that closes itself.
#include "platform/audio_input.hpp"

#include "base/os_error.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tessivar::platform {
namespace {

// deliver() copies sample bytes into typed buffers unchanged, and WAV stores them low byte first,
// so a big-endian host would hand out swapped samples.
static_assert(std::endian::native == std::endian::little, "WAV samples are read in place");

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;
constexpr auto kBufferTime = std::chrono::milliseconds(10);

struct WavLayout {
  InputConfig config;
  std::uint16_t block = 0;        // bytes per frame
  std::streamoff data_at = 0;     // where the samples begin
  std::uint64_t data_bytes = 0;   // cut to what the file holds
};

// Each byte passes through unsigned char, since a signed char of 0x80 or more would sign-extend
// over the other byte. Bytes 44 AC give 0xAC44, 44100.
std::uint16_t wav16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t wav32(const char* p) { return wav16(p) | static_cast<std::uint32_t>(wav16(p + 2)) << 16; }

AudioError not_wav(std::string_view why) { return audio_error(AudioFailure::backend, AudioStage::read_config, why); }

std::optional<SampleFormat> sample_format(std::uint16_t code, std::uint16_t bits) {
  if (code == kPcm && bits == 8) return SampleFormat::u8;
  if (code == kPcm && bits == 16) return SampleFormat::i16;
  if (code == kPcm && bits == 32) return SampleFormat::i32;
  if (code == kFloat && bits == 32) return SampleFormat::f32;
  if (code == kFloat && bits == 64) return SampleFormat::f64;
  return std::nullopt;
}

Result<WavLayout, AudioError> read_layout(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Err(not_wav("cannot read " + path));
  // The stream was opened at its end, so this position is the file's size.
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  char riff[12];
  if (!in.read(riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return Err(not_wav("not a WAV file"));
  WavLayout layout;
  bool have_format = false;
  // Each chunk moves on by at least its 8-byte head, so the walk ends.
  for (std::uint64_t at = 12; at + 8 <= size;) {
    char head[8];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(head, sizeof head)) break;
    // Held in 64 bits, so adding a length near the 32-bit limit to an offset cannot wrap and send
    // the walk backwards.
    const std::uint64_t length = wav32(head + 4);
    const std::uint64_t body = at + 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      char fmt[40] = {};
      if (length < 16) return Err(not_wav("short format chunk"));
      in.read(fmt, static_cast<std::streamsize>(std::min<std::uint64_t>(length, sizeof fmt)));
      std::uint16_t code = wav16(fmt);
      // An extensible chunk too short for a sub-format keeps its code, which sample_format() turns
      // down as unsupported.
      if (code == kExtensible && length >= 40) code = wav16(fmt + 24);  // the sub-format's first two bytes
      const auto format = sample_format(code, wav16(fmt + 14));
      if (!format) return Err(audio_error(AudioFailure::stream_type_not_supported, AudioStage::read_config));
      layout.config = {wav32(fmt + 4), wav16(fmt + 2), *format};
      layout.block = wav16(fmt + 12);
      have_format = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) return Err(not_wav("samples before the format"));
      layout.data_at = static_cast<std::streamoff>(body);
      // The loop condition keeps body within size, so the subtraction cannot underflow. In a
      // 1000-byte file with body at 44, a claimed length of 5000 becomes 956.
      layout.data_bytes = std::min(length, size - body);
      // deliver() divides by block, so a zero must be stopped here.
      if (layout.config.rate == 0 || layout.config.channels == 0 || layout.block == 0)
        return Err(not_wav("empty format"));
      return layout;
    }
    // Chunks are padded to an even length that their length field leaves out: a body at 20 with
    // length 5 puts the next head at 26.
    at = body + length + (length & 1);
  }
  return Err(not_wav("no samples"));
}

// The WAV format each DataCallback alternative reads, in the variant's order.
constexpr SampleFormat kWavFormatsOfCallbacks[] = {SampleFormat::f32, SampleFormat::i16, SampleFormat::u16};
// build_input_stream() indexes this table with the variant's index, so an alternative without an
// entry would read past its end.
static_assert(std::size(kWavFormatsOfCallbacks) == std::variant_size_v<DataCallback>);

// Plays the file once on its own thread. After start() that thread alone uses the file and both
// callbacks; mu_ guards only closing_, which the destructor sets. Destroy it from another thread,
// as a thread cannot join itself.
class WavStream final : public InputStream {
 public:
  WavStream(std::ifstream in, WavLayout layout, WavOptions options, DataCallback data, ErrorCallback error)
      : in_(std::move(in)), layout_(layout), options_(options), data_(std::move(data)), error_(std::move(error)) {}

  ~WavStream() override {
    {
      // Setting the flag under the lock keeps the worker from missing the wake-up between testing
      // closing_ and going to sleep. After the join no callback can run.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Status<AudioError> start() override {
    // A finished thread stays joinable until joined, so a second start() does nothing even after
    // the file has ended.
    if (thread_.joinable()) return Ok{};
    try {
      thread_ = std::thread([this] { std::visit([this](auto& cb) { deliver(cb); }, data_); });
    } catch (const std::system_error& e) {
      return Err(audio_error(AudioFailure::backend, AudioStage::start, os_error::text(e.code().value())));
    }
    return Ok{};
  }

 private:
  // False once the stream is closing; in real time it waits for the
  // buffer's moment first.
  bool wait_turn(std::chrono::steady_clock::time_point due) {
    std::unique_lock lock(mu_);
    // Only closing ends this wait early. Without real_time, buffers follow each other as fast as
    // the callback takes them.
    if (options_.real_time) wake_.wait_until(lock, due, [&] { return closing_; });
    return !closing_;
  }

  template <class T>
  void deliver(std::function<void(std::span<const T>)>& callback) {
    // A hundredth of a second: 480 frames at 48000 Hz. The minimum of 1 matters below 100 Hz,
    // where zero frames would leave the loop below never advancing.
    const std::size_t frames = std::max<std::uint32_t>(1, layout_.config.rate / 100);
    const std::size_t channels = layout_.config.channels;
    std::vector<T> buffer(frames * channels);
    std::vector<char> bytes(frames * layout_.block);
    // Whole frames only: 1922 bytes in blocks of 4 make 480 frames, and the last 2 bytes are
    // dropped.
    std::uint64_t left = layout_.data_bytes / layout_.block;
    auto due = std::chrono::steady_clock::now();
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, frames));
      // A file cut short since its header was read ends here like a normal end, without the
      // partial buffer.
      if (!in_.read(bytes.data(), static_cast<std::streamsize>(n * layout_.block))) break;
      left -= n;
      // Counted from the previous due time, not from now, so a slow callback adds no drift: late
      // buffers go out at once until the schedule is met.
      due += kBufferTime;
      // Closing skips the end handling below, so a stream closed early never reports an unplugged
      // device.
      if (!wait_turn(due)) return;
      // Copied frame by frame because a file's block may be wider than its samples; the buffer
      // passed on is packed.
      for (std::size_t f = 0; f < n; ++f)
        std::memcpy(buffer.data() + f * channels, bytes.data() + f * layout_.block, channels * sizeof(T));
      callback(std::span<const T>(buffer.data(), n * channels));
    }
    if (options_.at_end == WavOptions::End::unplug) {
      error_(audio_error(AudioFailure::device_gone, AudioStage::stream));
      return;
    }
    // Dropped here, not at close: the stream has ended on its own.
    data_ = DataCallback{};
    error_ = nullptr;
  }

  std::ifstream in_;
  WavLayout layout_;
  WavOptions options_;
  DataCallback data_;
  ErrorCallback error_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool closing_ = false;
  std::thread thread_;
};

class WavDevice final : public InputDevice {
 public:
  WavDevice(std::string path, WavOptions options) : path_(std::move(path)), options_(options) {}

  Result<InputConfig, AudioError> default_input_config() override {
    auto layout = read_layout(path_);
    if (!layout) return Err(std::move(layout).error());
    return layout->config;
  }

  Result<std::unique_ptr<InputStream>, AudioError> build_input_stream(std::uint32_t rate, std::uint16_t channels,
                                                                      DataCallback data, ErrorCallback error) override {
    auto layout = read_layout(path_);
    if (!layout) return Err(audio_error(AudioFailure::backend, AudioStage::build, "the file changed"));
    const InputConfig& config = layout->config;
    // Nothing is converted, so rate, channels and sample type must equal the file's. A u8, i32 or
    // f64 file reports its config but matches no callback type, and fails here.
    if (config.rate != rate || config.channels != channels || config.format != kWavFormatsOfCallbacks[data.index()])
      return Err(audio_error(AudioFailure::config_not_supported, AudioStage::set_config));
    std::ifstream in(path_, std::ios::binary);
    in.seekg(layout->data_at);
    // A failed open also makes the seek fail, so one test covers both.
    if (!in) return Err(audio_error(AudioFailure::device_gone, AudioStage::build));
    return std::unique_ptr<InputStream>(
        std::make_unique<WavStream>(std::move(in), *layout, options_, std::move(data), std::move(error)));
  }

 private:
  std::string path_;
  WavOptions options_;
};

class WavInput final : public AudioInput {
 public:
  WavInput(std::string path, WavOptions options) : path_(std::move(path)), options_(options) {}

  std::unique_ptr<InputDevice> default_input_device() override {
    // Opened only to see whether it can be; a file that is no WAV still yields a device, and fails
    // when its config is read.
    if (!std::ifstream(path_, std::ios::binary)) return nullptr;
    return std::make_unique<WavDevice>(path_, options_);
  }

 private:
  std::string path_;
  WavOptions options_;
};

}  // namespace

std::shared_ptr<AudioInput> wav_audio_input(std::string path, WavOptions options) {
  return std::make_shared<WavInput>(std::move(path), options);
}

}  // namespace tessivar::platform
