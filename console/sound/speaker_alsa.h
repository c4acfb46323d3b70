// Sound-card output through ALSA: the tone as a square wave.
//
// Nothing here blocks the caller. libasound is loaded with dlopen on the
// first tone, so the program runs where it is missing; the device is opened
// and fed by a worker thread. ToneOn and ToneOff only hand a timestamped
// switch to the worker, which writes the samples a fixed lead ahead of real
// time and places each switch at the sample its timestamp falls on, so the
// tones keep their lengths exactly and every switch is heard the same lead
// later. While silent the worker parks with no timeout; after a tone it
// keeps the stream running for a short linger (so the next beep starts at
// once) and then stops it.
//
// Failures (no library, no device, an open that takes longer than its
// budget, a write error) are reported once through `on_failed`, from the
// worker thread; after that ToneOn and ToneOff return false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "sound/speaker_backend.h"

namespace mkd {

struct AlsaOptions {
  std::string device = "default";
  int sample_rate_hz = 48000;
  std::int16_t amplitude = 6000;
  // An open cannot be cancelled: past this the worker gives up and fails.
  std::chrono::milliseconds open_budget{200};
  // Samples are written this far ahead of real time; it is the delay of
  // every switch and must cover the worker's wake-up jitter.
  std::chrono::milliseconds lead{15};
  std::chrono::milliseconds wake_interval{5};
  // Silence kept streaming after a tone before the stream stops.
  std::chrono::milliseconds linger{100};
  // Asked of the device; it may choose another.
  std::chrono::microseconds buffer_time{40000};
  // The most a drain may take: the lead and the buffer's 40 ms play out,
  // with room for a sound server's own delay.
  std::chrono::milliseconds drain_budget{150};
};

class AlsaSpeaker final : public SpeakerBackEnd {
 public:
  enum class Stage { Opening, Open, Failed };

  AlsaSpeaker(AlsaOptions options, SpeakerFailed on_failed);
  ~AlsaSpeaker() override;
  AlsaSpeaker(const AlsaSpeaker&) = delete;
  AlsaSpeaker& operator=(const AlsaSpeaker&) = delete;

  const char* Name() const override { return "ALSA"; }
  bool ToneOn(double pitch_hz) override;
  bool ToneOff() override;
  // Plays out everything switched so far, to the device's last sample, and
  // stops the stream; returns when done, or after the drain budget (and a
  // half more for the worker to get to it). The next tone starts the
  // stream again.
  void Drain() override;

  // Waits up to `timeout` for the open to succeed or fail.
  Stage AwaitOpened(std::chrono::milliseconds timeout);
  // Waits up to `timeout` until every switch is played out and the stream
  // has stopped (or the back-end has failed); false on the timeout.
  bool AwaitIdle(std::chrono::milliseconds timeout);

  // A tone switch as the worker receives it.
  struct Switch {
    double pitch_hz;  // 0: off
    std::chrono::steady_clock::time_point at;
  };

 private:
  // What the worker takes from the program thread in one wake-up.
  struct Work {
    std::vector<Switch> batch;
    bool drain = false;
    std::chrono::steady_clock::time_point now;  // read under the lock
  };

  bool Post(double pitch_hz);
  void Run();
  // Waits for switches, a drain or the quit (while the stream runs, no later
  // than `wake_at`); false on the quit.
  bool TakeWork(bool stream_running, std::chrono::steady_clock::time_point wake_at, Work& work);
  void Opened();
  void EndStreaming();
  void Fail();
  void EndDrain();

  const AlsaOptions options_;
  const SpeakerFailed on_failed_;

  std::mutex mutex_;
  std::condition_variable wake_;     // switches posted, or quit
  std::condition_variable settled_;  // the stage or streaming_ changed
  std::vector<Switch> posted_;
  Stage stage_ = Stage::Opening;
  bool streaming_ = false;
  bool drain_requested_ = false;
  bool quit_ = false;
  std::thread worker_;
};

// Whether this build can use ALSA at all (the header was there at build time).
bool AlsaBuiltIn();

// Whether the configuration files ALSA would read (ALSA_CONFIG_PATH, else
// ~/.asoundrc and /etc/asound.conf) are regular files where they exist.
bool AlsaConfigurationUsable(const Environment& env);

// The ALSA back-end on the "default" device; null when not built in or when
// its configuration is not usable.
std::unique_ptr<SpeakerBackEnd> ProbeAlsa(SpeakerFailed on_failed, const Environment& env);

}  // namespace mkd
