#include "sound/speaker_kernel.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/end_silencers.h"
#include "platform/small_files.h"
#include "sound/pit.h"

namespace mkd {
namespace {

// Process-wide: the descriptors a fatal-signal handler must silence. Lock-free
// atomics, so that reading them in the handler is safe.
std::atomic<int> console_tone_fd{-1};
std::atomic<int> pc_speaker_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void ClearIfEqual(std::atomic<int>& slot, int fd) {
  int expected = fd;
  slot.compare_exchange_strong(expected, -1);
}

bool SendToneEvent(int fd, int pitch_hz) {
  input_event event{};
  event.type = EV_SND;
  event.code = SND_TONE;
  event.value = pitch_hz;
  ssize_t n;
  do {
    n = write(fd, &event, sizeof event);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof event);
}

bool CanSoundTones(int fd) {
  unsigned long sound_bits = 0;
  if (ioctl(fd, EVIOCGBIT(EV_SND, sizeof sound_bits), &sound_bits) < 0) {
    return false;
  }
  return (sound_bits >> SND_TONE) & 1UL;
}

}  // namespace

int ConsoleToneDivisor(double pitch_hz) {
  if (!(pitch_hz > 0)) {
    return 65535;
  }
  const double divisor = std::round(kPitInputHz / pitch_hz);
  return static_cast<int>(std::clamp(divisor, 1.0, 65535.0));
}

// --- Virtual console tone ---

ConsoleToneSpeaker::ConsoleToneSpeaker(int tty_fd) : tty_fd_(tty_fd) {
  console_tone_fd = tty_fd;
  RegisterEndSilencer(SilenceKernelTones);
}

ConsoleToneSpeaker::~ConsoleToneSpeaker() {
  (void)ToneOff();
  ClearIfEqual(console_tone_fd, tty_fd_);
}

bool ConsoleToneSpeaker::ToneOn(double pitch_hz) {
  // Silenced for an end or a stop: nothing sounds, and nothing has failed.
  if (!BeginToneSwitchOn()) return true;
  const bool on = ioctl(tty_fd_, KIOCSOUND, static_cast<unsigned long>(ConsoleToneDivisor(pitch_hz))) == 0;
  EndToneSwitchOn();
  return on;
}

bool ConsoleToneSpeaker::ToneOff() { return ioctl(tty_fd_, KIOCSOUND, 0UL) == 0; }

bool HasToneInputDevice(const std::string& sys_class_input) {
  bool found = false;
  const bool listed = ForEachDirectoryEntry(sys_class_input, [&](const std::string& name) {
    // A bitmap in hexadecimal words, the lowest word last.
    const std::string line = ReadSmallFile(sys_class_input + "/" + name + "/capabilities/snd");
    const std::size_t end = line.find_last_not_of(" \n");
    if (end == std::string::npos) return true;
    const std::size_t begin = line.find_last_of(' ', end) == std::string::npos ? 0 : line.find_last_of(' ', end) + 1;
    char* stop = nullptr;
    const std::string last = line.substr(begin, end + 1 - begin);
    const unsigned long bits = std::strtoul(last.c_str(), &stop, 16);
    if (stop == last.c_str() || *stop != '\0') return true;
    // The console's tone reaches devices that sound either (the kernel's
    // kd_mksound sends SND_TONE and SND_BELL).
    if (bits & ((1UL << SND_TONE) | (1UL << SND_BELL))) {
      found = true;
      return false;
    }
    return true;
  });
  // Unreadable sysfs: trust the console.
  return found || !listed;
}

namespace {

bool NoDevice(int error) { return error == ENOENT || error == ENODEV || error == ENXIO; }
bool Refused(int error) { return error == EACCES || error == EPERM; }

}  // namespace

std::string ConsoleToneWhyNot(int keyboard_type_error, int sound_error, bool has_tone_device) {
  if (keyboard_type_error != 0) {
    if (NoDevice(keyboard_type_error)) return "the virtual console's device is not there";
    if (Refused(keyboard_type_error)) return "no access to the virtual console";
    return "not a Linux virtual console";  // ENOTTY, EINVAL: a pty, a serial line
  }
  if (sound_error != 0) {
    if (NoDevice(sound_error)) return "no device to sound the tone";
    if (Refused(sound_error)) {
      return "no access: the virtual console is not this process's controlling terminal "
             "(or CAP_SYS_TTY_CONFIG is needed)";
    }
    return std::string("the virtual console refused the tone: ") + std::strerror(sound_error);
  }
  if (!has_tone_device) return "no device to sound the tone: no input device takes tones or bells (pcspkr not loaded?)";
  return {};
}

std::unique_ptr<SpeakerBackEnd> ProbeConsoleTone(int tty_fd, const std::string& sys_class_input, std::string* why_not) {
  if (tty_fd < 0) {
    if (why_not != nullptr) *why_not = "no terminal";
    return nullptr;
  }
  // KDGKBTYPE answers only on a virtual console; a pty (X terminal, SSH,
  // tmux) refuses it.
  char keyboard_type = 0;
  const int keyboard_type_error = ioctl(tty_fd, KDGKBTYPE, &keyboard_type) == 0 ? 0 : errno;
  // The tone needs the console to be our controlling terminal or
  // CAP_SYS_TTY_CONFIG (EPERM otherwise); switching it off asks harmlessly.
  const int sound_error = keyboard_type_error != 0 || ioctl(tty_fd, KIOCSOUND, 0UL) == 0 ? 0 : errno;
  // With no device to play it the ioctl succeeds in silence.
  const bool has_device = keyboard_type_error != 0 || sound_error != 0 || HasToneInputDevice(sys_class_input);
  std::string refusal = ConsoleToneWhyNot(keyboard_type_error, sound_error, has_device);
  if (!refusal.empty()) {
    if (why_not != nullptr) *why_not = std::move(refusal);
    return nullptr;
  }
  return std::make_unique<ConsoleToneSpeaker>(tty_fd);
}

// --- PC speaker input device ---

PcSpeakerDevice::PcSpeakerDevice(int fd) : fd_(fd) {
  pc_speaker_fd = fd;
  RegisterEndSilencer(SilenceKernelTones);
}

PcSpeakerDevice::~PcSpeakerDevice() {
  (void)ToneOff();
  ClearIfEqual(pc_speaker_fd, fd_);
  close(fd_);
}

bool PcSpeakerDevice::ToneOn(double pitch_hz) {
  // The driver takes whole hertz (and treats values outside 21..32766 as off).
  const double hz = std::clamp(std::round(pitch_hz), 1.0, static_cast<double>(INT_MAX));
  if (!BeginToneSwitchOn()) return true;  // silenced for an end or a stop
  const bool on = Send(static_cast<int>(hz));
  EndToneSwitchOn();
  return on;
}

bool PcSpeakerDevice::ToneOff() { return Send(0); }

bool PcSpeakerDevice::Send(int pitch_hz) { return SendToneEvent(fd_, pitch_hz); }

std::unique_ptr<SpeakerBackEnd> ProbePcSpeakerDevice(const std::string& by_path_dir) {
  constexpr std::string_view kSuffix = "-event-spkr";
  std::unique_ptr<SpeakerBackEnd> made;
  ForEachDirectoryEntry(by_path_dir, [&](const std::string& name) {
    if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      return true;
    }
    // O_NONBLOCK: a write must never hold up the player's thread.
    const int fd = open((by_path_dir + "/" + name).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    if (!CanSoundTones(fd)) {
      close(fd);
      return true;
    }
    made = std::make_unique<PcSpeakerDevice>(fd);
    return false;
  });
  return made;
}

void SilenceKernelTones() noexcept {
  const int saved_errno = errno;
  if (const int fd = console_tone_fd.load(); fd >= 0) {
    ioctl(fd, KIOCSOUND, 0UL);
  }
  if (const int fd = pc_speaker_fd.load(); fd >= 0) {
    SendToneEvent(fd, 0);
  }
  errno = saved_errno;
}

}  // namespace mkd
