#include "platform/end_silencers.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace mkd {
namespace {

// The kernel tones are the only ones today; room for a few more.
constexpr int kSilencersMax = 4;
std::atomic<EndSilencer> g_silencers[kSilencersMax];
static_assert(std::atomic<EndSilencer>::is_always_lock_free);

std::atomic<bool> g_silenced{false};
std::atomic<int> g_switching{0};  // switches on under way
static_assert(std::atomic<int>::is_always_lock_free);

// One switch takes one ioctl() or write(); a thread held up longer (or the
// very thread that a handler interrupted inside a switch) is not waited for.
constexpr int kSwitchPatiencePauses = 200;

}  // namespace

bool RegisterEndSilencer(EndSilencer silencer) noexcept {
  for (auto& slot : g_silencers) {
    EndSilencer expected = nullptr;
    if (slot.compare_exchange_strong(expected, silencer) || expected == silencer) return true;
  }
  return false;
}

void RunEndSilencers() noexcept {
  const int saved_errno = errno;
  g_silenced.store(true);
  for (int i = 0; i < kSwitchPatiencePauses && g_switching.load() != 0; ++i) {
    timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  for (const auto& slot : g_silencers) {
    if (const EndSilencer silencer = slot.load()) silencer();
  }
  errno = saved_errno;
}

void AllowTonesAgain() noexcept { g_silenced.store(false); }

bool BeginToneSwitchOn() noexcept {
  g_switching.fetch_add(1);
  if (!g_silenced.load()) return true;
  g_switching.fetch_sub(1);
  return false;
}

void EndToneSwitchOn() noexcept { g_switching.fetch_sub(1); }

}  // namespace mkd
