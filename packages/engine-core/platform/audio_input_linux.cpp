// The ALSA backend: the "default" capture device, read on a delivery thread
// that polls the device beside an eventfd, so closing never waits for a
// buffer to fill.
#include "platform/audio_input.hpp"

#include "base/os_error.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessivar::platform {
namespace {

constexpr const char* kDevice = "default";
// The plug layers in front of most devices accept nearly any rate and
// channel count; a plain hardware device narrows these to what it has.
constexpr unsigned kPreferredRate = 48000;
constexpr unsigned kPreferredChannels = 2;
// At 48000 Hz a period is 480 frames, so the buffer asked for is 3840 frames: the delivery thread
// may fall about 80 ms behind before an overrun.
constexpr unsigned kPeriodsPerBuffer = 8;

struct FormatPair {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};

// The accepted formats first: a device that offers one of them is read in
// it; one that offers only the others is reported by the first it has.
constexpr FormatPair kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::f32}, {SND_PCM_FORMAT_S16_LE, SampleFormat::i16},
    {SND_PCM_FORMAT_U16_LE, SampleFormat::u16},   {SND_PCM_FORMAT_S32_LE, SampleFormat::i32},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::u32},   {SND_PCM_FORMAT_S8, SampleFormat::i8},
    {SND_PCM_FORMAT_U8, SampleFormat::u8},        {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::f64},
};

void quiet(const char*, int, const char*, int, const char*, ...) {}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// The error is ALSA's negative code, left raw so that callers can sort it by stage or test it with
// no_such_device.
Result<Pcm, int> open_pcm() {
  // ALSA writes its own complaints to standard error; our errors carry them.
  static std::once_flag once;
  // The handler is global to the ALSA library, so setting it once covers every later open.
  std::call_once(once, [] { snd_lib_error_set_handler(quiet); });
  snd_pcm_t* pcm = nullptr;
  // Non-blocking mode keeps the open from waiting for a busy device and makes a read without data
  // return -EAGAIN, which deliver relies on.
  const int rc = snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) return Err(rc);
  return Pcm(pcm);
}

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* hw) const { snd_pcm_hw_params_free(hw); }
};

// The device opened, with the whole space of configurations it offers.
struct Opened {
  Pcm pcm;
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw;
};

// Each call opens its own handle. The stage only decides how a failure is worded.
Result<Opened, AudioError> open_with_space(AudioStage stage) {
  auto pcm = open_pcm();
  if (!pcm) return Err(alsa_error(pcm.error(), stage));
  snd_pcm_hw_params_t* hw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&hw); rc < 0) return Err(alsa_error(rc, stage));
  // Both handles are owned from here on, so the failure return below frees them.
  Opened opened{std::move(*pcm), {hw, {}}};
  if (int rc = snd_pcm_hw_params_any(opened.pcm.get(), hw); rc < 0) return Err(alsa_error(rc, stage));
  return opened;
}

bool no_such_device(int code) { return code == -ENOENT || code == -ENODEV || code == -ENXIO; }

// The ALSA format of each DataCallback alternative, in the variant's order.
constexpr snd_pcm_format_t kAlsaFormatsOfCallbacks[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE,
                                                        SND_PCM_FORMAT_U16_LE};
// This checks the count only; the order has to be kept by hand, because build_input_stream indexes
// the array with data.index().
static_assert(std::size(kAlsaFormatsOfCallbacks) == std::variant_size_v<DataCallback>);

// Owns the device handle, the eventfd and the delivery thread. The thread uses the other members
// without a lock, which works because they stay unchanged until the destructor has joined it. The
// destructor must not run inside a callback, since a thread cannot join itself.
class AlsaStream final : public InputStream {
 public:
  AlsaStream(Pcm pcm, int wake_fd, std::uint16_t channels, snd_pcm_uframes_t period, DataCallback data,
             ErrorCallback error)
      : pcm_(std::move(pcm)),
        wake_fd_(wake_fd),
        channels_(channels),
        period_(period),
        data_(std::move(data)),
        error_(std::move(error)) {}

  ~AlsaStream() override {
    // A stream that was never started, or whose start failed, has no thread to wake.
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      // An eventfd takes writes of eight bytes; the non-zero count makes it readable and ends the
      // poll in deliver.
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    ::close(wake_fd_);
  }

