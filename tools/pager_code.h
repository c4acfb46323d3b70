// The pager smd-pack packs when it is given no code of a module's own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mkd {

// The pager as built (sessions/session.cpp): its shared object, and its
// WebAssembly side module when this build had Emscripten to make one.
std::vector<std::span<const std::uint8_t>> PagerCodes();

}  // namespace mkd
