// The terminal shell against a real pseudo-terminal: the test holds the
// master side and plays the terminal (answering the cursor query, typing,
// hanging up); the shell runs on the slave side as the program would on its
// tty. Endings by signal run in a forked child (PtyChild::Run).
#include "terminal/terminal.h"

#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "pty_child.h"
#include "sound/speaker_kernel.h"
#include "terminal/terminal_restore.h"

namespace mkd {
namespace {

constexpr std::string_view kStart = "\x1b[?25l\x1b[?7l";
constexpr std::string_view kGiveBack = "\x1b[0m\x1b[?7h\x1b[?25h";
constexpr std::string_view kQuery = "\x1b[6n\x1b[c";
// Only for a peer that never comes: a bound on a failing test, not a wait
// the tests rely on.
constexpr int kPatienceMs = 5000;
// Every pty here is 30 x 100.
constexpr int kRows = 30;
constexpr int kCols = 100;

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The terminal's end of a pty, which the test plays: the master, a slave of
// its own, the mode the pty started in (cooked, echo on: what a shell
// leaves) and what the program wrote so far. A bare pty of its own, for a
// Terminal run in process, or a forked child's (ChildOnTerminal).
class TerminalEnd {
 public:
  TerminalEnd() : owned_(std::make_unique<Pty>(kRows, kCols)), pty_(*owned_) {}
  explicit TerminalEnd(Pty& pty) : pty_(pty) {}

  int Master() const { return pty_.MasterFd(); }
  int Slave() const { return pty_.SlaveFd(); }
  const termios& Original() const { return pty_.LineModesAtStart(); }
  void CloseMaster() { pty_.CloseMaster(); }
  void Type(std::string_view bytes) { pty_.Send(bytes); }
  // What the program wrote, read until `until` has come (or patience ran
  // out; a child's end is no sign that nothing more comes).
  const std::string& ReadUntil(std::string_view until) {
    pty_.ReadUntil([&] { return received.find(until) != std::string::npos; }, std::chrono::milliseconds(kPatienceMs),
                   Append(), Pty::AtEnd::KeepReading);
    return received;
  }
  // What has arrived by now, `most` bytes at the most, without waiting.
  const std::string& ReadAvailable(std::size_t most = Pty::kAll) {
    pty_.ReadAvailable(Append(), most);
    return received;
  }
  // What `child`, on this pty, wrote until it ended.
  const std::string& ReadUntilEnd(PtyChild& child) {
    child.ReadUntil([] { return false; }, std::chrono::milliseconds(kPatienceMs), Append());
    return ReadAvailable();
  }

  std::string received;

 private:
  Pty::Sink Append() {
    return [this](std::string_view bytes) { received.append(bytes); };
  }

