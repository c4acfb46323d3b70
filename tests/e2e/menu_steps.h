// The steps the end-to-end tests share on the built menu in a pseudo-terminal:
// putting the session modules in place, waiting for the menu in its entry box,
// checking the terminal it gave back, walking a sample session to its end.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "menu_picture.h"
#include "pty_harness.h"

namespace mkd::e2e {

// Which session modules the menu finds in its directory.
enum class Modules {
  Samples,        // the eight sample sessions
  None,           // none at all
  PlainTextMkd1,  // a plain text file as session 1's module
};

// The modules of `modules` into `dir`, the sample ones from `samples`.
inline void InstallModules(Modules modules, const std::filesystem::path& samples, const std::filesystem::path& dir) {
  switch (modules) {
    case Modules::None: return;
    case Modules::PlainTextMkd1:
      std::ofstream(dir / "MKD1.SMD") << "Session one: this is a plain text file.\r\n";
      return;
    case Modules::Samples:
      for (int n = 1; n <= 8; ++n) {
        const std::string name = "MKD" + std::to_string(n) + ".SMD";
        if (std::filesystem::exists(samples / name)) std::filesystem::copy_file(samples / name, dir / name);
      }
      return;
  }
}

// What a file holds.
inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool CursorAt(const PtySession& s, CellPos at) { return s.CursorVisible() && s.CursorPos() == at; }
inline bool AtEntry(const PtySession& s, int col) { return CursorAt(s, {kEntryRow, col}); }

// The menu waits for a choice: the key line is up and the cursor stands in
// the entry box at `col` (past whatever was typed already).
inline bool MenuWaitsAt(const PtySession& s, int col) { return s.Text(25, 9, 5) == "2EXIT" && AtEntry(s, col); }
inline bool MenuWaits(const PtySession& s) { return MenuWaitsAt(s, kEntryCol); }

inline ::testing::AssertionResult WaitForMenu(PtySession& s, int col = kEntryCol) {
  if (s.WaitFor([col](const PtySession& p) { return MenuWaitsAt(p, col); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the menu never waited in its entry box\n" << s.ScreenDump();
}

// The line modes the program left are those it found.
inline ::testing::AssertionResult LineModesAsBefore(const PtySession& s) {
  if (SameLineModes(s.TermiosBefore(), s.TermiosAfterExit())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << DescribeLineModeDifference(s.TermiosBefore(), s.TermiosAfterExit());
}

// The terminal as the program found it: line modes, a visible cursor and no
// bytes left over for the shell.
inline void ExpectTerminalRestored(const PtySession& s) {
  EXPECT_TRUE(LineModesAsBefore(s));
  EXPECT_TRUE(s.CursorVisible()) << "the cursor was left hidden";
  EXPECT_EQ(s.PendingInput(), 0) << "bytes left for the shell to read";
}

inline ::testing::AssertionResult WaitForText(PtySession& s, int row, const std::string& text) {
  if (s.WaitFor([&](const PtySession& p) { return p.RowText(row).find(text) != std::string::npos; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "row " << row << " never showed \"" << text << "\"\n" << s.ScreenDump();
}

// A sample session, once its first screen shows, paged through with Enter
// to its end: each screen counts itself on row 3 and its last one says what
// Enter does there.
inline ::testing::AssertionResult WalkSessionToItsEnd(PtySession& s) {
  const std::regex counter(R"(Screen 1 of (\d+))");
  std::smatch m;
  std::string row;
  if (!s.WaitFor([&](const PtySession& p) {
        row = p.RowText(3);
        return std::regex_search(row, m, counter);
      })) {
    return ::testing::AssertionFailure() << "the session's first screen never showed\n" << s.ScreenDump();
  }
  const int screens = std::stoi(m[1].str());
  for (int screen = 1; screen <= screens; ++screen) {
    if (auto shown = WaitForText(s, 3, "Screen " + std::to_string(screen) + " of " + std::to_string(screens)); !shown) {
      return shown;
    }
    if (auto says = WaitForText(s, 22, screen < screens ? "Enter: the next screen." : "Press Enter to end the session");
        !says) {
      return says;
    }
    s.Send("\r");
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mkd::e2e
