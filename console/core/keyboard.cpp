#include "keyboard.h"

namespace mkd {
namespace {

// Make codes of the trappable keys by key number; 0 names no key.
constexpr std::array<std::uint8_t, kMaxTrapKey + 1> kMakeCodeOfKey = [] {
  std::array<std::uint8_t, kMaxTrapKey + 1> codes{};
  for (int key = 1; key <= 10; ++key) codes[key] = static_cast<std::uint8_t>(0x3B + key - 1);  // F1-F10
  codes[11] = 0x48;  // Up
  codes[12] = 0x4B;  // Left
  codes[13] = 0x4D;  // Right
  codes[14] = 0x50;  // Down
  codes[30] = 0x57;  // F11
  codes[31] = 0x58;  // F12
  return codes;
}();

// The order in which CheckTraps looks for a pending key.
constexpr std::array<int, 16> kCheckOrder = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 30, 31};

}  // namespace

std::optional<std::uint8_t> MakeCodeOfKey(int key_number) {
  if (key_number < kMinTrapKey || key_number > kMaxTrapKey) return std::nullopt;
  const std::uint8_t code = kMakeCodeOfKey[static_cast<std::size_t>(key_number)];
  if (code == 0) return std::nullopt;
  return code;
}

Keyboard::Keyboard(FailureHandler on_failure) : on_failure_(std::move(on_failure)) {}

int Keyboard::TrapIndexOfMake(std::uint8_t make_code) {
  if (make_code == 0) return 0;
  for (const int key : kCheckOrder) {
    if (kMakeCodeOfKey[static_cast<std::size_t>(key)] == make_code) return key;
  }
  return 0;
}

Recorded Keyboard::Record(const KeyPress& press) {
  {
    std::lock_guard lock(mutex_);
    // The key is known by its make code alone, so Shift, Ctrl and Alt forms
    // of a trapped key are trapped too.
    const int key = TrapIndexOfMake(press.make_code);
    if (key != 0 && traps_[static_cast<std::size_t>(key)].state != TrapState::Off) {
      traps_[static_cast<std::size_t>(key)].pending = true;
      UpdateSummaryLocked();
      return Recorded::Trapped;
    }
    const bool enter = press.character == 13;
    const std::size_t room = kTypeAheadCapacity + (enter ? kEnterReserve : 0);
    if (queue_.size() < kTypeAheadCapacity) overflowing_ = false;
    if (queue_.size() >= room) {
      const bool first = !overflowing_;
      overflowing_ = true;
      return first ? Recorded::Overflowed : Recorded::Dropped;
    }
    queue_.push_back(press);
  }
  wake_.notify_one();
  return Recorded::Queued;
}

void Keyboard::InputEnded() {
  {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
  }
  wake_.notify_one();
}

void Keyboard::Resized() {
  {
    std::lock_guard lock(mutex_);
    resized_ = true;
  }
  wake_.notify_one();
}

Keyboard::Event Keyboard::WaitKey(const std::function<void()>& before_wait) {
  std::unique_lock lock(mutex_);
  bool flushed = false;
  for (;;) {
    if (!queue_.empty()) {
      const KeyPress key = queue_.front();
      queue_.pop_front();
      return {WaitResult::Key, key};
    }
    if (resized_) {
      resized_ = false;
      return {WaitResult::Resized, {}};
    }
    if (input_ended_) return {WaitResult::InputEnded, {}};
    if (!flushed && before_wait) {
      flushed = true;
      lock.unlock();
      before_wait();
      lock.lock();
      continue;
    }
    wake_.wait(lock);
  }
}

bool Keyboard::ValidKey(std::int16_t key) {
  if (key >= kMinTrapKey && key <= kMaxTrapKey) return true;
  if (on_failure_) on_failure_(kErrorIllegalCall);
  return false;
}

void Keyboard::ArmKeyTrap(std::int16_t key, TrapHandler handler) {
  if (!ValidKey(key)) return;
  std::lock_guard lock(mutex_);
  traps_[static_cast<std::size_t>(key)].handler = std::move(handler);
  UpdateSummaryLocked();
}

void Keyboard::EnableKeyTrap(std::int16_t key) {
  if (!ValidKey(key)) return;
  std::lock_guard lock(mutex_);
  KeyTrap& trap = traps_[static_cast<std::size_t>(key)];
  if (trap.state == TrapState::Off) trap.state = TrapState::On;
  UpdateSummaryLocked();
}

void Keyboard::UpdateSummaryLocked() {
  bool any = false;
  for (const int key : kCheckOrder) {
    const KeyTrap& t = traps_[static_cast<std::size_t>(key)];
    if (t.state == TrapState::On && t.pending && t.handler) any = true;
  }
  any_pending_.store(any, std::memory_order_release);
}

void Keyboard::CheckTraps() {
  if (!any_pending_.load(std::memory_order_acquire)) return;
  TrapHandler handler;
  int key = 0;
  {
    std::lock_guard lock(mutex_);
    for (const int k : kCheckOrder) {
      KeyTrap& t = traps_[static_cast<std::size_t>(k)];
      // A key without handler is passed over and stays pending.
      if (t.state == TrapState::On && t.pending && t.handler) {
        key = k;
        break;
      }
    }
    if (key == 0) {
      UpdateSummaryLocked();
      return;
    }
    KeyTrap& t = traps_[static_cast<std::size_t>(key)];
    t.pending = false;
    t.state = TrapState::Suspended;
    handler = t.handler;
    UpdateSummaryLocked();
  }
  handler();
  std::lock_guard lock(mutex_);
  KeyTrap& t = traps_[static_cast<std::size_t>(key)];
  if (t.state == TrapState::Suspended) t.state = TrapState::On;
  UpdateSummaryLocked();
}

void Keyboard::ResetTraps() {
  std::lock_guard lock(mutex_);
  for (KeyTrap& t : traps_) t = KeyTrap{};
  UpdateSummaryLocked();
}

TrapState Keyboard::StateOf(int key) const {
  std::lock_guard lock(mutex_);
  return traps_.at(static_cast<std::size_t>(key)).state;
}

bool Keyboard::PendingOf(int key) const {
  std::lock_guard lock(mutex_);
  return traps_.at(static_cast<std::size_t>(key)).pending;
}

std::size_t Keyboard::QueuedKeys() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace mkd
