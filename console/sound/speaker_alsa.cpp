#include "sound/speaker_alsa.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/async_signals.h"
#include "sound/speaker_square_wave.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#if __has_include(<alsa/asoundlib.h>)
#define MKD_HAVE_ALSA 1
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#else
#define MKD_HAVE_ALSA 0
#endif

namespace mkd {

using SteadyTime = std::chrono::steady_clock::time_point;

#if MKD_HAVE_ALSA
namespace {

// The calls we make, looked up in libasound at run time; the header only
// gives their types.
struct AlsaApi {
  decltype(&snd_lib_error_set_handler) set_error_handler = nullptr;
  decltype(&snd_pcm_open) open = nullptr;
  decltype(&snd_pcm_set_params) set_params = nullptr;
  decltype(&snd_pcm_get_params) get_params = nullptr;
  decltype(&snd_pcm_prepare) prepare = nullptr;
  decltype(&snd_pcm_start) start = nullptr;
  decltype(&snd_pcm_state) state = nullptr;
  decltype(&snd_pcm_avail_update) avail_update = nullptr;
  decltype(&snd_pcm_writei) writei = nullptr;
  decltype(&snd_pcm_recover) recover = nullptr;
  decltype(&snd_pcm_drop) drop = nullptr;
  decltype(&snd_pcm_drain) drain = nullptr;
  decltype(&snd_pcm_close) close = nullptr;
};

template <typename F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

bool LoadAlsa(AlsaApi& api) {
  // Never closed: an open abandoned after its budget may still be running
  // inside the library.
  void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return false;
  }
  return Bind(library, "snd_lib_error_set_handler", api.set_error_handler) && Bind(library, "snd_pcm_open", api.open) &&
         Bind(library, "snd_pcm_set_params", api.set_params) && Bind(library, "snd_pcm_get_params", api.get_params) &&
         Bind(library, "snd_pcm_prepare", api.prepare) && Bind(library, "snd_pcm_start", api.start) &&
         Bind(library, "snd_pcm_state", api.state) && Bind(library, "snd_pcm_avail_update", api.avail_update) &&
         Bind(library, "snd_pcm_writei", api.writei) && Bind(library, "snd_pcm_recover", api.recover) &&
         Bind(library, "snd_pcm_drop", api.drop) && Bind(library, "snd_pcm_drain", api.drain) &&
         Bind(library, "snd_pcm_close", api.close);
}

// libasound reports errors on stderr, which would land in the middle of the
// full-screen display.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// snd_pcm_open may hang on a busy device or a sound server that is slow to
// start, and cannot be cancelled by any call of the library: it runs on a
// thread of its own that is given up when the budget runs out. A thread
// given up must stop costing anything (a configuration that never ends
// would keep it parsing, and growing, for as long as the program runs), so
// it is cancelled: it stops at its next blocking call, which is where a
// hung open waits (a read, a poll, a connect). What the open had taken by
// then stays taken (the attempt's own few bytes too), and the library is
// not used again (the back-end has failed). An open that returns after all
// closes what it opened.
struct OpenAttempt {
  AlsaApi api;
  std::string device;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  snd_pcm_t* pcm = nullptr;
  std::atomic<int> holders{2};  // the thread and the one who waits for it

  void Release() {
    if (--holders == 0) {
      delete this;
    }
  }
};

// After the open, with cancellation off: a cancel never unwinds this.
void FinishOpen(OpenAttempt* attempt, int result, snd_pcm_t* pcm) {
  {
    std::lock_guard lock(attempt->mutex);
    if (attempt->abandoned) {
      if (result >= 0) {
        attempt->api.close(pcm);
      }
    } else {
      attempt->pcm = result >= 0 ? pcm : nullptr;
      attempt->done = true;
      attempt->done_cv.notify_all();
    }
  }
  attempt->Release();
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer only. A cancel unwinds the opener from inside the
// open without the sanitizer's knowledge, so the frames it abandons stay
// marked as stack in use; the sanitizer's own end of the thread then runs
// over them and reports a stack-buffer-underflow that is none
// (google/sanitizers#1399). The destructor of this key runs before the
// sanitizer's own and clears the marks below itself.
pthread_key_t g_abandoned_frames_key;
pthread_once_t g_abandoned_frames_once = PTHREAD_ONCE_INIT;

void ClearAbandonedFrames(void*) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return;
  }
  void* lowest = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attributes, &lowest, &size);
  pthread_attr_destroy(&attributes);
  // Everything below this frame's top: what the cancel abandoned, and this
  // frame's own locals, which nothing reads any more.
  auto* const below_here = static_cast<char*>(__builtin_frame_address(0));
  if (lowest != nullptr && below_here > static_cast<char*>(lowest)) {
    __asan_unpoison_memory_region(lowest, static_cast<std::size_t>(below_here - static_cast<char*>(lowest)));
  }
}

