// The pager: the sample session modules' one program, and the code of every
// module made from a texts file alone (smd-pack without --code).
//
// A session's texts file gives, one per line: its number, its title, its
// length in screens (as in the menu's table), and then the lines of its
// screens, an empty line between two screens. The heading names the session
// by the slot it was started as ("MKD3.SMD": session 3) and its title, and
// counts the screens shown. Each screen is shown
// on a cleared screen and waits for Enter; F2 ends the program at once, as
// it does in the menu. When the last screen is left the module clears the
// screen for the shell and returns, and the console ends the program.
//
// Nothing here allocates or uses the C++ library's compiled parts, so the
// module carries no C++ runtime and its load is only its own few pages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session_module.hpp"

namespace {

using mkd::session::LineEnd;
using mkd::session::PromptMark;
using mkd::session::SessionConsole;

constexpr std::size_t kFirstScreenText = 3;
constexpr std::size_t kScreenWidth = 80;

// Colours by their PC numbers.
constexpr std::int16_t kBlack = 0, kBlue = 1, kLightCyan = 11, kLightGrey = 7, kYellow = 14, kWhite = 15;

constexpr std::int16_t kHeadingRow = 2, kLengthRow = 3, kBodyRow = 6, kPromptRow = 22;
constexpr std::int16_t kBodyColumn = 6;

// A line of the screen put together from pieces; what goes past the width
// is dropped, as it could not be shown.
class Line {
 public:
  Line& operator<<(std::string_view text) {
    for (const char c : text) {
      if (length_ == kScreenWidth) break;
      bytes_[length_++] = c;
    }
    return *this;
  }
  Line& operator<<(std::size_t number) {
    char digits[20];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (count != 0) *this << std::string_view(&digits[--count], 1);
    return *this;
  }
  std::string_view View() const { return {bytes_, length_}; }

 private:
  char bytes_[kScreenWidth] = {};
  std::size_t length_ = 0;
};

struct Screen {
  std::size_t first = 0;  // text numbers [first, end)
  std::size_t end = 0;
};

// The screen whose texts start at or after `from`: the next run of
// non-empty texts. Empty (first == end) when there is none.
Screen ScreenFrom(const SessionConsole& console, std::size_t from) {
  const std::size_t count = console.TextCount();
  while (from < count && console.Text(from).empty()) ++from;
  std::size_t end = from;
  while (end < count && !console.Text(end).empty()) ++end;
  return {from, end};
}

std::size_t ScreenCount(const SessionConsole& console) {
  std::size_t screens = 0;
  for (Screen s = ScreenFrom(console, kFirstScreenText); s.first != s.end; s = ScreenFrom(console, s.end)) ++screens;
  return screens;
}

void WriteCentred(SessionConsole& console, std::int16_t row, std::string_view text) {
  console.MoveCursor(row, static_cast<std::int16_t>((kScreenWidth - text.size()) / 2 + 1));
  console.PutText(text);
}

// The screen as the shell should find it after a session: blank, in the
// plain colours, with the cursor at the top.
void ClearForTheShell(SessionConsole& console) {
  console.SetColour(kLightGrey, kBlack);
  console.ClearScreen();
}

void RunSession(SessionConsole& console) {
  const std::size_t screens = ScreenCount(console);
  // The number is the slot the menu started; the texts file's own stands in
  // only under another name.
  const int session = console.SessionNumber();

  // F2 as in the menu: at the next check point, a blank screen and the end
  // of the program.
  console.ArmExitKey();
  console.CheckTraps();

  std::size_t number = 0;
  for (Screen screen = ScreenFrom(console, kFirstScreenText); screen.first != screen.end;
       screen = ScreenFrom(console, screen.end)) {
    ++number;
    console.SetColour(kWhite, kBlue);
    console.ClearScreen();
    console.CheckTraps();
    console.SetColour(kYellow, kBlue);
    Line heading;
    heading << "Session ";
    if (session != 0) {
      heading << static_cast<std::size_t>(session);
    } else {
      heading << console.Text(0);
    }
    WriteCentred(console, kHeadingRow, (heading << ": " << console.Text(1)).View());
    console.SetColour(kLightGrey, kBlue);
    WriteCentred(console, kLengthRow, (Line() << "Screen " << number << " of " << screens).View());
    console.SetColour(kWhite, kBlue);
    auto row = kBodyRow;
    for (std::size_t t = screen.first; t < screen.end && row < kPromptRow - 1; ++t, ++row) {
      console.MoveCursor(row, kBodyColumn);
      console.PutText(console.Text(t));
    }
    console.CheckTraps();
    console.SetColour(kLightCyan, kBlue);
    // F2 is taken at once but acted on when the entry ends, so the prompt
    // says that Enter follows it.
    const std::string_view prompt = number < screens ? "Enter: the next screen.  F2, then Enter: end the program. "
                                                     : "Press Enter to end the session; the program ends with it. ";
    console.MoveCursor(kPromptRow, kBodyColumn);
    console.ReadEntryLine(prompt, PromptMark::Suppressed, LineEnd::Suppressed);
    console.CheckTraps();
  }
  ClearForTheShell(console);
}

}  // namespace

MKD_SESSION_MODULE(RunSession)
