#include "sound/speaker_select.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/diagnostic_log.h"
#include "platform/small_files.h"
#include "sound/speaker_alsa.h"
#include "sound/speaker_kernel.h"

namespace mkd {

bool TerminalBellSpeaker::ToneOn(double /*pitch_hz*/) {
  if (!on_ && ring_) {
    ring_();
  }
  on_ = true;
  return true;
}

bool TerminalBellSpeaker::ToneOff() {
  on_ = false;
  return true;
}

SpeakerChain::SpeakerChain(std::vector<SpeakerProbe> probes) : probes_(std::move(probes)) {}

SpeakerChain::~SpeakerChain() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // Outside the lock: a back-end's thread may be waiting for it in OnFailed.
  made_.clear();
}

void SpeakerChain::ToneOn(double pitch_hz) {
  std::lock_guard lock(mutex_);
  on_ = true;
  pitch_hz_ = pitch_hz;
  if (!chosen_) {
    Choose();
  }
  Apply();
}

void SpeakerChain::ToneOff() {
  std::lock_guard lock(mutex_);
  on_ = false;
  Apply();
}

void SpeakerChain::Drain() {
  std::lock_guard lock(mutex_);
  if (active_ != nullptr) {
    active_->Drain();
  }
}

std::string SpeakerChain::ActiveName() const {
  std::lock_guard lock(mutex_);
  if (!chosen_) {
    return "";
  }
  return active_ != nullptr ? active_->Name() : "silence";
}

void SpeakerChain::Choose() {
  chosen_ = true;
  NextBackEnd();
}

void SpeakerChain::NextBackEnd() {
  active_ = nullptr;
  while (active_ == nullptr && next_probe_ < probes_.size()) {
    const std::size_t index = made_.size();
    std::unique_ptr<SpeakerBackEnd> made = probes_[next_probe_++]([this, index] { OnFailed(index); });
    if (made == nullptr) {
      continue;
    }
    active_ = made.get();
    made_.push_back(std::move(made));
  }
  if (const DiagnosticLog& log = ProcessLog(); log.On()) {
    log.Note("sound", active_ != nullptr ? std::string("using ") + active_->Name() : "silence: no back-end is left");
  }
}

void SpeakerChain::Apply() {
  while (active_ != nullptr) {
    const bool ok = on_ ? active_->ToneOn(pitch_hz_) : active_->ToneOff();
    if (ok) {
      return;
    }
    if (const DiagnosticLog& log = ProcessLog(); log.On()) log.Note("sound", std::string(active_->Name()) + " failed");
    NextBackEnd();
    if (!on_) {
      return;  // a fresh back-end is silent already
    }
  }
}

void SpeakerChain::OnFailed(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (closing_ || index >= made_.size() || made_[index].get() != active_) {
    return;
  }
  if (const DiagnosticLog& log = ProcessLog(); log.On()) log.Note("sound", std::string(active_->Name()) + " failed");
  NextBackEnd();
  if (on_) {
    Apply();  // the tone under way goes on on the next back-end
  }
}

namespace {

// Whether the sound card path can lead anywhere: a playback device, a sound
// server's socket, or an ALSA configuration of the user's or the system's
// (which may name any other device). Loading the library and its
// configuration costs more memory than the rest of the program, for a tone
// that on a machine with none of these would come from the bell anyway.
bool SoundOutputConfigured(const Environment& env) {
  bool playback = false;
  ForEachDirectoryEntry("/dev/snd", [&playback](const std::string& name) {
    playback = name.rfind("pcmC", 0) == 0 && name.back() == 'p';
    return !playback;
  });
  if (playback) return true;
  const auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
  if (env.IsSet(EnvVar::XdgRuntimeDir)) {
    const std::string runtime(env.Value(EnvVar::XdgRuntimeDir));
    if (exists(runtime + "/pulse/native") || exists(runtime + "/pipewire-0")) return true;
  }
  if (env.IsSet(EnvVar::PulseServer) || env.IsSet(EnvVar::AlsaConfigPath)) return true;
  if (env.IsSet(EnvVar::Home)) {
    if (exists(std::string(env.Value(EnvVar::Home)) + "/.asoundrc")) return true;
  }
  return exists("/etc/asound.conf");
}

}  // namespace

std::unique_ptr<Speaker> MakeSystemSpeaker(int tty_fd, std::function<void()> ring_terminal_bell,
                                           const Environment& env) {
  // A PC speaker or sound card sounds where the program runs; over SSH that
  // is the server, not where the user sits.
  const bool remote = env.RemoteSession();
  const DiagnosticLog& log = ProcessLog();
  // What each probe found, for the log: the chain notes only what it chose.
  const auto tried = [&log](const char* what, std::unique_ptr<SpeakerBackEnd> made, const char* why_not) {
    if (made == nullptr && log.On()) log.Note("sound", std::string(what) + ": " + why_not);
    return made;
  };
  std::vector<SpeakerProbe> probes;
  probes.push_back([tty_fd, tried](const SpeakerFailed&) {
    std::string why_not;
    std::unique_ptr<SpeakerBackEnd> made = ProbeConsoleTone(tty_fd, "/sys/class/input", &why_not);
    return tried("console tone", std::move(made), why_not.c_str());
  });
  if (!remote) {
    probes.push_back([tried](const SpeakerFailed&) {
      return tried("PC speaker device", ProbePcSpeakerDevice(), "no PC speaker input device that can be opened");
    });
    // The probe runs at the first tone: it keeps its own copy.
    probes.push_back([tried, env](SpeakerFailed on_failed) -> std::unique_ptr<SpeakerBackEnd> {
      if (!SoundOutputConfigured(env)) {
        return tried("sound card", nullptr, "no playback device, sound server or ALSA configuration");
      }
      return tried("sound card", ProbeAlsa(std::move(on_failed), env), "ALSA could not be loaded or opened");
    });
  } else if (log.On()) {
    log.Note("sound", "over SSH: the PC speaker and the sound card are not tried (they would sound at the far end)");
  }
  if (ring_terminal_bell) {
    probes.push_back([ring = std::move(ring_terminal_bell)](const SpeakerFailed&) -> std::unique_ptr<SpeakerBackEnd> {
      return std::make_unique<TerminalBellSpeaker>(ring);
    });
  }
  return std::make_unique<SpeakerChain>(std::move(probes));
}

}  // namespace mkd