void MarkForClearingAtItsEnd() {
  pthread_once(&g_abandoned_frames_once, [] { pthread_key_create(&g_abandoned_frames_key, &ClearAbandonedFrames); });
  pthread_setspecific(g_abandoned_frames_key, &g_abandoned_frames_key);
}
#else
void MarkForClearingAtItsEnd() {}
#endif

// The opening thread. A cancel unwinds it from inside the open, so up to
// the open it holds nothing that would need cleaning up: no C++ object
// lives in this frame (with the C++ runtime linked statically, an unwind
// that met one would abort the process).
void* OpenOnItsOwnThread(void* argument) {
  MarkForClearingAtItsEnd();
  auto* attempt = static_cast<OpenAttempt*>(argument);
  snd_pcm_t* pcm = nullptr;
  const int result = attempt->api.open(&pcm, attempt->device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  FinishOpen(attempt, result, pcm);
  return nullptr;
}

snd_pcm_t* OpenWithin(const AlsaApi& api, const std::string& device, std::chrono::milliseconds budget) {
  auto* attempt = new OpenAttempt;
  attempt->api = api;
  attempt->device = device;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t opener{};
  int created = 0;
  {
    const AsyncSignalsBlocked blocked;  // the program thread alone takes them
    created = pthread_create(&opener, &attributes, &OpenOnItsOwnThread, attempt);
  }
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    delete attempt;
    return nullptr;
  }
  snd_pcm_t* pcm = nullptr;
  {
    std::unique_lock lock(attempt->mutex);
    if (attempt->done_cv.wait_for(lock, budget, [&] { return attempt->done; })) {
      pcm = attempt->pcm;
    } else {
      attempt->abandoned = true;
      // Still inside the open: the thread takes this lock before it can
      // end, so its handle is valid here.
      pthread_cancel(opener);
    }
  }
  attempt->Release();
  return pcm;
}

// One open PCM and the samples going into it. Frame n of a stream is meant
// to sound at origin_ + n / rate; origin_ lies one lead before the stream's
// start, so a switch timestamped now lands one lead ahead of what plays.
class PcmStream {
 public:
  PcmStream(const AlsaApi& api, snd_pcm_t* pcm, const AlsaOptions& options, std::size_t buffer_frames)
      : api_(api),
        pcm_(pcm),
        options_(options),
        renderer_(options.sample_rate_hz, options.amplitude),
        samples_(std::max<std::size_t>(buffer_frames, 64)) {}
  ~PcmStream() {
    api_.drop(pcm_);
    api_.close(pcm_);
  }
  PcmStream(const PcmStream&) = delete;
  PcmStream& operator=(const PcmStream&) = delete;

  bool Running() const { return running_; }
  bool Quiet() const { return renderer_.Quiet() && unwritten_.empty(); }

  bool Begin(SteadyTime now) {
    const snd_pcm_state_t state = api_.state(pcm_);
    if (state != SND_PCM_STATE_PREPARED && api_.prepare(pcm_) < 0) {
      return false;
    }
    renderer_.Restart();
    unwritten_ = {};
    origin_ = now - options_.lead;
    running_ = true;
    started_ = false;
    return true;
  }

  void Schedule(double pitch_hz, SteadyTime at) {
    if (pitch_hz > 0) {
      renderer_.ScheduleOn(FrameAt(at), pitch_hz);
    } else {
      renderer_.ScheduleOff(FrameAt(at));
    }
  }