  std::unique_ptr<Pty> owned_;
  Pty& pty_;
};

// The caller's side of the start: its key decoder and the keys it gets.
struct StartKeys final : KeyDecoder::Sink {
  KeyDecoder decoder;
  std::vector<KeyPress> keys;
  void OnKey(const KeyPress& key) override { keys.push_back(key); }
  void OnReply(const TerminalReply&) override {}
};

TerminalStart StartTerminal(Terminal& terminal, int timeout_ms, StartKeys& keys) {
  return terminal.Start(kStart, kGiveBack, timeout_ms, keys.decoder, keys);
}
TerminalStart StartTerminal(Terminal& terminal, int timeout_ms) {
  StartKeys keys;
  return StartTerminal(terminal, timeout_ms, keys);
}

// Forks a child that runs `body` with a Terminal on its pty's slave (and
// the slave's descriptor); `body` ends the child with _exit(). The child
// holds the slave as a plain descriptor, in the test's session and process
// group.
template <class Body>
std::unique_ptr<PtyChild> ChildOnTerminal(Body body) {
  PtyChildOptions options;
  options.rows = kRows;
  options.cols = kCols;
  options.keep_slave = true;
  return PtyChild::Run(
      [&](int tty) {
        Terminal terminal(tty, tty);
        body(terminal, tty);
      },
      options);
}

// A start with no bytes of its own before or after: the terminal gets the
// cursor query and what the test writes.
TerminalStart StartTerminalBare(Terminal& terminal) {
  StartKeys keys;
  return terminal.Start("", "", 1, keys.decoder, keys);
}

// Waits for `child`: it ended with exit status `code`.
::testing::AssertionResult ExitsWith(PtyChild& child, int code) {
  const int status = child.Wait();
  if (status < 0) return ::testing::AssertionFailure() << "no child to wait for";
  if (WIFEXITED(status) && WEXITSTATUS(status) == code) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << status;
}

// Waits for `child`: the signal `signal_number` ended it.
::testing::AssertionResult EndsBySignal(PtyChild& child, int signal_number) {
  const int status = child.Wait();
  if (status < 0) return ::testing::AssertionFailure() << "no child to wait for";
  if (WIFSIGNALED(status) && WTERMSIG(status) == signal_number) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << status;
}

// What `bytes` decode to as keys, read after the start.
std::vector<KeyPress> KeysOf(std::string_view bytes) {
  StartKeys keys;
  keys.decoder.Feed(bytes, 0, keys);
  keys.decoder.Expire(1000, keys);
  return keys.keys;
}

// The tones a PcSpeakerDevice wrote into `events` (0: off), until its
// writer closed; closes `events`.
std::vector<int> ToneValues(int events) {
  std::vector<int> values;
  input_event event{};
  while (read(events, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) values.push_back(event.value);
  close(events);
  return values;
}

// A terminal that is two pipes, the output one taking exactly 4096 bytes
// and read without waiting.
struct PipeTerminal {
  PipeTerminal() {
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  }
  ~PipeTerminal() {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
  }
  PipeTerminal(const PipeTerminal&) = delete;
  PipeTerminal& operator=(const PipeTerminal&) = delete;

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
};

// A terminal that answers the cursor query with `reply` once it has seen it.
std::thread Answer(TerminalEnd& pty, std::string reply) {
  return std::thread([&pty, reply = std::move(reply)] {
    pty.ReadUntil(kQuery);
    if (pty.received.find(kQuery) != std::string::npos) {
      pty.Type(reply);
    }
  });
}

TEST(Terminal, RawModeIsSetAndGivenBackExactly) {
  TerminalEnd pty;
  {
    Terminal terminal(pty.Slave(), pty.Slave());
    const auto before = std::chrono::steady_clock::now();
    StartKeys keys;
    const TerminalStart start = StartTerminal(terminal, 30, keys);
    const auto waited = std::chrono::steady_clock::now() - before;
    // Nobody answers: the start costs the deadline and no more.
    EXPECT_FALSE(start.cursor.has_value());
    EXPECT_FALSE(start.answered);
    EXPECT_TRUE(keys.keys.empty());
    EXPECT_GE(waited, std::chrono::milliseconds(30));
    EXPECT_LT(waited, std::chrono::milliseconds(kPatienceMs));
    EXPECT_EQ(pty.ReadUntil(kQuery), std::string(kStart) + std::string(kQuery)) << "one write";

    EXPECT_EQ(terminal.Mode(), InputMode::Raw);
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL | ISTRIP | INLCR | IGNCR), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    EXPECT_EQ(terminal.Size().rows, 30);
    EXPECT_EQ(terminal.Size().columns, 100);

    pty.received.clear();
    terminal.SetRestoreCursor({22, 27});
    terminal.Restore();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &after), 0);
    EXPECT_TRUE(SameMode(after, pty.Original()));
    EXPECT_EQ(pty.ReadUntil(kGiveBack), "\x1b[22;27H" + std::string(kGiveBack));
    terminal.Restore();  // a second end changes nothing
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &after), 0);
  EXPECT_TRUE(SameMode(after, pty.Original()));
  EXPECT_EQ(pty.ReadAvailable(), "\x1b[22;27H" + std::string(kGiveBack)) << "written once";
}

TEST(Terminal, CursorQueryAnswerAndKeysAroundIt) {
  struct Case {
    std::string_view typed_before;  // keys pressed before the program started
    std::string_view reply;         // what the terminal sends back, keys mixed in
    std::optional<ScreenPos> cursor;
    std::string_view keys;
  };
  const Case cases[] = {
      {"", "\x1b[12;34R\x1b[?64;1;2;6;22c", ScreenPos{12, 34}, ""},  // xterm
      {"ab", "\x1b[5;1R\x1b[?6c", ScreenPos{5, 1}, "ab"},            // Linux console's DA1
      {"", "x\x1b[3;4Ry\x1b[?1;2cz", ScreenPos{3, 4}, "xyz"},        // typed during the wait
      // Shift+F3 in xterm style looks like a report of row 1: the answer is
      // the last one before the fence.
      {"", "\x1b[1;2R\x1b[7;1R\x1b[?1;2c", ScreenPos{7, 1}, "\x1b[1;2R"},
      {"", "\x1b[?5;6;1R\x1b[?64c", ScreenPos{5, 6}, ""},                    // DECXCPR form
      {"", "\x1b[?1;2c", std::nullopt, ""},                                  // no cursor report at all
      {"\x1b", "\x1b[OP\x1b[9;9R\x1b[?6c", ScreenPos{9, 9}, "\x1b\x1b[OP"},  // Esc, then Alt+[ O P
  };
  for (const Case& c : cases) {
    TerminalEnd pty;
    Terminal terminal(pty.Slave(), pty.Slave());
    if (!c.typed_before.empty()) {
      pty.Type(c.typed_before);
    }
    std::thread peer = Answer(pty, std::string(c.reply));
    StartKeys keys;
    const TerminalStart start = StartTerminal(terminal, kPatienceMs, keys);
    peer.join();
    keys.decoder.Expire(std::numeric_limits<KeyDecoder::Millis>::max() / 2, keys);
    EXPECT_EQ(start.cursor, c.cursor) << "reply " << ::testing::PrintToString(std::string(c.reply));
    EXPECT_TRUE(start.answered);
    EXPECT_EQ(keys.keys, KeysOf(c.keys)) << "reply " << ::testing::PrintToString(std::string(c.reply));
  }
}

