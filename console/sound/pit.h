// The PC's programmable interval timer, whose divisors the program's pitches
// and its tone player's tick are given in.
#pragma once

namespace mkd {

inline constexpr int kPitInputHz = 1193182;  // the PC timer's input clock
inline constexpr int kBeepDivisor = 1492;    // 1193182 / 1492 = 799.7 Hz
inline constexpr int kTickDivisor = 2048;    // 1193182 / 2048 = 582.6 Hz player tick

}  // namespace mkd