  Status<AudioError> start() override {
    const int rc = snd_pcm_start(pcm_.get());
    if (rc < 0) return Err(alsa_error(rc, AudioStage::start));
    try {
      // The visit picks the sample type once for the whole life of the thread, so deliver needs no
      // check per buffer.
      thread_ = std::thread([this] { std::visit([this](auto& cb) { deliver(cb); }, data_); });
    } catch (const std::system_error& e) {
      // Without a thread nobody would read the frames, so capture is stopped again before the
      // failure is returned.
      snd_pcm_drop(pcm_.get());
      return Err(audio_error(AudioFailure::backend, AudioStage::start, os_error::text(e.code().value())));
    }
    return Ok{};
  }

 private:
  template <class T>
  void deliver(std::function<void(std::span<const T>)>& callback) {
    snd_pcm_t* pcm = pcm_.get();
    // A negative count is an error code; it becomes zero so that the sizes below stay valid.
    const int count = std::max(0, snd_pcm_poll_descriptors_count(pcm));
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    // Slot 0 is the eventfd and ALSA's descriptors follow it, hence the extra element and the + 1
    // offsets.
    fds[0] = {wake_fd_, POLLIN, 0};
    snd_pcm_poll_descriptors(pcm, fds.data() + 1, static_cast<unsigned>(count));
    // Counted in samples, not frames: 480 frames of 2 channels need 960 elements.
    std::vector<T> buffer(period_ * channels_);
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        error_(audio_error(AudioFailure::backend, AudioStage::stream, os_error::last()));
        return;
      }
      // Looked at before the audio, so a close wins even when frames are waiting.
      if (fds[0].revents != 0) return;  // closed
      unsigned short revents = 0;
      // ALSA has to translate the raw poll results, since a plugin's descriptors need not signal
      // capture as POLLIN themselves.
      snd_pcm_poll_descriptors_revents(pcm, fds.data() + 1, static_cast<unsigned>(count), &revents);
      // POLLERR goes on to the read as well, because the read returns the error code that recovery
      // needs.
      if ((revents & (POLLIN | POLLERR)) == 0) continue;
      const snd_pcm_sframes_t got = snd_pcm_readi(pcm, buffer.data(), period_);
      if (got == -EAGAIN) continue;
      if (got < 0) {
        // An overrun or a suspend is mended in place; what cannot be
        // mended (the device is gone) ends delivery.
        int rc = snd_pcm_recover(pcm, static_cast<int>(got), 1);
        // Recovery from an overrun leaves the device prepared but not running; without this start
        // no more frames would arrive. A device that resumed after a suspend is already running
        // and is left alone.
        if (rc == 0 && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) rc = snd_pcm_start(pcm);
        if (rc < 0) {
          error_(alsa_error(rc, AudioStage::stream));
          return;
        }
        continue;
      }
      // A read may return fewer frames than a period: 240 frames of 2 channels pass on 480
      // samples. The span points into the reused buffer and is valid only during the call.
      callback(std::span<const T>(buffer.data(), static_cast<std::size_t>(got) * channels_));
    }
  }

  // Declared first and so destroyed last, after the callbacks are gone.
  Pcm pcm_;
  int wake_fd_;
  std::uint16_t channels_;
  // In frames, as ALSA settled it, which may differ from the 10 ms asked for.
  snd_pcm_uframes_t period_;
  DataCallback data_;
  ErrorCallback error_;
  std::thread thread_;
};