  // Writes everything due by `now`, as far as the device takes it. False on
  // an error that recovery cannot clear.
  bool Pump(SteadyTime now) {
    const std::int64_t target = FrameAt(now);
    for (;;) {
      if (unwritten_.empty()) {
        const std::int64_t due = target - renderer_.RenderedFrames();
        if (due <= 0) {
          return true;
        }
        const snd_pcm_sframes_t avail = api_.avail_update(pcm_);
        if (avail < 0) {
          if (!Recover(static_cast<int>(avail), now)) {
            return false;
          }
          continue;
        }
        const std::int64_t n = std::min<std::int64_t>({due, avail, static_cast<std::int64_t>(samples_.size())});
        if (n <= 0) {
          return true;  // full: the next wake-up goes on
        }
        unwritten_ = std::span(samples_.data(), static_cast<std::size_t>(n));
        renderer_.Render(unwritten_);
      }
      const snd_pcm_sframes_t written = api_.writei(pcm_, unwritten_.data(), unwritten_.size());
      if (written == -EAGAIN) {
        return true;
      }
      if (written < 0) {
        if (!Recover(static_cast<int>(written), now)) {
          return false;
        }
        continue;
      }
      unwritten_ = unwritten_.subspan(static_cast<std::size_t>(written));
      // snd_pcm_set_params puts the start threshold at a full buffer, and
      // only one lead is ever in it. Started once: some plugins (null) go on
      // reporting PREPARED for a while after the start.
      if (!started_) {
        if (api_.state(pcm_) == SND_PCM_STATE_PREPARED && api_.start(pcm_) < 0) {
          return false;
        }
        started_ = true;
      }
    }
  }

  // Called once the stream has been quiet for longer than one lead: what is
  // left in the buffer is silence.
  void End() {
    api_.drop(pcm_);
    running_ = false;
  }

  // The program is done with the tones: everything up to the last switch is
  // written, then played out to its last sample (a drain, not a drop, or the
  // lead and the device's buffer, the tone's last milliseconds, would be
  // thrown away), and the stream stops. Gives up at `deadline`, and then
  // drops what is left.
  bool Drain(SteadyTime deadline, std::chrono::milliseconds poll_interval) {
    for (SteadyTime now = std::chrono::steady_clock::now(); !Quiet(); now = std::chrono::steady_clock::now()) {
      if (now >= deadline) {
        End();
        return true;
      }
      if (!Pump(now)) {
        return false;
      }
      if (!Quiet()) {
        std::this_thread::sleep_for(poll_interval);
      }
    }
    // Non-blocking: the drain is under way while the state says DRAINING.
    int result = api_.drain(pcm_);
    while (result == -EAGAIN && api_.state(pcm_) == SND_PCM_STATE_DRAINING &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(poll_interval);
      result = api_.drain(pcm_);
    }
    if (api_.state(pcm_) == SND_PCM_STATE_DRAINING) {
      api_.drop(pcm_);
    }
    running_ = false;
    return true;
  }

 private:
  std::int64_t FrameAt(SteadyTime t) const {
    const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_).count());
    return static_cast<std::int64_t>(std::floor(ns * options_.sample_rate_hz / 1e9));
  }

  // An underrun or a suspend: recover, and move the origin so that writing
  // goes on one lead ahead of now instead of catching up in a burst.
  bool Recover(int error, SteadyTime now) {
    if (api_.recover(pcm_, error, 1) < 0) {
      return false;
    }
    started_ = false;
    const auto rendered = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(renderer_.RenderedFrames()) * 1e9 / options_.sample_rate_hz));
    origin_ = now - options_.lead - std::chrono::duration_cast<SteadyTime::duration>(rendered);
    return true;
  }

  const AlsaApi& api_;
  snd_pcm_t* pcm_;
  const AlsaOptions& options_;
  ToneRenderer renderer_;
  std::vector<std::int16_t> samples_;
  std::span<std::int16_t> unwritten_;  // rendered, not yet taken by the device
  SteadyTime origin_{};
  bool running_ = false;
  bool started_ = false;
};

// Loads the library and opens the device with our parameters; null on any
// failure. `buffer_frames` is the device's choice, 0 when it does not say.
snd_pcm_t* OpenDevice(AlsaApi& api, const AlsaOptions& options, snd_pcm_uframes_t& buffer_frames) {
  if (!LoadAlsa(api)) {
    return nullptr;
  }
  api.set_error_handler(&QuietAlsa);
  snd_pcm_t* pcm = OpenWithin(api, options.device, options.open_budget);
  if (pcm == nullptr) {
    return nullptr;
  }
  if (api.set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                     static_cast<unsigned>(options.sample_rate_hz), 1,
                     static_cast<unsigned>(options.buffer_time.count())) < 0) {
    api.close(pcm);
    return nullptr;
  }
  snd_pcm_uframes_t period_frames = 0;
  if (api.get_params(pcm, &buffer_frames, &period_frames) < 0) {
    buffer_frames = 0;
  }
  return pcm;
}

