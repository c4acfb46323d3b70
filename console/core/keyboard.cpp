/*
 * Sorts key presses arriving from one thread into a bounded queue or into per-key trap flags,
 * which the program thread empties at its own pace. Record marks a trapped key pending or queues
 * the press and wakes WaitKey; CheckTraps later runs the handler of a pending trap. Shared state
 * changes under one mutex, which is released around the callbacks, so these may call back into the
 * object. A trap needs both a handler and enabling before it runs, in either order.
 */
#include "core/keyboard.h"

namespace mkd {

std::optional<std::uint8_t> MakeCodeOfKey(int key_number) {
  const PcNumberedKey* key = FindPcNumberedKey(key_number);
  if (key == nullptr) return std::nullopt;
  return key->make;
}

Keyboard::Keyboard(FailureHandler on_failure) : on_failure_(std::move(on_failure)) {}

int Keyboard::TrapIndexOfMake(std::uint8_t make_code) {
  if (make_code == 0) return 0;
  for (const PcNumberedKey& key : kPcNumberedKeys) {
    if (key.make == make_code) return key.number;
  }
  return 0;
}

Recorded Keyboard::Record(const KeyPress& press) {
  {
    std::lock_guard lock(mutex_);
    if (hung_up_) return Recorded::Dropped;
    // The key is known by its make code alone, so Shift, Ctrl and Alt forms
    // of a trapped key are trapped too.
    const int key = TrapIndexOfMake(press.make_code);
    // A Suspended trap still catches its key, so a press during the handler runs it again later.
    // Repeated presses merge into one flag.
    if (key != 0 && traps_[static_cast<std::size_t>(key)].state != TrapState::Off) {
      traps_[static_cast<std::size_t>(key)].pending = true;
      UpdateSummaryLocked();
      return Recorded::Trapped;
    }
    const bool enter = press.character == 13;
    // With 4096 presses waiting a letter is refused but Enter still fits, until 4352 are waiting.
    const std::size_t room = kTypeAheadCapacity + (enter ? kEnterReserve : 0);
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

void Keyboard::HungUp() {
  {
    std::lock_guard lock(mutex_);
    hung_up_ = true;
    input_ended_ = true;
    queue_.clear();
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
    // Keys go first, then a resize, then the end of input, so what was typed before the end is
    // still delivered.
    if (!queue_.empty()) {
      const KeyPress key = queue_.front();
      queue_.pop_front();
      // The program has caught up with everything typed: an overflow after
      // this is a new one.
      if (queue_.empty()) overflowing_ = false;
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
      // A key may have arrived while the lock was open, and its notification is already spent;
      // waiting without looking again could sleep through it.
      continue;
    }
    wake_.wait(lock);
  }
}

bool Keyboard::ValidKey(const char* operation, std::int16_t key) {
  if (key >= kMinTrapKey && key <= kMaxTrapKey) return true;
  // Stored before the callback, so that it can already read the text through FailedCall().
  failed_call_ = CallText(operation, {key}) + ": key out of range 1..31";
  if (on_failure_) on_failure_(kErrorIllegalCall);
  return false;
}

void Keyboard::ArmKeyTrap(std::int16_t key, TrapHandler handler) {
  if (!ValidKey("ArmKeyTrap", key)) return;
  std::lock_guard lock(mutex_);
  traps_[static_cast<std::size_t>(key)].handler = std::move(handler);
  // A press caught while no handler was set becomes runnable here.
  UpdateSummaryLocked();
}

void Keyboard::EnableKeyTrap(std::int16_t key) {
  if (!ValidKey("EnableKeyTrap", key)) return;
  std::lock_guard lock(mutex_);
  KeyTrap& trap = traps_[static_cast<std::size_t>(key)];
  // Suspended stays as it is, so a handler that enables its own key is not entered again from a
  // nested CheckTraps.
  if (trap.state == TrapState::Off) trap.state = TrapState::On;
  UpdateSummaryLocked();
}

// The caller holds mutex_. Needed after each change to a trap, or CheckTraps would miss a press or
// lock for nothing.
void Keyboard::UpdateSummaryLocked() {
  bool any = false;
  for (const PcNumberedKey& key : kPcNumberedKeys) {
    const KeyTrap& t = traps_[static_cast<std::size_t>(key.number)];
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
    // With several traps pending, table order decides which runs first; the others wait for later
    // calls.
    for (const PcNumberedKey& k : kPcNumberedKeys) {
      KeyTrap& t = traps_[static_cast<std::size_t>(k.number)];
      // A key without handler is passed over and stays pending.
      if (t.state == TrapState::On && t.pending && t.handler) {
        key = k.number;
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
    // A copy, since the handler may rearm or reset its own trap while it runs.
    handler = t.handler;
    UpdateSummaryLocked();
  }
  handler();
  std::lock_guard lock(mutex_);
  KeyTrap& t = traps_[static_cast<std::size_t>(key)];
  // If the handler called ResetTraps, the trap is Off by now and must stay so.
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
  // A key outside the array, negative ones included, throws std::out_of_range.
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
