// The key traps and the type-ahead queue, on the program thread alone.
#include "core/keyboard.h"

#include <gtest/gtest.h>

#include <vector>

namespace mkd {
namespace {

struct Failed {
  int code;
};

KeyPress Char(char c) {
  KeyPress k;
  k.character = static_cast<std::uint8_t>(c);
  return k;
}

// A function or cursor key by its make code, with the key code the PC gives
// it unshifted (the same byte for these keys).
KeyPress Special(std::uint8_t make, std::uint8_t key_code = 0, Modifiers mods = Modifiers::None) {
  KeyPress k;
  k.make_code = make;
  k.key_code = key_code != 0 ? key_code : make;
  k.modifiers = mods;
  return k;
}

constexpr std::uint8_t kF2 = 0x3C;

class KeyboardTest : public ::testing::Test {
 protected:
  KeyboardTest() : keys_([](int code) { throw Failed{code}; }) {}
  Keyboard keys_;
  std::vector<int> ran_;
};

TEST_F(KeyboardTest, MakeCodesOfTheKeyNumbers) {
  EXPECT_EQ(MakeCodeOfKey(1), 0x3B);
  EXPECT_EQ(MakeCodeOfKey(2), 0x3C);
  EXPECT_EQ(MakeCodeOfKey(10), 0x44);
  EXPECT_EQ(MakeCodeOfKey(11), 0x48);
  EXPECT_EQ(MakeCodeOfKey(12), 0x4B);
  EXPECT_EQ(MakeCodeOfKey(13), 0x4D);
  EXPECT_EQ(MakeCodeOfKey(14), 0x50);
  EXPECT_EQ(MakeCodeOfKey(30), 0x57);
  EXPECT_EQ(MakeCodeOfKey(31), 0x58);
  EXPECT_EQ(MakeCodeOfKey(15), std::nullopt);
  EXPECT_EQ(MakeCodeOfKey(29), std::nullopt);
  EXPECT_EQ(MakeCodeOfKey(0), std::nullopt);
  EXPECT_EQ(MakeCodeOfKey(32), std::nullopt);
}

TEST_F(KeyboardTest, TrappedPressIsTakenOutOfTheStreamWhateverTheModifiers) {
  keys_.ArmKeyTrap(2, [&] { ran_.push_back(2); });
  keys_.EnableKeyTrap(2);
  keys_.Record(Char('1'));
  keys_.Record(Special(kF2, 0x55, Modifiers::Shift));
  keys_.Record(Special(kF2, 0x5F, Modifiers::Ctrl));
  keys_.Record(Special(kF2, 0x69, Modifiers::Alt));
  keys_.Record(Char('2'));
  EXPECT_EQ(keys_.QueuedKeys(), 2u) << "only the ordinary keys are queued";
  EXPECT_TRUE(keys_.PendingOf(2));

  keys_.CheckTraps();
  EXPECT_EQ(ran_, (std::vector<int>{2})) << "several presses before a check point run once";
  keys_.CheckTraps();
  EXPECT_EQ(ran_.size(), 1u);
  EXPECT_EQ(keys_.StateOf(2), TrapState::On);
  EXPECT_EQ(keys_.WaitKey().key.character, '1') << "keys typed before it stay queued, in order";
  EXPECT_EQ(keys_.WaitKey().key.character, '2');
}

TEST_F(KeyboardTest, PressesBeforeEnableAreOrdinaryKeys) {
  keys_.ArmKeyTrap(2, [&] { ran_.push_back(2); });
  keys_.Record(Special(kF2));
  keys_.EnableKeyTrap(2);
  keys_.CheckTraps();
  EXPECT_TRUE(ran_.empty());
  const Keyboard::Event e = keys_.WaitKey();
  EXPECT_EQ(e.key.make_code, kF2);
}

TEST_F(KeyboardTest, OrderOfKeysAndOneHandlerPerCheckPoint) {
  const std::uint8_t makes[] = {0x58, 0x50, 0x3B, 0x57, 0x48};  // F12 Down F1 F11 Up
  for (int key : {1, 11, 14, 30, 31}) {
    keys_.ArmKeyTrap(static_cast<std::int16_t>(key), [&, key] { ran_.push_back(key); });
    keys_.EnableKeyTrap(static_cast<std::int16_t>(key));
  }
  for (std::uint8_t m : makes) keys_.Record(Special(m));
  for (int i = 0; i < 6; ++i) keys_.CheckTraps();
  EXPECT_EQ(ran_, (std::vector<int>{1, 11, 14, 30, 31}));
}

TEST_F(KeyboardTest, KeyWithoutHandlerStaysPendingAndIsPassedOver) {
  keys_.EnableKeyTrap(3);
  keys_.ArmKeyTrap(4, [&] { ran_.push_back(4); });
  keys_.EnableKeyTrap(4);
  keys_.Record(Special(0x3D));  // F3
  keys_.Record(Special(0x3E));  // F4
  keys_.CheckTraps();
  EXPECT_EQ(ran_, (std::vector<int>{4}));
  EXPECT_TRUE(keys_.PendingOf(3));
  keys_.ArmKeyTrap(3, [&] { ran_.push_back(3); });
  keys_.CheckTraps();
  EXPECT_EQ(ran_, (std::vector<int>{4, 3}));
}

TEST_F(KeyboardTest, SuspendedWhileTheHandlerRuns) {
  // A press during the handler is recorded and runs the handler again at a
  // later check point, never inside the running one.
  int depth = 0;
  keys_.ArmKeyTrap(2, [&] {
    ++depth;
    EXPECT_EQ(keys_.StateOf(2), TrapState::Suspended);
    if (ran_.empty()) keys_.Record(Special(kF2));
    keys_.EnableKeyTrap(2);  // stays Suspended
    EXPECT_EQ(keys_.StateOf(2), TrapState::Suspended);
    keys_.CheckTraps();  // the key is not On: nothing runs
    ran_.push_back(depth--);
  });
  keys_.EnableKeyTrap(2);
  keys_.Record(Special(kF2));
  keys_.CheckTraps();
  EXPECT_EQ(ran_, (std::vector<int>{1}));
  EXPECT_EQ(keys_.StateOf(2), TrapState::On);
  EXPECT_TRUE(keys_.PendingOf(2));
  keys_.CheckTraps();
  EXPECT_EQ(ran_, (std::vector<int>{1, 1}));
  EXPECT_EQ(keys_.QueuedKeys(), 0u) << "a press while Suspended is swallowed too";
}

TEST_F(KeyboardTest, ArmingReplacesTheHandlerAndKeepsTheState) {
  keys_.ArmKeyTrap(2, [&] { ran_.push_back(1); });
  keys_.EnableKeyTrap(2);
  keys_.Record(Special(kF2));
  keys_.ArmKeyTrap(2, [&] { ran_.push_back(2); });
  EXPECT_TRUE(keys_.PendingOf(2));
  keys_.CheckTraps();
  EXPECT_EQ(ran_, (std::vector<int>{2}));
}

TEST_F(KeyboardTest, TrapKeyNumbersOutsideTheRangeFail) {
  for (int key : {0, -1, 32, 100}) {
    bool failed = false;
    try {
      keys_.EnableKeyTrap(static_cast<std::int16_t>(key));
    } catch (const Failed& f) {
      failed = f.code == 5;
    }
    EXPECT_TRUE(failed) << key;
    failed = false;
    try {
      keys_.ArmKeyTrap(static_cast<std::int16_t>(key), [] {});
    } catch (const Failed& f) {
      failed = f.code == 5;
    }
    EXPECT_TRUE(failed) << key;
  }
  // 15-29 are accepted but name no key: such a trap never fires.
  keys_.ArmKeyTrap(20, [&] { ran_.push_back(20); });
  keys_.EnableKeyTrap(20);
  EXPECT_EQ(keys_.StateOf(20), TrapState::On);
}

TEST_F(KeyboardTest, ResetDropsARecordedPress) {
  keys_.ArmKeyTrap(2, [&] { ran_.push_back(2); });
  keys_.EnableKeyTrap(2);
  keys_.Record(Special(kF2));
  keys_.ResetTraps();
  keys_.CheckTraps();
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(keys_.StateOf(2), TrapState::Off);
  keys_.Record(Special(kF2));
  EXPECT_EQ(keys_.QueuedKeys(), 1u) << "after the reset F2 is an ordinary key";
}

// A full queue drops further ordinary keys and says so once per overflow;
// Enter alone has a reserve beyond it; a trapped key is recorded whatever
// the queue holds. An overflow lasts until the program has taken every key
// that waits: a paste that refills the queue as the program takes keys
// from it is one overflow (one beep), and only a drop after the queue has
// run empty is a new one. The keys kept come out in the order they were
// typed.
TEST_F(KeyboardTest, AFullQueueDropsOrdinaryKeysButNeverATrappedOne) {
  keys_.ArmKeyTrap(2, [&] { ran_.push_back(2); });
  keys_.EnableKeyTrap(2);
  for (std::size_t i = 0; i < kTypeAheadCapacity; ++i) ASSERT_EQ(keys_.Record(Char('x')), Recorded::Queued);
  EXPECT_EQ(keys_.Record(Char('y')), Recorded::Overflowed);
  EXPECT_EQ(keys_.Record(Char('y')), Recorded::Dropped);
  EXPECT_EQ(keys_.Record(Special(kF2)), Recorded::Trapped);
  for (std::size_t i = 0; i < kEnterReserve; ++i) ASSERT_EQ(keys_.Record(Char('\r')), Recorded::Queued);
  EXPECT_EQ(keys_.Record(Char('\r')), Recorded::Dropped) << "the reserve is bounded too";
  EXPECT_EQ(keys_.QueuedKeys(), kTypeAheadCapacity + kEnterReserve);
  keys_.CheckTraps();
  EXPECT_EQ(ran_, std::vector<int>{2}) << "F2 behind a full queue runs at the next check point";

  for (std::size_t i = 0; i < kEnterReserve + 1; ++i) keys_.WaitKey();
  EXPECT_EQ(keys_.Record(Char('z')), Recorded::Queued) << "room again";
  for (int refill = 0; refill < 3; ++refill) {
    EXPECT_EQ(keys_.Record(Char('y')), Recorded::Dropped) << "the same overflow, refill " << refill;
    keys_.WaitKey();
    EXPECT_EQ(keys_.Record(Char('z')), Recorded::Queued);
  }
  std::string order;
  while (keys_.QueuedKeys() > 0) {
    const char c = static_cast<char>(keys_.WaitKey().key.character);
    if (order.empty() || order.back() != c) order += c;
  }
  EXPECT_EQ(order, "x\rz");
  for (std::size_t i = 0; i < kTypeAheadCapacity; ++i) ASSERT_EQ(keys_.Record(Char('x')), Recorded::Queued);
  EXPECT_EQ(keys_.Record(Char('y')), Recorded::Overflowed) << "a new overflow once the queue ran empty";
}

TEST_F(KeyboardTest, WaitReportsResizeAndEndOfInput) {
  int flushed = 0;
  keys_.Resized();
  EXPECT_EQ(keys_.WaitKey([&] { ++flushed; }).result, Keyboard::WaitResult::Resized);
  keys_.Record(Char('k'));
  keys_.InputEnded();
  EXPECT_EQ(keys_.WaitKey().key.character, 'k') << "keys typed before the end are still read";
  EXPECT_EQ(keys_.WaitKey([&] { ++flushed; }).result, Keyboard::WaitResult::InputEnded);
  EXPECT_EQ(flushed, 0) << "nothing to flush for when the wait does not block";
}

// A hang-up: nobody is there to see the keys typed ahead handled.
TEST_F(KeyboardTest, AHangUpDropsTheKeysTypedAheadAndEndsTheWaitAtOnce) {
  keys_.Record(Char('1'));
  keys_.Record(Char('\r'));
  keys_.HungUp();
  EXPECT_EQ(keys_.Record(Char('2')), Recorded::Dropped);
  EXPECT_EQ(keys_.QueuedKeys(), 0U);
  EXPECT_EQ(keys_.WaitKey().result, Keyboard::WaitResult::InputEnded);
}

}  // namespace
}  // namespace mkd