// A running stream stops once it has stayed quiet for the linger, so that a
// beep soon after the last one starts at once.
class Linger {
 public:
  void Reset() { quiet_ = false; }
  // Whether the stream has been quiet for `linger` up to `now`; true once,
  // after which the count starts again.
  bool Over(bool stream_quiet, SteadyTime now, std::chrono::milliseconds linger) {
    if (!stream_quiet) {
      quiet_ = false;
    } else if (!quiet_) {
      quiet_ = true;
      quiet_since_ = now;
    } else if (now - quiet_since_ >= linger) {
      quiet_ = false;
      return true;
    }
    return false;
  }

 private:
  bool quiet_ = false;
  SteadyTime quiet_since_{};
};

// What one wake-up's work came to, for the worker to tell the program thread.
enum class Played {
  Nothing,   // silent and nothing to sound
  Sounding,  // the stream runs on; wake again after the interval
  Drained,   // a drain asked for is done
  Stopped,   // the linger is over and the stream has stopped
  Failed,    // the device failed
};

// Starts the stream if the batch sounds, places the batch's switches, writes
// up to the lead and, when asked, plays everything out.
Played Play(PcmStream& stream, std::vector<AlsaSpeaker::Switch>& batch, bool drain, SteadyTime now, Linger& linger,
            const AlsaOptions& options) {
  if (!stream.Running()) {
    if (batch.empty()) {
      return drain ? Played::Drained : Played::Nothing;  // nothing sounds: nothing to play out
    }
    if (!stream.Begin(now)) {
      return Played::Failed;
    }
  }
  for (const AlsaSpeaker::Switch& s : batch) {
    stream.Schedule(s.pitch_hz, s.at);
  }
  batch.clear();
  if (!stream.Pump(now)) {
    return Played::Failed;
  }
  if (drain) {
    if (!stream.Drain(now + options.drain_budget, options.wake_interval)) {
      return Played::Failed;
    }
    linger.Reset();
    return Played::Drained;
  }
  if (linger.Over(stream.Quiet(), now, options.linger)) {
    stream.End();
    return Played::Stopped;
  }
  return Played::Sounding;
}

}  // namespace
#endif  // MKD_HAVE_ALSA

AlsaSpeaker::AlsaSpeaker(AlsaOptions options, SpeakerFailed on_failed)
    : options_(std::move(options)), on_failed_(std::move(on_failed)) {
  try {
    const AsyncSignalsBlocked blocked;  // the program thread alone takes them
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    stage_ = Stage::Failed;  // ToneOn says so and the next back-end takes over
  }
}

AlsaSpeaker::~AlsaSpeaker() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

bool AlsaSpeaker::ToneOn(double pitch_hz) { return Post(pitch_hz); }

bool AlsaSpeaker::ToneOff() { return Post(0); }

bool AlsaSpeaker::Post(double pitch_hz) {
  {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::Failed) {
      return false;
    }
    posted_.push_back({pitch_hz, std::chrono::steady_clock::now()});
  }
  wake_.notify_one();
  return true;
}

AlsaSpeaker::Stage AlsaSpeaker::AwaitOpened(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, timeout, [this] { return stage_ != Stage::Opening; });
  return stage_;
}

bool AlsaSpeaker::AwaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return settled_.wait_for(lock, timeout, [this] {
    return stage_ == Stage::Failed || (stage_ == Stage::Open && posted_.empty() && !streaming_);
  });
}

void AlsaSpeaker::Drain() {
  std::unique_lock lock(mutex_);
  if (stage_ != Stage::Open || (posted_.empty() && !streaming_)) {
    return;
  }
  drain_requested_ = true;
  wake_.notify_one();
  // The worker's own budget, and a little for it to get there.
  settled_.wait_for(lock, options_.drain_budget + options_.drain_budget / 2,
                    [this] { return !drain_requested_ || stage_ == Stage::Failed; });
}

void AlsaSpeaker::EndDrain() {
  {
    std::lock_guard lock(mutex_);
    drain_requested_ = false;
    streaming_ = false;
  }
  settled_.notify_all();
}

