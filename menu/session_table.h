// The menu's data: the eight sessions of the tutorial.
#pragma once

#include <array>
#include <string_view>

namespace mkd {

struct Session {
  int number;                    // 1-8; its one decimal digit is what the user types
  std::string_view title;        // at most 30 characters
  int screens;                   // 1-99
  std::string_view module_file;  // handed to HandOffToModule
};

inline constexpr std::array<Session, 8> SessionTable = {{
    {1, "Overview of the Story", 14, "MKD1.SMD"},
    {2, "Messages to the Valleys", 14, "MKD2.SMD"},
    {3, "The Three Gates", 19, "MKD3.SMD"},
    {4, "The First Four Beacons", 20, "MKD4.SMD"},
    {5, "The Lantern Keepers", 12, "MKD5.SMD"},
    {6, "The Four Towers", 9, "MKD6.SMD"},
    {7, "Closing Words", 17, "MKD7.SMD"},
    {8, "Self-Test", 9, "MKD8.SMD"},
}};

// Where each session's hand-off step stands in the program; a failed
// hand-off is reported with it.
inline constexpr std::array<int, 8> kHandOffStepPositions = {548, 586, 624, 662, 700, 738, 776, 814};

}  // namespace mkd
