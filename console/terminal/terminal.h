// The terminal shell: the process's terminal as one object. Raw mode, the
// start-up query, the size, writing output and waiting for input.
//
// After the start-up query it decodes nothing: input comes out as raw bytes
// for the key decoder, and output goes in as the renderer's bytes. During
// the query the bytes go through the caller's key decoder, which tells the
// terminal's answers from the keys typed meanwhile. The give-back on every
// end is in terminal_restore.h.
//
// It works on private, close-on-exec open file descriptions of the terminal
// (the process's controlling terminal, /dev/tty, whatever standard input and
// output are), so that a module closing or redirecting descriptors 0 and 1
// changes nothing here, and so that its descriptors can be non-blocking
// without touching the shell's. Output never waits on the terminal: what it
// does not take at once waits in order in a bounded backlog that the input
// thread's poll() hands on as the terminal takes it (a terminal stopped by
// XOFF or by a stopped reader holds up no thread).
//
// A module may still close the descriptor numbers and open files of its own
// that get them, or put /dev/null over them: before each write and each read
// the descriptor is checked to be the same file as at the start (device and
// inode, one fstat), and where it is not, the terminal is opened again by
// its name (/dev/tty, or the name standard output had) and used from then
// on; the stale number is left to the module. Terminal bytes go nowhere else.
//
// Threads: WaitForInput on one thread (the input thread); Write, Wake, Size
// and SetRestoreCursor from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <termios.h>
#include <time.h>

#include "core/key_decoder.h"
#include "core/screen_types.h"
#include "terminal/terminal_restore.h"

namespace mkd {

enum class ReadResult {
  Bytes,    // bytes were appended
  Timeout,  // the timeout passed with no input
  Resized,  // SIGWINCH: read Size() again and repaint everything
  Resumed,  // continued after a stop: repaint everything (the size may have changed too)
  Ended,    // end of input or the terminal hung up; every later call says so too
  Woken,    // Wake() was called
};

enum class InputMode {
  Raw,        // every key arrives at once as bytes; no echo, no signals from keys
  Unchanged,  // input is not a terminal, or it refused raw mode
};

struct TerminalSize {
  int rows = 0;  // 0 with `columns` 0: unknown
  int columns = 0;
};

struct TerminalStart {
  // Where the terminal's cursor stood (1-based), when it answered in time.
  std::optional<ScreenPos> cursor;
  // Everything else the terminal answered before the DA1 reply, in order:
  // what it says about itself and its colours. The replies never reach the
  // keys; the keys typed before the program started or during the wait went
  // to the caller's sink as they were decoded.
  std::vector<TerminalReply> replies;
  bool answered = false;  // the DA1 reply came: the terminal took the questions in
};

// The terminal the program shows its screen on, as a private descriptor
// (read, write, non-blocking, close-on-exec), or why there is none.
struct TerminalDevice {
  int fd = -1;
  std::string refusal;  // plain words for stderr, without the program's name
};
// The controlling terminal (/dev/tty), whatever standard input and output
// are, when what opens there is a terminal; without one (setsid, a daemon),
// or where /dev/tty is something else, a terminal on standard output or
// input; else none. `term` is TERM: a terminal that cannot place the cursor
// ("dumb") is refused too.
TerminalDevice OpenProcessTerminal(std::string_view term);

// Opens /dev/null onto whichever of descriptors 0 to 2 is closed, so that no
// descriptor of the program's own takes the place of one (a closed stdin
// would otherwise become the first pipe, and a module's "keyboard").
void ReserveStandardDescriptors();

// How long the start waits for the cursor report: 200 ms on a local
// terminal, 1 s in a remote session (Environment::RemoteSession).
int CursorQueryTimeoutMs(bool remote_session);

// How often the input wait reads the size of a terminal that is not the
// controlling one (and so sends no SIGWINCH).
inline constexpr int kSizeWatchMs = 250;

// Where a terminal's parser stands in the bytes this program writes: between
// two sequences or characters, or inside one (CSI, DCS up to its ST, the
// Linux console's palette OSC, a UTF-8 character).
class OutputScan {
 public:
  void Feed(std::string_view bytes) {
    for (const char c : bytes) Step(static_cast<std::uint8_t>(c));
  }
  void Step(std::uint8_t byte);
  bool Between() const { return state_ == State::Ground; }

