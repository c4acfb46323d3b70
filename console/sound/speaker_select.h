// The speaker the program uses: the best way of sounding a tone that this
// machine and this terminal offer, chosen when the first tone starts.
//
// In order of preference: the virtual console's tone (on a Linux console),
// the PC speaker's input device, the sound card through ALSA (the last two
// only when the session is local: over SSH they would sound at the far end
// from the user), the terminal's bell, and silence. Nothing is probed before
// the first tone. A back-end that fails hands over to the next one, which
// takes up the tone under way; sound never holds up or stops the program,
// and the tone player keeps its timing whatever is chosen.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "sound/speaker.h"
#include "sound/speaker_backend.h"

namespace mkd {

// Rings once for each tone that starts after silence; a change of pitch
// without a gap is the same tone to it.
class TerminalBellSpeaker final : public SpeakerBackEnd {
 public:
  explicit TerminalBellSpeaker(std::function<void()> ring) : ring_(std::move(ring)) {}
  const char* Name() const override { return "terminal bell"; }
  bool ToneOn(double pitch_hz) override;
  bool ToneOff() override;

 private:
  std::function<void()> ring_;
  bool on_ = false;
};

// Makes one back-end, or null when it is not available here. `on_failed` is
// what the back-end calls if it fails later, from its own thread.
using SpeakerProbe = std::function<std::unique_ptr<SpeakerBackEnd>(SpeakerFailed on_failed)>;

// Tries the probes in order at the first tone and switches the first
// back-end that answers; on a failure moves on to the next probe.
class SpeakerChain final : public Speaker {
 public:
  explicit SpeakerChain(std::vector<SpeakerProbe> probes);
  ~SpeakerChain() override;
  SpeakerChain(const SpeakerChain&) = delete;
  SpeakerChain& operator=(const SpeakerChain&) = delete;

  void ToneOn(double pitch_hz) override;
  void ToneOff() override;
  void Drain() override;

  // The back-end in use: "" before the first tone, "silence" once none is left.
  std::string ActiveName() const;

 private:
  void Choose();
  void NextBackEnd();
  void Apply();
  void OnFailed(std::size_t index);

  mutable std::mutex mutex_;
  std::vector<SpeakerProbe> probes_;
  std::size_t next_probe_ = 0;
  // Every back-end made is kept until the end: a failed one may still be
  // finishing on its own thread.
  std::vector<std::unique_ptr<SpeakerBackEnd>> made_;
  SpeakerBackEnd* active_ = nullptr;
  bool chosen_ = false;
  bool closing_ = false;
  bool on_ = false;
  double pitch_hz_ = 0;
};

// The automatic choice for this program. `tty_fd` is the terminal's
// descriptor (-1 when there is none). `ring_terminal_bell` is called from the
// tone player's thread, from the program thread (a Beep that starts an idle
// player) or from the sound worker's thread (a hand-over); it must not block
// and must not write to the terminal itself in the middle of another write:
// it should hand a BEL byte to whatever writes the terminal. An empty
// function means no bell.
// `env` decides whether this is a remote session (then only the console tone
// and the bell are tried) and where the sound configuration is.
std::unique_ptr<Speaker> MakeSystemSpeaker(int tty_fd, std::function<void()> ring_terminal_bell,
                                           const Environment& env);

}  // namespace mkd
