// The PC keys a program names by number (ArmKeyTrap, EnableKeyTrap,
// AssignSoftKey): F1-F10 are 1-10, the cursor keys 11-14, F11 and F12 30 and
// 31. This table is the one place that ties a key number to the key's make
// code, its unshifted BIOS key code and its label on the key line; the key
// traps, the soft keys, the key line and the decoder's key rows (which
// check against it) all read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/screen_types.h"

namespace mkd {

struct PcNumberedKey {
  int number;             // the program's key number
  std::uint8_t make;      // scan code set 1 make code, whatever the modifiers
  std::uint8_t key_code;  // BIOS key code of the unshifted press
  int soft_key_slot;      // its label's place on the key line, or -1
};

// In the order CheckTraps looks for a pending press. Each file has its own
// copy (not inline): the browser build's dynamically linked program read a
// shared inline table as garbage.
// clang-format off
constexpr PcNumberedKey kPcNumberedKeys[] = {
    // number make  code  slot
    {1,       0x3B, 0x3B, 0},   // F1
    {2,       0x3C, 0x3C, 1},   // F2
    {3,       0x3D, 0x3D, 2},   // F3
    {4,       0x3E, 0x3E, 3},   // F4
    {5,       0x3F, 0x3F, 4},   // F5
    {6,       0x40, 0x40, 5},   // F6
    {7,       0x41, 0x41, 6},   // F7
    {8,       0x42, 0x42, 7},   // F8
    {9,       0x43, 0x43, 8},   // F9
    {10,      0x44, 0x44, 9},   // F10
    {11,      0x48, 0x48, -1},  // Up
    {12,      0x4B, 0x4B, -1},  // Left
    {13,      0x4D, 0x4D, -1},  // Right
    {14,      0x50, 0x50, -1},  // Down
    {30,      0x57, 0x85, 10},  // F11
    {31,      0x58, 0x86, 11},  // F12
};
// clang-format on

// The range of key numbers, which the key traps take too; 15-29 are valid
// numbers that name no key.
inline constexpr int kMinTrapKey = 1;
inline constexpr int kMaxTrapKey = 31;

// The row of key `number`, or null.
constexpr const PcNumberedKey* FindPcNumberedKey(int number) {
  for (const PcNumberedKey& key : kPcNumberedKeys) {
    if (key.number == number) return &key;
  }
  return nullptr;
}

// Slot of a soft-key number on the key line, or -1.
constexpr int SoftKeySlot(int number) {
  const PcNumberedKey* key = FindPcNumberedKey(number);
  return key == nullptr ? -1 : key->soft_key_slot;
}

// Soft-key number an unshifted press with BIOS key code `key_code` types,
// or 0.
constexpr int SoftKeyOfKeyCode(std::uint8_t key_code) {
  for (const PcNumberedKey& key : kPcNumberedKeys) {
    if (key.soft_key_slot >= 0 && key.key_code == key_code) return key.number;
  }
  return 0;
}

namespace pc_keys_detail {
constexpr bool WellFormed() {
  int slots = 0;
  for (std::size_t i = 0; i < std::size(kPcNumberedKeys); ++i) {
    const PcNumberedKey& key = kPcNumberedKeys[i];
    if (key.number < kMinTrapKey || key.number > kMaxTrapKey || key.make == 0) return false;
    if (key.soft_key_slot >= 0) {
      // The key line shows the slots in their order, F1 first.
      if (key.soft_key_slot != slots) return false;
      ++slots;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (kPcNumberedKeys[j].number == key.number || kPcNumberedKeys[j].make == key.make) return false;
    }
  }
  return slots == kSoftKeySlots;
}
}  // namespace pc_keys_detail
static_assert(pc_keys_detail::WellFormed(),
              "kPcNumberedKeys: numbers in range, each number and make code once, one slot per soft key in order");

}  // namespace mkd
