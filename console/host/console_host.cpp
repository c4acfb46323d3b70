#include "host/console_host.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/key_recorder.h"
#include "core/renderer.h"
#include "core/terminal_profile.h"
#include "host/host_log.h"
#include "modules/module_loader.h"
#include "platform/async_signals.h"
#include "platform/loaded_code.h"
#include "services/failure_message.h"
#include "sound/speaker_select.h"
#include "sound/tone_player.h"
#include "terminal/terminal.h"

namespace mkd {
namespace {

// Always 80 columns: the menu and the sessions are laid out for 80, and a
// 40-column screen would wrap that layout into a mess. A narrower terminal
// shows the renderer's size notice until it is made wide enough, and then
// the whole screen; a width fixed at 40 at the start could never show it.
constexpr int kScreenWidth = kMaxWidth;

}  // namespace

struct ConsoleHost::Impl final : Display, KeyRecorder::Host {
  Impl(int tty_fd, const Environment& environment)
      : env(environment),
        terminal(tty_fd),
        terminal_env{env.Value(EnvVar::Term), env.Value(EnvVar::ColorTerm), env.Value(EnvVar::Sty),
                     env.Value(EnvVar::Tmux)},
        renderer(DetectColourMode(terminal_env), 0, 0, DetectEraseMode(terminal_env)),
        speaker(MakeSystemSpeaker(
            terminal.OutputFd(), [this] { RingBell(); }, env)),
        tones(*speaker),
        console({*this, tones, exit, &loader, [this](std::string_view words) {
                   log.Note("failure", words);
                   WriteStderrLine(words);
                 }}) {}

  void Open() {
    const TerminalSize size = terminal.Size();
    renderer.Resize(size.rows, size.columns);
    std::string start;
    renderer.AppendStart(start);
    // Keys typed before the program started or during the query were
    // pressed before any key was trapped: they are decoded in Start, on the
    // program thread, so they are ordinary keys whatever the threads' timing.
    const ColourMode from_environment = renderer.Colours();
    const int query_timeout_ms = CursorQueryTimeoutMs(env.RemoteSession());
    const TerminalStart found = terminal.Start(start, renderer.GiveBackBytes(), query_timeout_ms, recorder.Decoder(),
                                               recorder, ColourQuestions(from_environment, terminal_env));
    renderer.SetColours(ChooseColourMode(from_environment, found.replies));
    console.OpenScreen(kScreenWidth, found.cursor.value_or(ScreenPos{1, 1}));
    renderer.Adopt(console.Screen());
    terminal.SetRestoreCursor(renderer.TerminalCursor(console.Screen()));
    if (log.On()) NoteStart(log, env, terminal, renderer, size, found, query_timeout_ms, from_environment);
    try {
      // The program thread alone takes the asynchronous signals.
      const AsyncSignalsBlocked blocked;
      input = std::thread([this] {
        const ThreadSignalStack signal_stack;  // a fault on it still gives the terminal back
        recorder.Run();
      });
    } catch (const std::system_error& e) {
      throw StartRefused{std::string("cannot start the key reader: ") + e.code().message()};
    }
  }

  // ---- KeyRecorder::Host (recording thread, or the program thread at start) ----
  // Blocks on the terminal; a continue after a stop and a resize both
  // repaint, a Wake() while the host goes ends the loop.
  KeyRecorder::Got WaitForInput(std::optional<int> timeout_ms, std::string& bytes) override {
    switch (terminal.WaitForInput(timeout_ms, bytes)) {
      case ReadResult::Bytes: return KeyRecorder::Got::Bytes;
      case ReadResult::Timeout: return KeyRecorder::Got::Timeout;
      case ReadResult::Resumed:
        tones.Resumed();  // the stop silenced the kernel's tone
        return KeyRecorder::Got::Resized;
      case ReadResult::Resized: return KeyRecorder::Got::Resized;
      case ReadResult::Ended:
        if (!terminal.HungUp()) return KeyRecorder::Got::Ended;
        // Nobody hears the tones any more, nor sees the keys typed ahead
        // handled: the program ends at once.
        tones.Mute();
        return KeyRecorder::Got::HungUp;
      case ReadResult::Woken: return stopping ? KeyRecorder::Got::Stopped : KeyRecorder::Got::Woken;
    }
    return KeyRecorder::Got::Woken;
  }
  KeyDecoder::Millis NowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  // The beep, unless 32 tones wait already.
  void Overflowed() override { tones.TryPlay(BeepTone()); }
  void OnReply(const TerminalReply& reply) override {  // a late answer to the start-up query
    if (log.On()) NoteLateReply(log, reply);
  }
  void AfterDecode(std::uint32_t dropped_before, std::uint32_t dropped_now, std::string_view bytes) override {
    if (log.On()) dropped_notes.After(log, dropped_before, dropped_now, bytes);
  }