// The caller's questions go out in the same write, before the cursor
// query; what the terminal answers to them is kept in order, keys typed
// between the answers are keys.
TEST(Terminal, QuestionsGoInTheOneWriteAndTheirAnswersAreKept) {
  TerminalEnd pty;
  Terminal terminal(pty.Slave(), pty.Slave());
  constexpr std::string_view kQuestions = "\x1b[>q\x1b[>c";
  std::thread peer = Answer(pty, "\x1bP>|tmux 3.3a\x1b\\7\x1b[>84;0;0c\x1b[2;3R\x1b[?1;2c");
  StartKeys keys;
  const TerminalStart start = terminal.Start(kStart, kGiveBack, kPatienceMs, keys.decoder, keys, kQuestions);
  peer.join();
  EXPECT_EQ(pty.received, std::string(kStart) + std::string(kQuestions) + std::string(kQuery)) << "one write";
  EXPECT_EQ(start.cursor, (ScreenPos{2, 3}));
  ASSERT_EQ(start.replies.size(), 2u);
  EXPECT_EQ(start.replies[0].kind, TerminalReply::Kind::ControlString);
  EXPECT_EQ(start.replies[0].Text(), ">|tmux 3.3a");
  EXPECT_EQ(start.replies[1].kind, TerminalReply::Kind::SecondaryAttributes);
  EXPECT_EQ(start.replies[1].model, 84);
  EXPECT_EQ(keys.keys, KeysOf("7"));
}

// A reply cut off before its end waits one more period, then is handed on
// as typed rather than lost.
TEST(Terminal, UnfinishedReplyIsHandedOn) {
  TerminalEnd pty;
  Terminal terminal(pty.Slave(), pty.Slave());
  std::thread peer = Answer(pty, "k\x1b[3;4");
  StartKeys keys;
  const TerminalStart start = StartTerminal(terminal, 30, keys);
  peer.join();
  EXPECT_FALSE(start.cursor.has_value());
  EXPECT_EQ(keys.keys, KeysOf("k"));
  EXPECT_TRUE(keys.decoder.Deadline().has_value()) << "the rest is held for the key decoder";
}

TEST(Terminal, KeysThatWouldBeSignalsOrFlowControlArriveAsBytes) {
  TerminalEnd pty;
  Terminal terminal(pty.Slave(), pty.Slave());
  StartTerminal(terminal, 1);
  // Ctrl-C, Ctrl-\, Ctrl-Z, Ctrl-S, Ctrl-Q, Enter, Ctrl-V x.
  const std::string keys = "\x03\x1c\x1a\x13\x11\r\x16x";
  pty.Type(keys);
  std::string got;
  while (got.size() < keys.size()) {
    ASSERT_EQ(terminal.WaitForInput(kPatienceMs, got), ReadResult::Bytes);
  }
  EXPECT_EQ(got, keys);
  EXPECT_EQ(terminal.WaitForInput(0, got), ReadResult::Timeout);
}

TEST(Terminal, WaitReportsWakeResizeAndHangUp) {
  TerminalEnd pty;
  Terminal terminal(pty.Slave(), pty.Slave());
  StartTerminal(terminal, 1);
  std::string bytes;

  terminal.Wake();
  EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Woken);
  // From another thread while the wait blocks (or before it starts: the
  // same answer).
  std::thread waker([&terminal] { terminal.Wake(); });
  EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Woken);
  waker.join();

  winsize ws{};
  ws.ws_row = 50;
  ws.ws_col = 132;
  ioctl(pty.Master(), TIOCSWINSZ, &ws);
  raise(SIGWINCH);  // the pty sends it only to its foreground process group
  EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Resized);
  EXPECT_EQ(terminal.Size().rows, 50);
  EXPECT_EQ(terminal.Size().columns, 132);

  pty.Type("q");
  EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Bytes);
  EXPECT_EQ(bytes, "q");

  pty.CloseMaster();
  EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Ended);
  EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Ended);
  terminal.Write("after the hang-up");
  EXPECT_TRUE(terminal.OutputLost());
  terminal.Write("more");  // a no-op now
  EXPECT_EQ(bytes, "q");
}