 private:
  enum class State : std::uint8_t { Ground, Utf8, Escape, Csi, String, StringEscape, OscIntro, Palette };
  State state_ = State::Ground;
  std::uint8_t left_ = 0;  // bytes still due in Utf8 and Palette
};

class Terminal {
 public:
  // Takes `tty_fd` over (from OpenProcessTerminal). Touches nothing yet.
  explicit Terminal(int tty_fd);
  // Works on private duplicates of both, leaving the originals as they are.
  Terminal(int input_fd, int output_fd);
  // Gives the terminal back (if Restore has not) and puts back the signal
  // handlers found at Start.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Enters raw mode when the input is a terminal (checked: the mode must
  // read back as set), installs the give-back path for every end, writes
  // `start_bytes`, `questions` and the cursor query in one write and waits
  // up to `query_timeout_ms` for the answer. The query is skipped unless
  // input and output are both terminals. A terminal that never answers
  // costs the timeout once. Keys typed before the start or during the wait
  // are decoded by `decoder` into `keys` on the calling thread; a sequence
  // still unfinished at the end stays held in `decoder`. Called once.
  TerminalStart Start(std::string_view start_bytes, std::string_view give_back_bytes, int query_timeout_ms,
                      KeyDecoder& decoder, KeyDecoder::Sink& keys, std::string_view questions = {});

  InputMode Mode() const { return mode_; }
  bool InputIsTerminal() const { return input_is_tty_; }
  bool OutputIsTerminal() const { return output_is_tty_; }

  // TIOCGWINSZ of the output, else of the input; {0, 0} when neither knows.
  TerminalSize Size() const;

  // Hands the bytes to the terminal in order, after any earlier ones, and
  // returns without waiting: what the terminal does not take now goes as it
  // takes it. After a hang-up (EIO) or a vanished reader (EPIPE) every write
  // is a no-op; once the terminal is given back (an end, a stop) nothing
  // more is written until it is taken again. A terminal that takes nothing
  // while the backlog reaches its bound (1 MiB) loses the newest bytes, and
  // TakeRepaintNotice says so.
  void Write(std::string_view bytes);
  // As Write, for a frame of the screen. A `whole` frame paints everything
  // from nothing (after a resize, a resume or a drop), so the frames still
  // waiting are of no use any more: it takes their place, behind the
  // sequence or character the terminal is in the middle of and behind the
  // other bytes still waiting (the bell, the modes). So a storm of resizes
  // on a stalled or slow terminal queues one repaint, not one per resize.
  void WriteFrame(std::string_view bytes, bool whole);
  bool OutputLost() const { return output_lost_.load(); }
  // The terminal hung up (EIO or the end of input on a terminal, a hang-up
  // on its output): nothing more is read or written, and WaitForInput says
  // Ended at once, before any notice.
  bool HungUp() const { return hung_up_.load(); }
  // Bytes written but not yet taken by the terminal.
  bool OutputPending() const { return output_pending_.load(); }
  // Output was dropped: everything must be painted again.
  bool TakeRepaintNotice() { return repaint_.exchange(false); }
  // The descriptor the output goes to (for the console tone's ioctl).
  int OutputFd() const { return output_fd_.load(); }

  // Blocks until something happens; no timeout when `timeout_ms` is empty,
  // which is how the program idles at no cost. Pending notices (resize,
  // resume, wake) are reported before bytes, one per call. Without a
  // controlling terminal no SIGWINCH ever comes: the wait then reads the
  // size itself, on entry and every kSizeWatchMs, and says Resized when it
  // changed. Output that was dropped and not painted over by a whole frame
  // since counts as a resize once the terminal has taken everything
  // waiting: the screen is painted whole then, with no key needed.
  ReadResult WaitForInput(std::optional<int> timeout_ms, std::string& bytes);
  // Whether the wait watches the size itself (no controlling terminal).
  bool WatchesSize() const { return watch_size_; }

