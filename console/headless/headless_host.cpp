/*
 * Runs the console on a key script and a simulated clock, and prints the resulting screen to
 * stdout as text or JSON. ParseKeys turns the script into steps, each holding either key bytes or
 * a number of ticks. When the program wants a key, AwaitKeys feeds steps through the recorder's
 * decoder until one is queued, or reports the end of input. Exit prints the output and ends the
 * process.
 */
#include "headless/headless_host.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "core/cp437.h"
#include "core/key_recorder.h"
#include "modules/module_loader.h"
#include "sound/speaker.h"
#include "sound/tone_player.h"

namespace mkd {
namespace {

// A key's name and what an xterm sends for it, unmodified; modified forms
// are made from these (ModifiedBytes).
struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};
// clang-format off
constexpr NamedKey kNamedKeys[] = {
    {"Enter", "\r"},        {"Esc", "\x1b"},       {"Backspace", "\x7f"}, {"Tab", "\t"},
    {"Up", "\x1b[A"},       {"Down", "\x1b[B"},    {"Right", "\x1b[C"},   {"Left", "\x1b[D"},
    {"Home", "\x1b[H"},     {"End", "\x1b[F"},     {"Insert", "\x1b[2~"}, {"Delete", "\x1b[3~"},
    {"PageUp", "\x1b[5~"},  {"PageDown", "\x1b[6~"},
    {"F1", "\x1bOP"},       {"F2", "\x1bOQ"},      {"F3", "\x1bOR"},      {"F4", "\x1bOS"},
    {"F5", "\x1b[15~"},     {"F6", "\x1b[17~"},    {"F7", "\x1b[18~"},    {"F8", "\x1b[19~"},
    {"F9", "\x1b[20~"},     {"F10", "\x1b[21~"},   {"F11", "\x1b[23~"},   {"F12", "\x1b[24~"},
};
// clang-format on

// xterm's modified form: CSI 1;m X for SS3 X and CSI X, CSI n;m ~ for CSI n ~.
std::optional<std::string> ModifiedBytes(std::string_view bytes, char modifier) {
  const std::string m(1, modifier);
  // Three bytes are an introducer and a final letter, so Up with '2' becomes ESC [1;2A and F1 with
  // '5' becomes ESC [1;5P. Delete takes the branch below and gives ESC [3;5~. Single-byte keys
  // such as Tab match neither and have no modified form.
  if (bytes.size() == 3 && (bytes.substr(0, 2) == "\x1bO" || bytes.substr(0, 2) == "\x1b[")) {
    return "\x1b[1;" + m + std::string(1, bytes[2]);
  }
  if (bytes.size() >= 4 && bytes.substr(0, 2) == "\x1b[" && bytes.back() == '~') {
    return std::string(bytes.substr(0, bytes.size() - 1)) + ";" + m + "~";
  }
  return std::nullopt;
}

std::optional<std::string> BytesOfName(std::string_view name) {
  if (name == "lt") return std::string("<");
  // Control letters are computed, since the table holds no letters: C-a is byte 1, C-z is 26, and
  // C-m is 13, the same as Enter. This must come before the prefix is stripped below, or they
  // would be looked up and rejected.
  if (name.size() == 3 && name.substr(0, 2) == "C-" && name[2] >= 'a' && name[2] <= 'z') {
    return std::string(1, static_cast<char>(name[2] - 'a' + 1));
  }
  char modifier = 0;
  // One prefix is removed, so modifiers do not combine: C-S-Up leaves S-Up, which is not in the
  // table.
  if (name.size() > 2 && name[1] == '-') {
    switch (name[0]) {
      case 'S': modifier = '2'; break;
      case 'A': modifier = '3'; break;
      case 'C': modifier = '5'; break;
      default: return std::nullopt;
    }
    name.remove_prefix(2);
  }
  for (const NamedKey& key : kNamedKeys) {
    if (key.name != name) continue;
    if (modifier == 0) return std::string(key.bytes);
    return ModifiedBytes(key.bytes, modifier);
  }
  return std::nullopt;
}

// A clock for the tone player that runs only when the program waits: time
// jumps to the next alarm whenever the program would block on the tones,
// and a <wait:N> moves it on by N ticks. All on the program thread.
class RunTimeClock final : public ToneClock {
 public:
  TimePoint Now() const override { return now_; }
  // Holds a single alarm: a new one replaces the pending one without calling it.
  bool SetAlarm(TimePoint deadline, std::function<void()> on_alarm) override {
    deadline_ = deadline;
    on_alarm_ = std::move(on_alarm);
    return true;
  }
  void CancelAlarm() override {
    deadline_.reset();
    on_alarm_ = nullptr;
  }
  // Alarms run inside Wait and Advance on the caller's own thread, so there is no other thread to
  // wait for.
  void AwaitAlarmIdle() override {}
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& /*cv*/,
            const std::function<bool()>& ready) override {
    // Each alarm may make the condition true, so it is tested again after every one. With no alarm
    // pending nothing here could change it, and the wait returns even if it is still false.
    while (!ready() && deadline_) {
      // The callback runs without the lock, so one that takes the same mutex does not deadlock;
      // ready() is called with it held again.
      lock.unlock();
      FireNext();
      lock.lock();
    }
  }
  void Advance(std::chrono::nanoseconds by) {
    // Fixed before the loop because FireNext moves now_. Alarms set by a callback count too:
    // advancing by 100 with one due at 30 that sets another for 80 fires both, each at its own
    // time.
    const TimePoint target = now_ + by;
    while (deadline_ && *deadline_ <= target) FireNext();
    now_ = target;
  }