// A module closes the terminal's number and a file of its own gets it, or
// puts /dev/null over it: the output, the input and the give-back go on on
// the terminal, opened again, and nothing reaches the file.
TEST(Terminal, ADescriptorTakenOverIsOpenedAgain) {
  struct Case {
    const char* name;
    bool dev_null;  // else a file of the module's
  };
  for (const Case c : {Case{"a file", false}, Case{"/dev/null", true}}) {
    SCOPED_TRACE(c.name);
    TerminalEnd pty;
    const int taker = c.dev_null ? open("/dev/null", O_WRONLY) : memfd_create("module-file", 0);
    ASSERT_GE(taker, 0);
    int taken = -1;
    {
      Terminal terminal(pty.Slave(), pty.Slave());
      StartTerminal(terminal, 1);
      taken = terminal.OutputFd();
      ASSERT_EQ(dup2(taker, taken), taken);

      terminal.Write("after the take-over");
      EXPECT_NE(pty.ReadUntil("after the take-over").find("after the take-over"), std::string::npos);
      EXPECT_NE(terminal.OutputFd(), taken);
      pty.Type("k");
      std::string bytes;
      EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Bytes);
      EXPECT_EQ(bytes, "k");
    }
    EXPECT_NE(pty.ReadUntil(kGiveBack).find(kGiveBack), std::string::npos) << "no give-back on the terminal";
    struct stat st {};
    ASSERT_EQ(fstat(taken, &st), 0) << "the module's descriptor was closed";
    if (!c.dev_null) {
      EXPECT_EQ(st.st_size, 0) << "terminal bytes went into the module's file";
    }
    close(taken);
    close(taker);
  }
}

TEST(Terminal, PipesAreNoTerminal) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  {
    Terminal terminal(in[0], out[1]);
    const TerminalStart start = StartTerminal(terminal, kPatienceMs);
    EXPECT_EQ(terminal.Mode(), InputMode::Unchanged);
    EXPECT_FALSE(start.cursor.has_value());
    EXPECT_EQ(terminal.Size().rows, 0);
    ASSERT_EQ(write(in[1], "12\r", 3), 3);
    close(in[1]);
    std::string bytes;
    EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Bytes);
    EXPECT_EQ(bytes, "12\r");
    EXPECT_EQ(terminal.WaitForInput(std::nullopt, bytes), ReadResult::Ended);
    terminal.SetRestoreCursor({2, 1});
  }
  close(out[1]);
  char buf[256];
  const ssize_t n = read(out[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), std::string(kStart) + "\x1b[2;1H" + std::string(kGiveBack))
      << "no query without a terminal";
  close(in[0]);
  close(out[0]);
}

// The child takes the terminal, places the cursor and receives `signal`:
// every catchable signal whose default action ends the process.
TEST(TerminalSignals, EndingSignalGivesTheTerminalBackAndEndsByIt) {
  std::vector<int> signals = {SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGSEGV, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP, SIGPWR,  SIGIO,   SIGSTKFLT};
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
  for (int signal_number : signals) {
    const auto child = ChildOnTerminal([&](Terminal& terminal, int tty) {
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      StartTerminal(terminal, 1);
      termios raw{};
      tcgetattr(tty, &raw);
      if (raw.c_lflag & ICANON) {
        _exit(2);
      }
      terminal.SetRestoreCursor({3, 4});
      raise(signal_number);
      _exit(3);
    });
    TerminalEnd pty(*child);
    EXPECT_TRUE(EndsBySignal(*child, signal_number)) << strsignal(signal_number);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &after), 0);
    EXPECT_TRUE(SameMode(after, pty.Original())) << strsignal(signal_number);
    // CAN first: it ends an escape sequence the signal may have cut.
    const std::string out = pty.ReadAvailable();
    EXPECT_TRUE(out.ends_with("\x18\x1b[3;4H" + std::string(kGiveBack)))
        << strsignal(signal_number) << ": " << ::testing::PrintToString(out);
  }
}

