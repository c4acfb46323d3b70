// Tones the Linux kernel holds: the virtual console's speaker tone and the
// PC speaker's input device.
//
// Both keep sounding until they are told to stop, even after the process has
// gone, so every exit path must stop them: the back-ends stop on ToneOff and
// in their destructors, and each registers SilenceKernelTones as an
// end-of-process silencer (end_silencers.h) for the terminal's give-back.
// Neither call blocks.
#pragma once

#include <memory>
#include <string>

#include "sound/speaker_backend.h"

namespace mkd {

// The PC timer divisor for a pitch, as the console's tone ioctl takes it:
// 1193182 / pitch rounded, within 1..65535.
int ConsoleToneDivisor(double pitch_hz);

// The virtual console's tone (KIOCSOUND on the terminal's descriptor).
class ConsoleToneSpeaker final : public SpeakerBackEnd {
 public:
  explicit ConsoleToneSpeaker(int tty_fd);  // not owned
  ~ConsoleToneSpeaker() override;
  const char* Name() const override { return "console tone"; }
  bool ToneOn(double pitch_hz) override;
  bool ToneOff() override;

 private:
  int tty_fd_;
};

// Whether some input device can sound a tone or a bell, which is where the
// console's tone ends up. True when it cannot be told (no sysfs).
bool HasToneInputDevice(const std::string& sys_class_input = "/sys/class/input");

// Why the console tone is not used, in words for the diagnostic log, from
// what the probe found: the errno of the keyboard-type question (0 when it
// answered, so the terminal is a virtual console), of the tone switched off
// (0 when allowed) and whether an input device would sound it. Empty when
// the tone can be used. A missing device (ENOENT, ENODEV, ENXIO, or no input
// device that takes tones) is told apart from a refusal (EACCES, EPERM) and
// from a terminal that is no virtual console (ENOTTY, EINVAL).
std::string ConsoleToneWhyNot(int keyboard_type_error, int sound_error, bool has_tone_device);

// The console tone when `tty_fd` is a virtual console that lets this process
// sound it and something would actually sound; otherwise null, and, when
// `why_not` is given, the reason in ConsoleToneWhyNot's words.
std::unique_ptr<SpeakerBackEnd> ProbeConsoleTone(int tty_fd, const std::string& sys_class_input = "/sys/class/input",
                                                 std::string* why_not = nullptr);

// The PC speaker's input device: EV_SND / SND_TONE events.
class PcSpeakerDevice final : public SpeakerBackEnd {
 public:
  explicit PcSpeakerDevice(int fd);  // owned, closed by the destructor
  ~PcSpeakerDevice() override;
  PcSpeakerDevice(const PcSpeakerDevice&) = delete;
  PcSpeakerDevice& operator=(const PcSpeakerDevice&) = delete;
  const char* Name() const override { return "PC speaker device"; }
  bool ToneOn(double pitch_hz) override;
  bool ToneOff() override;

 private:
  bool Send(int pitch_hz);
  int fd_;
};

// The first "*-event-spkr" device in `by_path_dir` that opens for writing and
// sounds tones; otherwise null.
std::unique_ptr<SpeakerBackEnd> ProbePcSpeakerDevice(const std::string& by_path_dir = "/dev/input/by-path");

// Stops any kernel-held tone this process started. Async-signal-safe.
void SilenceKernelTones() noexcept;

}  // namespace mkd