 private:
  void FireNext() {
    // An alarm set for a moment already past fires now; the clock does not go back. Callers must
    // have checked that a deadline is set.
    now_ = std::max(now_, *deadline_);
    // Cleared before the call, because the callback may set the next alarm and clearing afterwards
    // would wipe it.
    deadline_.reset();
    std::function<void()> alarm = std::move(on_alarm_);
    on_alarm_ = nullptr;
    if (alarm) alarm();
  }

  TimePoint now_{std::chrono::hours(1)};
  std::optional<TimePoint> deadline_;
  std::function<void()> on_alarm_;
};

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Working byte by byte is enough for UTF-8: the bytes of a multi-byte character are all 0x80
    // or above and match neither of these.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

// Stops at the first mistake with the error set. The steps read before it stay in the result, so
// callers must look at the error first.
ParsedKeys ParseKeys(std::string_view script) {
  ParsedKeys parsed;
  while (!script.empty()) {
    if (script.front() != '<') {
      parsed.steps.push_back({std::string(1, script.front()), 0});
      script.remove_prefix(1);
      continue;
    }
    const std::size_t close = script.find('>');
    if (close == std::string_view::npos) {
      parsed.error = "'<' without its '>' (a '<' typed as it is is <lt>)";
      return parsed;
    }
    const std::string_view name = script.substr(1, close - 1);
    script.remove_prefix(close + 1);
    if (name.starts_with("wait:")) {
      const std::string_view digits = name.substr(5);
      std::int64_t ticks = 0;
      bool good = !digits.empty() && digits.size() <= 9;
      for (const char d : digits) {
        good = good && d >= '0' && d <= '9';
        ticks = ticks * 10 + (d - '0');
      }
      if (!good) {
        parsed.error = "<" + std::string(name) + ">: a wait is <wait:N>, N ticks from 0 to 999999999";
        return parsed;
      }
      // Empty bytes are what marks a step as a wait for AwaitKeys; steps for keys always have at
      // least one byte.
      parsed.steps.push_back({"", ticks});
      continue;
    }
    std::optional<std::string> bytes = BytesOfName(name);
    if (!bytes) {
      parsed.error = "<" + std::string(name) + ">: no key of this name (a '<' typed as it is is <lt>)";
      return parsed;
    }
    parsed.steps.push_back({std::move(*bytes), 0});
  }
  return parsed;
}

std::string ScreenText(const TextScreen& screen) {
  std::string out;
  for (int row = 1; row <= kScreenRows; ++row) {
    std::string line;
    for (int column = 1; column <= screen.Width(); ++column) line += Cp437ToUtf8(screen.At(row, column).glyph);
    // On a blank row nothing is found, and npos + 1 wraps to 0, so the whole line is erased; the
    // row still gives its newline.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    out += '\n';
  }
  return out;
}

std::string ScreenJson(const TextScreen& screen) {
  const ScreenState& state = screen.State();
  std::string out = "{\"cursor\":{\"row\":" + std::to_string(state.cursor.row) +
                    ",\"column\":" + std::to_string(state.cursor.column) +
                    ",\"visible\":" + (state.cursor_visible ? "true" : "false") + "},\"rows\":[";
  for (int row = 1; row <= kScreenRows; ++row) {
    out += row == 1 ? "[" : ",[";
    for (int column = 1; column <= screen.Width(); ++column) {
      const Cell& cell = screen.At(row, column);
      if (column > 1) out += ',';
      out += "{\"glyph\":";
      AppendJsonString(out, Cp437ToUtf8(cell.glyph));
      // The mask 7 keeps the blink bit out of the background: 0x94 gives fg 4, bg 1, blink true.
      out += ",\"fg\":" + std::to_string(cell.attribute & 0x0F) +
             ",\"bg\":" + std::to_string((cell.attribute >> 4) & 7) +
             ",\"blink\":" + ((cell.attribute & 0x80) != 0 ? "true" : "false") + "}";
    }
    out += ']';
  }
  return out + "]}";
}