  // The terminal's bell, from the tone player's or the sound worker's
  // thread: it goes out between two frames, never inside one, and never
  // waits for a stalled terminal (the terminal's write takes what fits and
  // leaves the rest to go in order).
  void RingBell() { terminal.Write("\a"); }

  // ---- Display (program thread) ----
  void Flush(const TextScreen& screen) override {
    // Output the terminal never took was dropped: paint everything again.
    if (terminal.TakeRepaintNotice()) Invalidate();
    for (int attempt = 0; attempt < 2; ++attempt) {
      out.clear();
      renderer.Render(screen, out);
      const bool whole = whole_frame;
      whole_frame = false;
      terminal.WriteFrame(out, whole);
      // No room for this frame behind the ones still waiting: the whole
      // screen at once instead, which takes their place.
      if (!terminal.TakeRepaintNotice()) break;
      Invalidate();
    }
    terminal.SetRestoreCursor(renderer.TerminalCursor(screen));
  }
  void Invalidate() override {
    const TerminalSize size = terminal.Size();
    renderer.Resize(size.rows, size.columns);
    whole_frame = true;  // the next frame paints everything from nothing
    if (log.On()) NoteSize(log, renderer, size);
  }
  void Restore(const TextScreen& screen) override {
    out.clear();
    if (renderer.AppendBlankEnd(screen, out)) {
      terminal.Write(out);
      terminal.SetRestoreCursor({1, 1});
    } else {
      terminal.SetRestoreCursor(renderer.TerminalCursor(screen));
    }
    terminal.Restore();
    if (const std::string said = log.EndReport(); !said.empty()) WriteStderrLine("MALKORIDAN_LOG: " + said);
  }

  const Environment& env;                   // the process's, read once
  const DiagnosticLog& log = ProcessLog();  // first: it notes what the others choose
  // Declared so that nothing outlives what it uses: the tones and the
  // speaker ring the bell through the terminal and are destroyed first; the
  // console, which holds all of them, goes before them.
  Terminal terminal;
  const TerminalEnvironment terminal_env;  // views into env
  Renderer renderer;
  std::unique_ptr<Speaker> speaker;
  TonePlayer tones;
  SystemExit exit;
  ModuleLoader loader;
  Console console;
  KeyRecorder recorder{console.Keys(), *this};
  std::string out;
  bool whole_frame = false;  // the program thread's: the renderer was invalidated
  std::atomic<bool> stopping{false};
  DroppedInputNotes dropped_notes;  // the recording thread's, used only while the log is on
  std::thread input;                // joined before any of the above goes
};

namespace {

// The terminal to show the screen on, or the refusal to start.
int AcquireTerminal(const Environment& env) {
  TerminalDevice device = OpenProcessTerminal(env.Value(EnvVar::Term));
  if (device.fd < 0) throw StartRefused{std::move(device.refusal)};
  return device.fd;
}

}  // namespace

namespace {

// The console whose screen a faulting module's last output is shown on.
std::atomic<Console*> g_fault_console{nullptr};

void FlushAfterModuleFault() {
  Console* console = g_fault_console.load();
  if (console != nullptr && console->OnProgramThread()) console->Flush();
}

}  // namespace

ConsoleHost::ConsoleHost(const Environment& env) : impl_(std::make_unique<Impl>(AcquireTerminal(env), env)) {
  impl_->Open();
  g_fault_console.store(&impl_->console);
  SetFaultFlush(&FlushAfterModuleFault);
}

ConsoleHost::~ConsoleHost() {
  SetFaultFlush(nullptr);
  g_fault_console.store(nullptr);
  // The program ends through EndProgram and never gets here; a host that is
  // destroyed (a failed start) stops its thread and gives the terminal back.
  impl_->stopping = true;
  impl_->terminal.Wake();
  impl_->console.Keys().InputEnded();
  if (impl_->input.joinable()) impl_->input.join();
  impl_->terminal.Restore();
}

Console& ConsoleHost::Services() { return impl_->console; }

}  // namespace mkd