void AlsaSpeaker::Fail() {
  {
    std::lock_guard lock(mutex_);
    stage_ = Stage::Failed;
    posted_.clear();
    streaming_ = false;
    drain_requested_ = false;
  }
  settled_.notify_all();
  if (on_failed_) {
    on_failed_();
  }
}

bool AlsaSpeaker::TakeWork(bool stream_running, SteadyTime wake_at, Work& work) {
  std::unique_lock lock(mutex_);
  auto has_work = [this] { return quit_ || !posted_.empty() || drain_requested_; };
  if (stream_running) {
    wake_.wait_until(lock, wake_at, has_work);
  } else {
    wake_.wait(lock, has_work);  // silent: no timeout, no wake-ups
  }
  if (quit_) {
    return false;
  }
  // Taken under the lock, so every switch still to come is stamped later.
  work.now = std::chrono::steady_clock::now();
  work.batch.swap(posted_);
  work.drain = drain_requested_;
  if (!stream_running) {
    // Switching off what is not sounding is nothing to play.
    streaming_ = std::any_of(work.batch.begin(), work.batch.end(), [](const Switch& s) { return s.pitch_hz > 0; });
    if (!streaming_) {
      work.batch.clear();
    }
  }
  return true;
}

void AlsaSpeaker::Opened() {
  {
    std::lock_guard lock(mutex_);
    stage_ = Stage::Open;
  }
  settled_.notify_all();
}

void AlsaSpeaker::EndStreaming() {
  {
    std::lock_guard lock(mutex_);
    streaming_ = false;
  }
  settled_.notify_all();
}

void AlsaSpeaker::Run() {
  const ThreadSignalStack signal_stack;
#if MKD_HAVE_ALSA
  AlsaApi api;
  snd_pcm_uframes_t buffer_frames = 0;
  snd_pcm_t* pcm = OpenDevice(api, options_, buffer_frames);
  if (pcm == nullptr) {
    return Fail();
  }
  PcmStream stream(api, pcm, options_, buffer_frames);
  Opened();

  Work work;
  Linger linger;
  SteadyTime next_wake{};
  while (TakeWork(stream.Running(), next_wake, work)) {
    switch (Play(stream, work.batch, work.drain, work.now, linger, options_)) {
      case Played::Nothing: break;
      case Played::Sounding: next_wake = work.now + options_.wake_interval; break;
      case Played::Drained: EndDrain(); break;
      case Played::Stopped: EndStreaming(); break;
      case Played::Failed: return Fail();
    }
  }
#else
  Fail();
#endif
}

bool AlsaBuiltIn() { return MKD_HAVE_ALSA != 0; }

namespace {

// Missing is fine (the library skips it); present, it must be a file.
bool RegularOrMissing(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR;
  }
  return S_ISREG(st.st_mode);
}

}  // namespace

bool AlsaConfigurationUsable(const Environment& env) {
  // The library reads the files of ALSA_CONFIG_PATH (separated by ":" or
  // blanks) in place of its own, and these read the user's and the system's
  // files. A configuration that is a device (/dev/zero never ends), a FIFO
  // (the open waits for a writer) or a directory is no configuration; the
  // sound card is not tried and the next back-end sounds the tone.
  if (const std::string_view paths = env.Value(EnvVar::AlsaConfigPath); !paths.empty()) {
    const std::string list(paths);
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t end = std::min(list.find_first_of(": ", at), list.size());
      const std::string path = list.substr(at, end - at);
      struct stat st {};
      if (!path.empty() && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        return false;
      }
      at = end + 1;
    }
  }
  const std::string home(env.Value(EnvVar::Home));
  if (!home.empty() && (!RegularOrMissing(home + "/.asoundrc") || !RegularOrMissing(home + "/.asoundrc.asoundconf"))) {
    return false;
  }
  return RegularOrMissing("/etc/asound.conf");
}

std::unique_ptr<SpeakerBackEnd> ProbeAlsa(SpeakerFailed on_failed, const Environment& env) {
  if (!AlsaBuiltIn() || !AlsaConfigurationUsable(env)) {
    return nullptr;
  }
  return std::make_unique<AlsaSpeaker>(AlsaOptions{}, std::move(on_failed));
}

}  // namespace mkd