// A stop gives the terminal back; the continue takes it again and asks for a
// repaint.
TEST(TerminalSignals, StopAndContinue) {
  const auto child = ChildOnTerminal([&](Terminal& terminal, int tty) {
    // Its own process group, with the parent outside it in the same session:
    // not orphaned, so the stop is not discarded.
    setpgid(0, 0);
    StartTerminal(terminal, 1);
    terminal.SetRestoreCursor({5, 6});
    kill(getpid(), SIGTSTP);  // as a shell's `kill -TSTP`: to the process, not to a thread
    std::string bytes;
    if (terminal.WaitForInput(kPatienceMs, bytes) != ReadResult::Resumed) {
      _exit(2);
    }
    termios raw{};
    tcgetattr(tty, &raw);
    if (raw.c_lflag & (ICANON | ECHO | ISIG)) {
      _exit(3);
    }
    terminal.Write("repainted");
    if (terminal.WaitForInput(kPatienceMs, bytes) != ReadResult::Bytes || bytes != "q") {
      _exit(4);
    }
    _exit(0);
  });
  TerminalEnd pty(*child);
  const int status = child->Wait(WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  termios stopped{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &stopped), 0);
  EXPECT_TRUE(SameMode(stopped, pty.Original())) << "the shell gets its mode back";
  EXPECT_TRUE(pty.ReadAvailable().ends_with("\x18\x1b[5;6H" + std::string(kGiveBack)));

  pty.received.clear();
  kill(child->Pid(), SIGCONT);
  // The start bytes again, then what the program writes after the repaint.
  EXPECT_EQ(pty.ReadUntil("repainted"), std::string(kStart) + "repainted");
  termios resumed{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &resumed), 0);
  EXPECT_EQ(resumed.c_lflag & (ICANON | ECHO | ISIG), 0u);
  pty.Type("q");
  EXPECT_TRUE(ExitsWith(*child, 0));
}

// A terminal that takes no output (XOFF, tcflow(TCOOFF)): writes return at
// once and are kept, in order; signals meanwhile (a resize, a continue) lose
// nothing; once output resumes, the input wait hands everything on.
TEST(TerminalOutput, StoppedOutputWaitsInOrderAndNothingIsLost) {
  const auto child = ChildOnTerminal([&](Terminal& terminal, int tty) {
    alarm(10);  // a write that blocks is the fault: end the child then
    StartTerminal(terminal, 1);
    tcflow(tty, TCOOFF);
    std::string frames;
    for (int i = 0; i < 2000; ++i) frames += "frame " + std::to_string(i) + ";";
    terminal.Write(frames);  // far more than the terminal holds
    raise(SIGWINCH);
    raise(SIGCONT);
    terminal.Write("after the signals;");
    if (!terminal.OutputPending() || terminal.OutputLost()) _exit(2);
    tcflow(tty, TCOON);
    std::string bytes;
    for (int round = 0; round < 100 && terminal.OutputPending(); ++round) {
      terminal.WaitForInput(50, bytes);
    }
    if (terminal.OutputPending() || terminal.OutputLost()) _exit(3);
    terminal.Write("end;");
    _exit(0);
  });
  TerminalEnd pty(*child);
  std::string want = std::string(kStart) + std::string(kQuery);
  for (int i = 0; i < 2000; ++i) want += "frame " + std::to_string(i) + ";";
  want += "after the signals;";
  want += std::string(kStart);  // the continue's re-entry bytes, before the repaint
  want += "end;";
  EXPECT_EQ(pty.ReadUntil("end;"), want);
  EXPECT_TRUE(ExitsWith(*child, 0));
}

