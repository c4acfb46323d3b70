// The key trap under load: a recording thread, standing in for the
// terminal's input thread, presses F2 and types ordinary keys while the
// program thread takes keys and passes a check point after every one.
//
// A trap's `pending` is a flag, not a count: presses recorded before one
// check point run the handler once. So the recorder works in rounds: one to
// three F2 presses (plain, Shift, Ctrl, Alt) with ordinary keys around them,
// then a closing key, and it waits until the program thread has passed the
// check point after that key. Every press of the round was recorded before
// the closing key was queued, so by then each one has been handled: the
// handler ran at least once in the round, at most once per press (exactly
// once for a single press), a run began after the round's last press (also
// when that press came while the handler was running), and nothing is left
// pending. Every ordinary key
// carries a sequence number, and the program thread must take them as 0, 1,
// 2, ... with none missing, doubled or out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/keyboard.h"

namespace mkd {
namespace {

constexpr std::int16_t kExitKey = 2;

// What an ordinary key means to the program thread, in its make code (none
// of them a trapped key's): the sequence number is in character and key code.
constexpr std::uint8_t kTyped = 0x1E;    // the A key
constexpr std::uint8_t kClosing = 0x2E;  // the C key: the round's last key
constexpr std::uint8_t kLast = 0x12;     // the E key: the run is over

// About 300000 presses and 525000 ordinary keys.
constexpr int kRounds = 150'000;

KeyPress Ordinary(std::uint8_t kind, std::uint32_t sequence) {
  KeyPress k;
  k.character = static_cast<std::uint8_t>(sequence & 0xFF);
  k.key_code = static_cast<std::uint8_t>((sequence >> 8) & 0xFF);
  k.make_code = kind;
  return k;
}

std::uint32_t SequenceOf(const KeyPress& k) {
  return static_cast<std::uint32_t>(k.character) | static_cast<std::uint32_t>(k.key_code) << 8;
}

// F2 as the terminal's forms decode: the make code names the key, whatever
// the key code the modifiers give it.
KeyPress F2(int form) {
  static constexpr std::uint8_t kKeyCodes[] = {0x3C, 0x55, 0x5F, 0x69};
  static constexpr Modifiers kMods[] = {Modifiers::None, Modifiers::Shift, Modifiers::Ctrl, Modifiers::Alt};
  KeyPress k;
  k.key_code = kKeyCodes[form % 4];
  k.make_code = 0x3C;
  k.modifiers = kMods[form % 4];
  return k;
}

// The program thread's answer to a closing key.
class Handshake {
 public:
  struct Report {
    int round = -1;
    std::uint64_t handled = 0;  // handler runs so far
    bool pending = false;       // the exit key still pending after the check point
  };
  void Send(const Report& report) {
    {
      std::lock_guard lock(mutex_);
      report_ = report;
    }
    changed_.notify_one();
  }
  Report AwaitRound(int round) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return report_.round >= round; });
    return report_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Report report_;
};

