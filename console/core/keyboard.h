// The keyboard side: the type-ahead queue and the key traps.
//
// Two threads meet here. The recording side (the terminal's input thread, or a
// test) calls Record() for every key press as it is decoded; the program
// thread takes keys with WaitKey() and passes check points with CheckTraps().
// A press of a trapped key is taken out of the stream at the moment it is
// recorded; its handler runs on the program thread at the next check point.
// Everything the two sides share is behind one mutex, except the summary flag
// that lets CheckTraps return after one atomic load when nothing is pending.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/failure.h"
#include "core/key_press.h"
#include "core/pc_keys.h"
#include "core/screen_types.h"

namespace mkd {

enum class TrapState : std::uint8_t { Off, On, Suspended };

using TrapHandler = std::function<void()>;

// Bounded so that a paste of megabytes cannot exhaust memory. A PC keyboard
// buffer holds 15.
inline constexpr std::size_t kTypeAheadCapacity = 4096;
// Room beyond a full queue for Enter alone, so that the Enter ending a
// paste longer than the queue still ends the entry (an entry holds at most
// 255 characters, so what the paste loses could not have been typed anyway).
inline constexpr std::size_t kEnterReserve = 256;

// What Record did with a key press. The recorder never waits: it must go on
// reading the terminal, so that a trapped key is recorded when it arrives,
// however many keys wait before it. A full queue drops further ordinary
// keys, as the PC's type-ahead buffer did, and says so once per overflow so
// that the recorder can sound the beep the PC gave. An overflow lasts until
// the program has taken every key that waits, so a paste that keeps the
// queue full while the program works through it costs one beep, not one
// per refill.
enum class Recorded {
  Queued,
  Trapped,
  Dropped,     // the queue is full, in an overflow that has already been told
  Overflowed,  // the first key dropped since the queue last ran empty
};
// The make code of a key number (pc_keys.h), if it names a key.
std::optional<std::uint8_t> MakeCodeOfKey(int key_number);

class Keyboard {
 public:
  explicit Keyboard(FailureHandler on_failure);

  // ---- recording side (any thread) ----
  Recorded Record(const KeyPress& press);
  // The terminal's input has ended (hang-up, end of file): the program's
  // wait for a key returns once the queue is empty.
  void InputEnded();
  // The terminal has hung up: keys typed ahead are dropped (nobody is there
  // to see them handled), later ones too, and the wait for a key returns
  // InputEnded at once.
  void HungUp();
  // The terminal was resized: a wait returns so the program repaints.
  void Resized();

  // ---- program thread ----
  enum class WaitResult { Key, Resized, InputEnded };
  struct Event {
    WaitResult result = WaitResult::Key;
    KeyPress key{};
  };
  // Blocks until a key is queued, a resize is noted or the input has ended.
  // `before_wait` runs once, unlocked, if the queue is empty and the call is
  // about to block (the console flushes the screen there).
  Event WaitKey(const std::function<void()>& before_wait = {});

  void ArmKeyTrap(std::int16_t key, TrapHandler handler);
  void EnableKeyTrap(std::int16_t key);
  // Runs at most one handler; with nothing pending it costs one atomic load.
  void CheckTraps();
  // The program-start reset of a session module: no key trapped, no handler,
  // a recorded press dropped.
  void ResetTraps();

  // For tests and diagnostics.
  TrapState StateOf(int key) const;
  bool PendingOf(int key) const;
  std::size_t QueuedKeys() const;
  // The call that last failed and why ("ArmKeyTrap(40): key out of range
  // 1..31").
  const std::string& FailedCall() const { return failed_call_; }

 private:
  struct KeyTrap {
    TrapHandler handler;
    TrapState state = TrapState::Off;
    bool pending = false;
  };
  static int TrapIndexOfMake(std::uint8_t make_code);
  void UpdateSummaryLocked();
  bool ValidKey(const char* operation, std::int16_t key);

  FailureHandler on_failure_;
  std::string failed_call_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::array<KeyTrap, kMaxTrapKey + 1> traps_{};  // index = key number
  std::deque<KeyPress> queue_;
  bool resized_ = false;
  bool input_ended_ = false;
  bool hung_up_ = false;
  bool overflowing_ = false;  // keys were dropped since the queue last ran empty
  // True exactly when some trap is On with pending set.
  std::atomic<bool> any_pending_{false};
};

}  // namespace mkd