// The input thread was already waiting, with no output held back, when a
// write found the terminal full: it is woken to hand the rest on as soon as
// the terminal takes it, with no key pressed.
TEST(TerminalOutput, AWaitingInputThreadHandsOnLaterOutput) {
  const auto child = ChildOnTerminal([&](Terminal& terminal, int tty) {
    alarm(10);
    StartTerminalBare(terminal);
    std::atomic<bool> done{false};
    std::thread input([&] {
      std::string bytes;
      while (!done.load()) terminal.WaitForInput(std::nullopt, bytes);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in its wait by now
    tcflow(tty, TCOOFF);
    terminal.Write(std::string(100'000, 'x') + "end;");
    const bool held = terminal.OutputPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tcflow(tty, TCOON);
    for (int i = 0; i < 500 && terminal.OutputPending(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool handed_on = !terminal.OutputPending();
    done.store(true);
    terminal.Wake();
    input.join();
    _exit(held && handed_on ? 0 : 2);
  });
  TerminalEnd pty(*child);
  const std::string out = pty.ReadUntil("end;");
  EXPECT_TRUE(ExitsWith(*child, 0));
  EXPECT_TRUE(out.ends_with(std::string(100, 'x') + "end;"));
}

// A terminal that takes nothing for long: the backlog stops at its bound
// (memory stays bounded), whole writes are dropped, never parts, and the
// repaint notice says the screen must be painted again.
TEST(TerminalOutput, TheBacklogIsBoundedAndDropsWholeWrites) {
  const auto child = ChildOnTerminal([&](Terminal& terminal, int tty) {
    alarm(10);
    StartTerminalBare(terminal);
    tcflow(tty, TCOOFF);
    for (int i = 0; i < 1024; ++i) terminal.Write("<" + std::string(2046, static_cast<char>('a' + i % 26)) + ">");
    if (!terminal.TakeRepaintNotice() || terminal.TakeRepaintNotice()) _exit(2);  // once, then cleared
    tcflow(tty, TCOON);
    std::string bytes;
    for (int round = 0; round < 400 && terminal.OutputPending(); ++round) terminal.WaitForInput(50, bytes);
    terminal.Write("end;");
    _exit(terminal.OutputLost() ? 3 : 0);
  });
  TerminalEnd pty(*child);
  const std::string out = pty.ReadUntil("end;");
  EXPECT_TRUE(ExitsWith(*child, 0));
  ASSERT_TRUE(out.ends_with("end;"));
  const std::string writes = out.substr(out.find('<'), out.size() - 4 - out.find('<'));
  EXPECT_EQ(writes.size() % 2048, 0u) << "a write was cut";
  EXPECT_LE(writes.size(), std::size_t{1} << 20);
  EXPECT_GE(writes.size(), std::size_t{1} << 19) << "the backlog kept less than it may";
  for (std::size_t at = 0; at + 2048 <= writes.size(); at += 2048) {
    ASSERT_EQ(writes[at], '<');
    ASSERT_EQ(writes[at + 2047], '>');
  }
}

// A whole frame (a repaint from nothing) takes the place of the frames
// still waiting, behind the sequence or character the terminal has begun
// to take and behind the other bytes waiting (the bell). The terminal here
// is a pipe that takes exactly its first 4096 bytes.
TEST(TerminalOutput, AWholeFrameTakesThePlaceOfTheFramesWaiting) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, std::string>> before;  // frame (true) or other bytes, in order
    std::string received;                              // what the terminal gets in all
  };
  const std::string a4090(4090, 'a');
  const std::vector<Case> cases = {
      {"cut inside a UTF-8 character", {{true, a4090 + "aaaaa\xc3\xa9stale"}}, a4090 + "aaaaa\xc3\xa9WHOLE"},
      {"cut inside a CSI", {{true, a4090 + "aaaa\x1b[12;34Hstale"}}, a4090 + "aaaa\x1b[12;34HWHOLE"},
      {"cut inside the DCS of a question", {{true, a4090 + "\x1bP$qm\x1b\\stale"}}, a4090 + "\x1bP$qm\x1b\\WHOLE"},
      {"cut inside a palette OSC", {{true, a4090 + "aaa\x1b]P1aa0000stale"}}, a4090 + "aaa\x1b]P1aa0000WHOLE"},
      {"at a boundary: later frames go, the bell and what came before it stay",
       {{true, a4090 + "aaaaaa"}, {true, "stale1;"}, {false, "\a"}, {true, "stale2;"}, {true, "stale3;"}},
       a4090 + "aaaaaastale1;\aWHOLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PipeTerminal pipes;
    std::string received;
    {
      Terminal terminal(pipes.in[0], pipes.out[1]);
      for (const auto& [frame, bytes] : c.before) {
        if (frame) {
          terminal.WriteFrame(bytes, false);
        } else {
          terminal.Write(bytes);
        }
      }
      terminal.WriteFrame("WHOLE", true);
      std::string input;
      for (int round = 0; round < 100 && (terminal.OutputPending() || round == 0); ++round) {
        char buf[8192];
        const ssize_t n = read(pipes.out[0], buf, sizeof buf);
        if (n > 0) received.append(buf, static_cast<std::size_t>(n));
        terminal.WaitForInput(5, input);
      }
      EXPECT_FALSE(terminal.OutputPending());
    }
    char buf[8192];
    for (ssize_t n = 0; (n = read(pipes.out[0], buf, sizeof buf)) > 0;) {
      received.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.size(), c.received.size());
    EXPECT_EQ(received.substr(4000), c.received.substr(4000));
  }
}

// A frame dropped for want of room and not painted over by a whole frame
// since: once the terminal has taken everything waiting, the input wait
// says "resized" once, so that the program paints the screen whole with no
// key pressed. A whole frame queued after the drop paints over it already.
TEST(TerminalOutput, ADropNotPaintedOverIsAResizeOnceTheBacklogHasGone) {
  struct Case {
    const char* what;
    bool whole_after_drop;
    int resizes;
  };
  const Case cases[] = {{"nothing painted over the drop", false, 1}, {"a whole frame after the drop", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PipeTerminal pipes;
    int resizes = 0;
    {
      Terminal terminal(pipes.in[0], pipes.out[1]);
      const std::string frame(std::size_t{64} * 1024, 'f');
      for (int i = 0; i < 20; ++i) terminal.WriteFrame(frame, false);  // past the 1 MiB bound
      ASSERT_TRUE(terminal.TakeRepaintNotice());
      if (c.whole_after_drop) terminal.WriteFrame("WHOLE", true);
      std::string input;
      for (int round = 0; round < 2000; ++round) {
        char buf[65536];
        while (read(pipes.out[0], buf, sizeof buf) > 0) {
        }
        const bool pending = terminal.OutputPending();
        const ReadResult r = terminal.WaitForInput(1, input);
        if (r == ReadResult::Resized) {
          ++resizes;
          EXPECT_FALSE(terminal.OutputPending()) << "told before the backlog had gone";
        }
        if (!pending && r == ReadResult::Timeout) break;
      }
      EXPECT_FALSE(terminal.OutputPending());
    }
    EXPECT_EQ(resizes, c.resizes);
  }
}

// The orderly end on a terminal that takes output, slowly (a slow link):
// after a second the frames it has not taken are stale, and the give-back
// goes in their place, once, right behind the character it has begun.
TEST(TerminalOutput, OnASlowTerminalTheGiveBackTakesThePlaceOfStaleFrames) {
  std::string frame;
  for (int row = 1; row <= 2000; ++row) {
    frame += "\x1b[" + std::to_string(row % 25 + 1) + ";1H";
    for (int i = 0; i < 80; ++i) frame += "\xe2\x96\x91";  // a shade glyph, three bytes
  }
  const auto before = std::chrono::steady_clock::now();
  const auto child = ChildOnTerminal([&](Terminal& terminal, int /*tty*/) {
    alarm(10);
    StartTerminal(terminal, 1);
    terminal.SetRestoreCursor({3, 4});
    terminal.WriteFrame(frame, true);
    terminal.Restore();
    _exit(0);
  });
  TerminalEnd pty(*child);
  // 512 bytes each 10 ms: about 50 KB/s, a tenth of the frame a second.
  while (!child->Exited()) {
    pty.ReadAvailable(512);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::steady_clock::now() - before;
  pty.ReadAvailable();
  EXPECT_TRUE(ExitsWith(*child, 0));
  EXPECT_LT(took, std::chrono::seconds(4));
  const std::string give_back = "\x1b[3;4H" + std::string(kGiveBack);
  const std::string& out = pty.received;
  ASSERT_TRUE(out.ends_with(give_back)) << out.size() << " bytes";
  EXPECT_EQ(out.find(kGiveBack), out.size() - kGiveBack.size()) << "a second give-back";
  const std::size_t start = out.find("\x1b[2;1H");
  ASSERT_NE(start, std::string::npos);
  const std::string shown = out.substr(start, out.size() - give_back.size() - start);
  EXPECT_LT(shown.size(), frame.size()) << "the stale frames were all sent";
  EXPECT_EQ(shown, frame.substr(0, shown.size()));
  const char next = frame[shown.size()];
  EXPECT_TRUE(next == '\x1b' || next == '\xe2') << "cut inside a sequence or character";
  termios now{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &now), 0);
  EXPECT_TRUE(SameMode(now, pty.Original()));
}

// Once an ending signal has given the terminal back, no frame follows: a
// thread that writes frames all the while is cut off at the give-back.
TEST(TerminalSignals, NoFrameAfterTheGiveBack) {
  int frames_after = 0;
  for (int round = 0; round < 50; ++round) {
    const auto child = ChildOnTerminal([&](Terminal& terminal, int /*tty*/) {
      StartTerminal(terminal, 1);
      terminal.SetRestoreCursor({2, 2});
      std::thread writer([&terminal] {
        for (;;) terminal.Write("<frame>");
      });
      std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * round));
      raise(SIGTERM);
      _exit(3);
    });
    TerminalEnd pty(*child);
    const std::string out = pty.ReadUntilEnd(*child);
    const std::string give_back = "\x18\x1b[2;2H" + std::string(kGiveBack);
    const std::size_t at = out.rfind(give_back);
    ASSERT_NE(at, std::string::npos) << "no give-back in round " << round;
    if (at + give_back.size() != out.size()) ++frames_after;
  }
  EXPECT_EQ(frames_after, 0) << "of 50 rounds";
}

// A kernel-held tone the tone thread switches on while the ending handler
// gives the terminal back (at a boundary; the give-back here waits out its
// bound on a stopped output) stays off: once the silencers have run, no
// tone goes on again before the end.
TEST(TerminalSignals, NoToneGoesOnAfterTheSilencers) {
  int events[2];
  ASSERT_EQ(pipe(events), 0);
  const auto child = ChildOnTerminal([&](Terminal& terminal, int tty) {
    close(events[0]);
    PcSpeakerDevice speaker(events[1]);
    StartTerminal(terminal, 1);
    tcflow(tty, TCOOFF);
    std::string fill(std::size_t{64} * 1024, 'x');
    terminal.Write(fill);  // the terminal holds no more: the give-back waits its bound
    std::thread tone([&speaker] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kGiveBackBoundMs / 3));
      speaker.ToneOn(800);
    });
    raise(SIGTERM);
    _exit(3);
  });
  TerminalEnd pty(*child);
  close(events[1]);
  EXPECT_TRUE(EndsBySignal(*child, SIGTERM));
  const std::vector<int> values = ToneValues(events[0]);
  tcflow(pty.Slave(), TCOON);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), 0) << "the silencer did not run first";
  EXPECT_EQ(std::find(values.begin(), values.end(), 800), values.end()) << "a tone went on after the silencer";
  EXPECT_EQ(values.back(), 0) << "the tone was left sounding";
}

