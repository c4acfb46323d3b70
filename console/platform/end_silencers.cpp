#include "end_silencers.h"

#include <atomic>

namespace mkd {
namespace {

// The kernel tones are the only ones today; room for a few more.
constexpr int kSilencersMax = 4;
std::atomic<EndSilencer> g_silencers[kSilencersMax];
static_assert(std::atomic<EndSilencer>::is_always_lock_free);

}  // namespace

bool RegisterEndSilencer(EndSilencer silencer) noexcept {
  for (auto& slot : g_silencers) {
    EndSilencer expected = nullptr;
    if (slot.compare_exchange_strong(expected, silencer) || expected == silencer) return true;
  }
  return false;
}

void RunEndSilencers() noexcept {
  for (const auto& slot : g_silencers) {
    if (const EndSilencer silencer = slot.load()) silencer();
  }
}

}  // namespace mkd
