// The pager smd-pack packs when it is given no code of a module's own.
#pragma once

#include <cstdint>
#include <span>

namespace mkd {

// The pager's shared object, as built (sessions/session.cpp).
std::span<const std::uint8_t> PagerCode();

}  // namespace mkd