TEST(KeyTrapStressTest, EveryPressIsHandledAndNoOrdinaryKeyIsLostOrReordered) {
  Keyboard keys([](int code) { FAIL() << "keyboard failure " << code; });
  const std::thread::id program_thread = std::this_thread::get_id();
  // Counted as each run begins: a press recorded after a run has begun
  // needs a later run.
  std::atomic<std::uint64_t> handled{0};
  std::uint64_t handler_faults = 0;
  keys.ArmKeyTrap(kExitKey, [&] {
    ++handled;
    // The handler runs on the program thread, with its trap suspended.
    if (std::this_thread::get_id() != program_thread || keys.StateOf(kExitKey) != TrapState::Suspended) {
      ++handler_faults;
    }
    // Gives the recorder a chance to press F2 while the handler runs.
    std::this_thread::yield();
  });
  keys.EnableKeyTrap(kExitKey);

  Handshake handshake;
  std::uint64_t presses = 0;
  std::uint64_t typed = 0;
  std::uint64_t round_faults = 0;
  std::string first_round_fault;
  std::thread recorder([&] {
    std::minstd_rand random(20240611);  // fixed: a failure repeats
    std::uint32_t sequence = 0;
    std::uint64_t handled_before = 0;
    for (int round = 0; round < kRounds; ++round) {
      const unsigned draw = static_cast<unsigned>(random());
      const int round_presses = 1 + static_cast<int>(draw % 3);
      std::uint64_t runs_before_last_press = 0;
      for (int p = 0; p < round_presses; ++p) {
        for (unsigned k = (draw >> (4 + 2 * p)) % 3; k > 0; --k) keys.Record(Ordinary(kTyped, sequence++));
        runs_before_last_press = handled.load();
        keys.Record(F2(static_cast<int>(draw >> 12) + p));
      }
      if ((draw >> 10) & 1u) keys.Record(Ordinary(kTyped, sequence++));
      keys.Record(Ordinary(kClosing, sequence++));
      presses += static_cast<std::uint64_t>(round_presses);

      const Handshake::Report report = handshake.AwaitRound(round);
      const std::uint64_t runs = report.handled - handled_before;
      handled_before = report.handled;
      const bool ok = runs >= 1 && runs <= static_cast<std::uint64_t>(round_presses) &&
                      (round_presses > 1 || runs == 1) && report.handled > runs_before_last_press && !report.pending;
      if (!ok && round_faults++ == 0) {
        std::ostringstream out;
        out << "round " << round << ": " << round_presses << " presses ran the handler " << runs << " times"
            << (report.handled > runs_before_last_press ? "" : ", none after the last press")
            << (report.pending ? ", and a press is still pending" : "");
        first_round_fault = out.str();
      }
    }
    typed = sequence;
    keys.Record(Ordinary(kLast, sequence));
  });

  std::uint32_t expected = 0;
  std::uint64_t order_faults = 0;
  std::string first_order_fault;
  int round = 0;
  for (;;) {
    const Keyboard::Event event = keys.WaitKey();
    ASSERT_EQ(event.result, Keyboard::WaitResult::Key);
    const std::uint32_t got = SequenceOf(event.key);
    if (got != (expected & 0xFFFF) && order_faults++ == 0) {
      first_order_fault = "key " + std::to_string(expected) + " came as " + std::to_string(got);
    }
    ++expected;
    if (event.key.make_code == kLast) break;
    keys.CheckTraps();
    if (event.key.make_code == kClosing) {
      handshake.Send({round++, handled.load(), keys.PendingOf(kExitKey)});
    }
  }
  recorder.join();

  EXPECT_EQ(round, kRounds);
  EXPECT_EQ(expected, typed + 1) << "ordinary keys taken";
  EXPECT_EQ(order_faults, 0u) << first_order_fault;
  EXPECT_EQ(round_faults, 0u) << first_round_fault;
  EXPECT_EQ(handler_faults, 0u);
  EXPECT_GE(handled.load(), static_cast<std::uint64_t>(kRounds));
  EXPECT_LE(handled.load(), presses);
  EXPECT_EQ(keys.QueuedKeys(), 0u);
  EXPECT_EQ(keys.StateOf(kExitKey), TrapState::On);
  // What the load was: reported for the record, not asserted.
  RecordProperty("presses", std::to_string(presses));
  RecordProperty("handler_runs", std::to_string(handled.load()));
  RecordProperty("ordinary_keys", std::to_string(typed));
}

// A burst many times the type-ahead queue from the recording thread, as a
// paste arrives, while the program thread takes keys: the recorder never
// waits (it finishes whatever the program thread does), the keys that are
// kept arrive in order, none twice, the queue never holds more than its
// capacity and the Enter reserve, and F2 presses in the burst are handled.
TEST(KeyTrapStressTest, ABurstBeyondTheQueueNeverHoldsUpTheRecorder) {
  Keyboard keys([](int code) { FAIL() << "keyboard failure " << code; });
  std::uint64_t handled = 0;
  keys.ArmKeyTrap(kExitKey, [&] { ++handled; });
  keys.EnableKeyTrap(kExitKey);
  constexpr std::uint32_t kBurst = 50 * kTypeAheadCapacity;
  std::atomic<std::uint32_t> dropped{0};
  std::atomic<bool> recorder_done{false};
  std::thread recorder([&] {
    for (std::uint32_t i = 0; i < kBurst; ++i) {
      const Recorded r = keys.Record(Ordinary(kTyped, i));
      if (r == Recorded::Dropped || r == Recorded::Overflowed) ++dropped;
      if (i % 1000 == 999) {
        EXPECT_EQ(keys.Record(F2(static_cast<int>(i))), Recorded::Trapped);
      }
    }
    recorder_done = true;
  });
  std::uint32_t taken = 0;
  std::uint32_t previous = 0;
  std::uint64_t order_faults = 0;
  std::size_t most_queued = 0;
  for (;;) {
    if (recorder_done && keys.QueuedKeys() == 0) break;
    if (keys.QueuedKeys() == 0) {
      std::this_thread::yield();
      continue;
    }
    const Keyboard::Event event = keys.WaitKey();
    ASSERT_EQ(event.result, Keyboard::WaitResult::Key);
    // Sequence numbers are kept in 16 bits: compare the steps between them.
    const std::uint32_t sequence = SequenceOf(event.key);
    if (taken > 0 && static_cast<std::uint16_t>(sequence - previous) == 0) ++order_faults;
    previous = sequence;
    ++taken;
    keys.CheckTraps();
    if (taken % 512 == 0) most_queued = std::max(most_queued, keys.QueuedKeys());
  }
  recorder.join();
  keys.CheckTraps();
  EXPECT_EQ(taken + dropped, kBurst);
  EXPECT_EQ(order_faults, 0u);
  EXPECT_LE(most_queued, kTypeAheadCapacity + kEnterReserve);
  EXPECT_GE(handled, 1u);
  EXPECT_FALSE(keys.PendingOf(kExitKey));
  RecordProperty("dropped", std::to_string(dropped.load()));
}

}  // namespace
}  // namespace mkd