// The orderly end silences a kernel-held tone too and keeps it off: a tone
// queued after the program's last wait for tones (the key thread's overflow
// beep) does not sound on after the process has gone.
TEST(TerminalSignals, TheOrderlyEndKeepsTheToneOff) {
  int events[2];
  ASSERT_EQ(pipe(events), 0);
  const auto child = ChildOnTerminal([&](Terminal& terminal, int /*tty*/) {
    close(events[0]);
    PcSpeakerDevice speaker(events[1]);
    StartTerminal(terminal, 1);
    terminal.Restore();
    speaker.ToneOn(800);
    _exit(0);
  });
  close(events[1]);
  EXPECT_TRUE(ExitsWith(*child, 0));
  const std::vector<int> values = ToneValues(events[0]);
  EXPECT_EQ(values, std::vector<int>{0}) << "the end silenced nothing, or a tone went on after it";
}

// Signals the program was started with ignored (nohup; a parent that
// ignores SIGINT and SIGQUIT, or SIGALRM, SIGUSR1, a real-time signal) stay
// ignored; the others still end it.
TEST(TerminalSignals, InheritedIgnoredSignalsStayIgnored) {
  const auto child = ChildOnTerminal([&](Terminal& terminal, int /*tty*/) {
    const int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ, SIGPROF, SIGRTMIN, SIGRTMAX};
    for (int s : ignored) signal(s, SIG_IGN);
    StartTerminal(terminal, 1);
    for (int s : ignored) raise(s);
    raise(SIGTERM);
    _exit(3);
  });
  TerminalEnd pty(*child);
  EXPECT_TRUE(EndsBySignal(*child, SIGTERM));
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &after), 0);
  EXPECT_TRUE(SameMode(after, pty.Original()));
}

