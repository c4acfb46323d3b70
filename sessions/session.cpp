// The sample session modules: one program, eight sets of texts.
//
// A session's texts file gives, one per line: its number, its title, its
// length in screens (as in the menu's table), and then the lines of its
// sample screens, an empty line between two screens. Each screen is shown
// on a cleared screen and waits for Enter; F2 ends the program at once, as
// it does in the menu. When the last screen is left the module returns and
// the console ends the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session_module.hpp"

namespace {

using mkd::session::LineEnd;
using mkd::session::PromptMark;
using mkd::session::SessionConsole;

constexpr std::int16_t kExitKey = 2;
constexpr std::size_t kFirstScreenText = 3;
constexpr int kScreenWidth = 80;

// Colours by their PC numbers.
constexpr std::int16_t kBlack = 0, kBlue = 1, kLightCyan = 11, kLightGrey = 7, kYellow = 14, kWhite = 15;

constexpr std::int16_t kHeadingRow = 2, kLengthRow = 3, kBodyRow = 6, kPromptRow = 22;
constexpr std::int16_t kBodyColumn = 6;

struct Screen {
  std::size_t first = 0;  // text numbers [first, end)
  std::size_t end = 0;
};

std::vector<Screen> ScreensOf(const SessionConsole& console) {
  std::vector<Screen> screens;
  Screen current{kFirstScreenText, kFirstScreenText};
  for (std::size_t i = kFirstScreenText; i < console.TextCount(); ++i) {
    if (console.Text(i).empty()) {
      if (current.end > current.first) screens.push_back(current);
      current = Screen{i + 1, i + 1};
    } else {
      current.end = i + 1;
    }
  }
  if (current.end > current.first) screens.push_back(current);
  return screens;
}

void WriteCentred(SessionConsole& console, std::int16_t row, std::string_view text) {
  const auto length = static_cast<int>(text.size() < kScreenWidth ? text.size() : kScreenWidth);
  console.MoveCursor(row, static_cast<std::int16_t>((kScreenWidth - length) / 2 + 1));
  console.PutText(text.substr(0, static_cast<std::size_t>(length)));
}

// The trapped F2, run at a check point: as in the menu, a blank screen and
// the end of the program.
void EndOnExitKey(void* user) {
  SessionConsole& console = *static_cast<SessionConsole*>(user);
  console.ClearScreen();
  console.EndProgram();
}

void RunSession(SessionConsole& console) {
  const std::string number(console.Text(0));
  const std::string title(console.Text(1));
  const std::string length(console.Text(2));
  const std::vector<Screen> screens = ScreensOf(console);

  console.ArmKeyTrap(kExitKey, &EndOnExitKey, &console);
  console.EnableKeyTrap(kExitKey);
  console.SetColour(kLightGrey, kBlack);
  console.AssignSoftKey(kExitKey, "EXIT");
  console.ShowSoftKeys();
  console.CheckTraps();

  for (std::size_t s = 0; s < screens.size(); ++s) {
    console.SetColour(kWhite, kBlue);
    console.ClearScreen();
    console.CheckTraps();
    console.SetColour(kYellow, kBlue);
    WriteCentred(console, kHeadingRow, "Session " + number + ": " + title);
    console.SetColour(kLightGrey, kBlue);
    WriteCentred(console, kLengthRow,
                 "Sample screen " + std::to_string(s + 1) + " of " + std::to_string(screens.size()) +
                     "  -  the full session has " + length + " screens");
    console.SetColour(kWhite, kBlue);
    auto row = kBodyRow;
    for (std::size_t t = screens[s].first; t < screens[s].end && row < kPromptRow - 1; ++t, ++row) {
      console.MoveCursor(row, kBodyColumn);
      console.PutText(console.Text(t));
    }
    console.CheckTraps();
    console.SetColour(kLightCyan, kBlue);
    const std::string prompt =
        s + 1 < screens.size() ? "Press Enter for the next screen, F2 to end." : "Press Enter to end the session.";
    console.MoveCursor(kPromptRow, kBodyColumn);
    console.ReadEntryLine(prompt + " ", PromptMark::Suppressed, LineEnd::Suppressed);
    console.CheckTraps();
  }
}

}  // namespace

MKD_SESSION_MODULE(RunSession)
