// The terminal shell: the process's terminal as one object. Raw mode, the
// start-up query, the size, writing output and waiting for input.
//
// After the start-up query it decodes nothing: input comes out as raw bytes
// for the key decoder, and output goes in as the renderer's bytes. During
// the query the bytes go through the caller's key decoder, which tells the
// terminal's answers from the keys typed meanwhile. The give-back on every
// end is in terminal_restore.h.
//
// Threads: WaitForInput on one thread (the input thread), Write on one thread
// (it may be another), Wake, Size and SetRestoreCursor from any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>

#include "key_decoder.h"
#include "screen_types.h"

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

// How long the start waits for the cursor report: 200 ms on a local
// terminal, 1 s when SSH_CONNECTION or SSH_TTY is set.
int CursorQueryTimeoutMs(std::string_view ssh_connection, std::string_view ssh_tty);

class Terminal {
 public:
  // Touches nothing yet. The program passes 0 and 1.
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

  // One write() for the whole buffer (more only when the terminal takes it
  // in parts). After a hang-up (EIO) or a vanished reader (EPIPE) every
  // write is a no-op.
  void Write(std::string_view bytes);
  bool OutputLost() const { return output_lost_.load(); }

  // Blocks until something happens; no timeout when `timeout_ms` is empty,
  // which is how the program idles at no cost. Pending notices (resize,
  // resume, wake) are reported before bytes, one per call.
  ReadResult WaitForInput(std::optional<int> timeout_ms, std::string& bytes);

  // Makes a blocked (or the next) WaitForInput return Woken.
  void Wake();

  // Where the give-back leaves the cursor: the model's cursor position.
  void SetRestoreCursor(ScreenPos position);

  // The orderly end: cursor placed, colours and modes given back, cursor
  // visible, the termios found at Start set again. Idempotent.
  void Restore();

 private:
  std::string ReadPending();
  void Query(std::string_view out, int query_timeout_ms, KeyDecoder& decoder, KeyDecoder::Sink& sink,
             const TerminalStart& found);

  int input_fd_;
  int output_fd_;
  bool input_is_tty_;
  bool output_is_tty_;
  InputMode mode_ = InputMode::Unchanged;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  bool started_ = false;
  bool restore_installed_ = false;
  bool input_ended_ = false;
  std::atomic<bool> output_lost_{false};
  std::atomic<bool> wake_requested_{false};
  std::string give_back_;
  std::string reenter_;
};

}  // namespace mkd