// Keeps no handle between calls, so the one used to read the configuration is closed again before
// a stream is built.
class AlsaDevice final : public InputDevice {
 public:
  Result<InputConfig, AudioError> default_input_config() override {
    auto opened = open_with_space(AudioStage::read_config);
    if (!opened) return Err(std::move(opened).error());
    snd_pcm_t* p = opened->pcm.get();
    snd_pcm_hw_params_t* hw = opened->hw.get();
    const auto offered = std::find_if(std::begin(kFormats), std::end(kFormats), [&](const FormatPair& f) {
      // ALSA returns 0 here when the format is possible within the configuration space.
      return snd_pcm_hw_params_test_format(p, hw, f.alsa) == 0;
    });
    if (offered == std::end(kFormats))
      return Err(audio_error(AudioFailure::stream_type_not_supported, AudioStage::read_config));
    // The format first: on some devices it narrows the rates.
    if (int rc = snd_pcm_hw_params_set_format(p, hw, offered->alsa); rc < 0)
      return Err(alsa_error(rc, AudioStage::read_config));
    unsigned rate = kPreferredRate;
    int dir = 0;
    // Replaces rate with the nearest one offered: a device fixed at 44100 Hz turns 48000 into
    // 44100.
    if (int rc = snd_pcm_hw_params_set_rate_near(p, hw, &rate, &dir); rc < 0)
      return Err(alsa_error(rc, AudioStage::read_config));
    unsigned channels = kPreferredChannels;
    if (int rc = snd_pcm_hw_params_set_channels_near(p, hw, &channels); rc < 0)
      return Err(alsa_error(rc, AudioStage::read_config));
    // Capped before narrowing, as 65536 channels would otherwise wrap to 0.
    return InputConfig{rate, static_cast<std::uint16_t>(std::min(channels, 65535u)), offered->ours};
  }

  Result<std::unique_ptr<InputStream>, AudioError> build_input_stream(std::uint32_t rate, std::uint16_t channels,
                                                                      DataCallback data, ErrorCallback error) override {
    auto opened = open_with_space(AudioStage::build);
    if (!opened) return Err(std::move(opened).error());
    snd_pcm_t* p = opened->pcm.get();
    snd_pcm_hw_params_t* hw = opened->hw.get();
    // 48000 Hz gives 480 frames; the lower bound keeps rates under 100 Hz from giving an empty
    // period.
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(1, rate / 100);  // 10 ms
    snd_pcm_uframes_t size = period * kPeriodsPerBuffer;
    int dir = 0;
    // Each step runs only if those before it succeeded, so rc holds the first failure. The setters
    // only narrow hw; the last call applies it to the device.
    int rc = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(p, hw, kAlsaFormatsOfCallbacks[data.index()]);
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(p, hw, channels);
    // Format, channels and rate must be met exactly, since the caller was promised them; period
    // and buffer size may move to the nearest value.
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(p, hw, rate, 0);
    if (rc >= 0) rc = snd_pcm_hw_params_set_period_size_near(p, hw, &period, &dir);
    if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_size_near(p, hw, &size);
    if (rc >= 0) rc = snd_pcm_hw_params(p, hw);
    if (rc < 0) return Err(alsa_error(rc, AudioStage::set_config));
    if (rc = snd_pcm_prepare(p); rc < 0) return Err(alsa_error(rc, AudioStage::build));
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) return Err(audio_error(AudioFailure::backend, AudioStage::build, os_error::last()));
    // The stream takes over the eventfd along with the device handle and closes both.
    return std::unique_ptr<InputStream>(std::make_unique<AlsaStream>(std::move(opened->pcm), wake, channels, period,
                                                                     std::move(data), std::move(error)));
  }
};

class AlsaInput final : public AudioInput {
 public:
  std::unique_ptr<InputDevice> default_input_device() override {
    // Opened only as a probe; the handle closes when this method returns.
    auto pcm = open_pcm();
    // A device that is there but refuses (busy, say) is still the
    // microphone: reading its configuration then says why.
    if (!pcm && no_such_device(pcm.error())) return nullptr;
    return std::make_unique<AlsaDevice>();
  }
};

}  // namespace

// The same code can mean different things by stage: -EINVAL is an unsupported configuration at
// set_config, but at start or during delivery it falls through to the backend text. ENOENT is
// always a backend failure here, although no_such_device counts it as a missing device.
AudioError alsa_error(int code, AudioStage stage) {
  const int err = -code;
  if (err == ENODEV || err == ENXIO) return audio_error(AudioFailure::device_gone, stage);
  if (err == EINVAL) {
    if (stage == AudioStage::read_config) return audio_error(AudioFailure::stream_type_not_supported, stage);
    if (stage == AudioStage::set_config) return audio_error(AudioFailure::config_not_supported, stage);
    if (stage == AudioStage::build) return audio_error(AudioFailure::invalid_argument, stage);
  }
  return audio_error(AudioFailure::backend, stage, snd_strerror(code));
}

std::shared_ptr<AudioInput> alsa_audio_input() { return std::make_shared<AlsaInput>(); }

}  // namespace tessivar::platform