  // Makes a blocked (or the next) WaitForInput return Woken.
  void Wake();

  // Where the give-back leaves the cursor: the model's cursor position.
  void SetRestoreCursor(ScreenPos position);

  // The orderly end: the output still waiting goes out while the terminal
  // takes it, for 1 s at most; then the termios found at Start, cursor
  // placed, colours and modes given back, cursor visible. A terminal that
  // still takes output but has not taken it all by then (a slow link) gets
  // the give-back in place of the stale frames, right behind the sequence
  // or character it is in the middle of. Idempotent.
  void Restore();

 private:
  std::string ReadPending();
  void Query(std::string_view out, int query_timeout_ms, KeyDecoder& decoder, KeyDecoder::Sink& sink,
             const TerminalStart& found);
  // One wait for input that also lets waiting output go. Returns ppoll()'s
  // result; `input_events` holds what the input side reported (0 when only
  // output was ready).
  // `input` is the input's descriptor, checked by the caller.
  int PollOnce(int input, const struct timespec* timeout, const sigset_t* mask, short& input_events);
  bool ReadReady(std::string& bytes);
  void DrainOutput();
  void DrainLocked();
  // True when it wrote the give-back bytes itself (in place of stale frames).
  bool FinishOutput();
  // False when nothing went in: dropped (no room), or no more output.
  bool Append(std::string_view bytes, bool kept);
  // The first offset of backlog_, at or after what the terminal has taken,
  // that lies between two sequences or characters.
  std::size_t NextBoundaryLocked();
  void ForgetSentLocked();
  // A read on the input ended (0 or an error): the end of input, and on a
  // terminal its hang-up.
  void InputGone();
  // A watched size that changed since the last look.
  bool SizeChanged();
  void MarkHungUp();

  // The descriptor, checked to be the terminal still (opened again where it
  // is not); -1 when it is gone and cannot be opened again.
  int Checked(std::atomic<int>& fd, const TerminalIdentity& identity) const;
  int CheckedInput() const { return Checked(input_fd_, input_identity_); }
  int CheckedOutput() const { return Checked(output_fd_, output_identity_); }

  // Owned (output_fd_ unless the same as input_fd_); a number a module took
  // over is left to it and replaced by a new descriptor.
  mutable std::atomic<int> input_fd_;
  mutable std::atomic<int> output_fd_;
  TerminalIdentity input_identity_;
  TerminalIdentity output_identity_;
  std::string reopen_path_;  // the terminal's name
  mutable std::mutex reopen_mutex_;
  bool input_is_tty_;
  bool output_is_tty_;
  InputMode mode_ = InputMode::Unchanged;
  bool started_ = false;
  bool restore_installed_ = false;
  bool input_ended_ = false;
  bool after_notice_ = false;  // the last wait returned a notice: bytes go first now
  bool watch_size_ = false;    // not the controlling terminal: no SIGWINCH comes
  TerminalSize watched_size_;  // the size the last look found
  std::atomic<bool> wake_requested_{false};
  std::string give_back_;
  std::string reenter_;

  mutable std::mutex output_mutex_;  // one writer at a time, in order
  std::string backlog_;              // written but not yet taken
  std::size_t backlog_sent_ = 0;     // of backlog_, taken already
  std::size_t backlog_kept_ = 0;     // of backlog_, the part a whole frame does not replace
  // Where the terminal's parser stands after backlog_'s first
  // `backlog_scanned_` bytes (read only when a frame is replaced).
  OutputScan scan_;
  std::size_t backlog_scanned_ = 0;
  std::optional<ScreenPos> restore_cursor_;
  bool give_back_queued_ = false;  // the end put the give-back bytes in the backlog
  std::atomic<bool> output_pending_{false};
  std::atomic<bool> output_lost_{false};
  std::atomic<bool> hung_up_{false};
  std::atomic<bool> repaint_{false};
  bool unpainted_drop_ = false;  // output was dropped and no whole frame has gone in since
  std::atomic<bool> drained_after_drop_{false};
};

}  // namespace mkd