// A fault the instruction raised returns to it with the default action set,
// so the process ends by the fault itself (a core file would record where);
// a re-raised copy would be a sent signal. The child is traced to see each
// SIGSEGV's origin.
TEST(TerminalSignals, AFaultEndsTheProcessAtTheFaultingInstruction) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes a real fault's SIGSEGV for its own report";
#endif
  const auto child = ChildOnTerminal([&](Terminal& terminal, int /*tty*/) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(4);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    StartTerminal(terminal, 1);
    raise(SIGSTOP);  // the tracer takes over here
    *static_cast<volatile int*>(nullptr) = 1;
    _exit(3);
  });
  TerminalEnd pty(*child);
  std::vector<int> segv_codes;
  int status = 0;
  while (WIFSTOPPED(status = child->Wait())) {
    const int sig = WSTOPSIG(status);
    siginfo_t info{};
    if (sig == SIGSEGV && ptrace(PTRACE_GETSIGINFO, child->Pid(), nullptr, &info) == 0) {
      segv_codes.push_back(info.si_code);
    }
    // ptrace takes the signal to deliver in its pointer argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    ptrace(PTRACE_CONT, child->Pid(), nullptr, reinterpret_cast<void*>(static_cast<long>(sig == SIGSTOP ? 0 : sig)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 4) GTEST_SKIP() << "this machine does not let a process be traced";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  ASSERT_FALSE(segv_codes.empty());
  for (int code : segv_codes) EXPECT_GT(code, 0) << "a SIGSEGV was sent, not raised by the fault";
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &after), 0);
  EXPECT_TRUE(SameMode(after, pty.Original()));
}

// One rule decides a remote session, for the start-up wait and the sound.
TEST(TerminalTimeout, LongerOverSsh) {
  struct Case {
    EnvVar var;
    std::string value;
    int timeout_ms;
  };
  const Case cases[] = {
      {EnvVar::Term, "xterm", 200},
      {EnvVar::SshConnection, "", 200},  // set but empty: no connection
      {EnvVar::SshConnection, "10.0.0.1 5000 10.0.0.2 22", 1000},
      {EnvVar::SshClient, "10.0.0.1 5000 22", 1000},
      {EnvVar::SshTty, "/dev/pts/3", 1000},
  };
  for (const Case& c : cases) {
    const Environment env = Environment().Set(c.var, c.value);
    EXPECT_EQ(CursorQueryTimeoutMs(env.RemoteSession()), c.timeout_ms) << EnvVarName(c.var) << "=" << c.value;
  }
  EXPECT_EQ(CursorQueryTimeoutMs(Environment().RemoteSession()), 200);
}

}  // namespace
}  // namespace mkd