struct HeadlessHost::Impl final : Display, ProcessExit, KeyRecorder::Host {
  Impl(std::vector<KeyStep> script, ScreenOutput how)
      : keys(std::move(script)),
        output(how),
        tones(speaker, clock),
        console({*this, tones, *this, &loader, [](std::string_view words) { WriteStderrLine(words); }}) {
    console.OpenScreen(kMaxWidth, {1, 1});
  }

  // ---- Display ----
  void Flush(const TextScreen& /*screen*/) override {}
  void Invalidate() override {}
  void Restore(const TextScreen& /*screen*/) override {}
  // The program waits for a key: the script types until one is queued (a
  // trapped key is taken out at once, and a wait only lets time pass), or
  // ends the input.
  void AwaitKeys(const TextScreen& screen) override {
    // Taken before any step is fed, so it shows what the program had drawn when it asked for the
    // key.
    if (output == ScreenOutput::Json) waits.push_back(ScreenJson(screen));
    Keyboard& keyboard = console.Keys();
    // Ends at the first queued key; next keeps its place, and the remaining steps serve later
    // waits.
    while (keyboard.QueuedKeys() == 0) {
      if (next == keys.size()) {
        keyboard.InputEnded();
        return;
      }
      const KeyStep& step = keys[next++];
      if (step.bytes.empty()) {
        // Both times must move together: clock fires the tone alarms that fall due, while now_ms
        // is the time the decoder is given.
        clock.Advance(TicksToDuration(step.wait_ticks));
        now_ms += TicksToDuration(step.wait_ticks).count() / 1'000'000;
        continue;
      }
      recorder.Decoder().Feed(step.bytes, now_ms, recorder);
      // Each key stands alone: a lone Esc is settled as the Esc key.
      if (recorder.Decoder().Deadline()) {
        now_ms = *recorder.Decoder().Deadline();
        recorder.Decoder().Expire(now_ms, recorder);
      }
      ++now_ms;
    }
  }

  // ---- ProcessExit: the last screen, then the program's status ----
  [[noreturn]] void Exit(int status) override {
    std::string out;
    if (output == ScreenOutput::Json) {
      out = "{\"waits\":[";
      for (std::size_t i = 0; i < waits.size(); ++i) out += (i == 0 ? "" : ",") + waits[i];
      out += "],\"last\":" + ScreenJson(console.Screen()) + ",\"status\":" + std::to_string(status) + "}\n";
    } else {
      out = ScreenText(console.Screen());
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // _exit runs no destructors or exit handlers and does not flush stdio, so without this flush
    // buffered output would be lost.
    std::fflush(stdout);
    _exit(status);
  }

  // ---- KeyRecorder::Host: only the decoder's sink is used ----
  KeyRecorder::Got WaitForInput(std::optional<int> /*timeout_ms*/, std::string& /*bytes*/) override {
    // Keys arrive through AwaitKeys, so a wait made here reports the end at once instead of
    // blocking.
    return KeyRecorder::Got::Ended;
  }
  KeyDecoder::Millis NowMs() const override { return now_ms; }
  void Overflowed() override { tones.TryPlay(BeepTone()); }

  std::vector<KeyStep> keys;
  std::size_t next = 0;
  ScreenOutput output;
  std::vector<std::string> waits;  // the screen at each wait for keys (JSON)
  KeyDecoder::Millis now_ms = 1;
  // Declaration order matters from here on: tones refers to the speaker and clock, console to
  // tones and loader, and recorder to the console's keyboard. Each is built after what it uses and
  // destroyed before it.
  RunTimeClock clock;
  SilentSpeaker speaker;
  TonePlayer tones;
  ModuleLoader loader;
  Console console;
  KeyRecorder recorder{console.Keys(), *this};
};

HeadlessHost::HeadlessHost(std::vector<KeyStep> keys, ScreenOutput output)
    : impl_(std::make_unique<Impl>(std::move(keys), output)) {}

// Defined where Impl is complete, which destroying the owned object requires.
HeadlessHost::~HeadlessHost() = default;

// The reference points into the host's own Impl and must not outlive the host.
Console& HeadlessHost::Services() { return impl_->console; }

}  // namespace mkd
