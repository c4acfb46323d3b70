/*
 * Draws the session menu in code page 437 characters, then reads entries until one matches a
 * session and is handed off, or the exit key ends the program. Run() fixes the order: paint the
 * screen, arm the exit key, loop. Almost all console work goes through step_, which follows each
 * operation with a check point where a pending key trap can run. Where the code calls console_
 * directly, it places the check points itself or does without one.
 */
#include "menu_program.h"

#include <string>

#include "core/palette.h"

namespace mkd {
namespace {

// Code page 437 line-drawing bytes.
constexpr char kH = '\xC4', kV = '\xB3';
constexpr char kTopLeft = '\xDA', kTopTee = '\xC2', kTopRight = '\xBF';
constexpr char kLeftTee = '\xC3', kCross = '\xC5', kRightTee = '\xB4';
constexpr char kBottomLeft = '\xC0', kBottomTee = '\xC1', kBottomRight = '\xD9';
constexpr char kDH = '\xCD', kDV = '\xBA';
constexpr char kDTopLeft = '\xC9', kDTopRight = '\xBB', kDBottomLeft = '\xC8', kDBottomRight = '\xBC';

// The cell widths plus four vertical lines make 8 + 32 + 14 + 4 = 58 columns. GridHeader and
// SessionLine spell out their blanks by hand, so a change here must be matched there or the lines
// no longer meet.
constexpr int kSessionCellWidth = 8;
constexpr int kTitleCellWidth = 32;
constexpr int kLengthCellWidth = 14;
constexpr int kBoxInside = 7;

constexpr TextView kBanner = "MALKORIDAN  TUTORIAL";
constexpr TextView kHeading = "S E S S I O N    M E N U";
constexpr TextView kPrompt = " Enter the Session Number of your choice, then press  ENTER . ";
constexpr TextView kExitLabel = "EXIT";
constexpr TextView kEntryBlanks = "    ";
constexpr std::int16_t kExitKey = 2;

// A grid edge or separator: left, the three runs of fill with their joints, right.
Text GridRule(char left, char joint, char right) {
  Text line(1, left);
  line.append(kSessionCellWidth, kH);
  line += joint;
  line.append(kTitleCellWidth, kH);
  line += joint;
  line.append(kLengthCellWidth, kH);
  line += right;
  return line;
}

Text GridHeader() {
  Text line(1, kV);
  line += "Session ";
  line += kV;
  line.append(12, ' ');
  line += "Title";
  line.append(15, ' ');
  line += kV;
  line.append(4, ' ');
  line += "Length";
  line.append(4, ' ');
  line += kV;
  return line;
}

// Cutting to width first keeps the subtraction from wrapping below zero when the text is too long.
Text Padded(TextView text, std::size_t width) {
  Text out(text.substr(0, width));
  out.append(width - out.size(), ' ');
  return out;
}

Text BoxLine(char left, char fill, char right) {
  Text line(1, left);
  line.append(kBoxInside, fill);
  line += right;
  return line;
}

}  // namespace

Text SessionLine(const Session& session) {
  Text line(1, kV);
  line += "   ";
  // Gives a digit only for numbers 0 to 9; a larger one would also widen the cell.
  line += static_cast<char>('0' + session.number);
  line += "    ";
  line += kV;
  line += "  ";
  line += Padded(session.title, kTitleCellWidth - 2);
  line += kV;
  line += "  ";
  // Right-aligns the count in two columns, so 9 and 14 both fill the 14-column cell.
  if (session.screens < 10) line += ' ';
  line += std::to_string(session.screens);
  line += " screens  ";
  line += kV;
  return line;
}

MenuProgram::MenuProgram(Console& console) : console_(console) {
  console_.SetVariableRelease([this] {
    // clear() alone may keep the allocated storage; shrink_to_fit() asks for it to be released
    // too.
    SessionEntry.clear();
    SessionEntry.shrink_to_fit();
  });
}

void MenuProgram::Run() {
  MenuScreen();
  SetUpExitKey();
  SelectionLoop();
}

void MenuProgram::MenuScreen() {
  step_.SetColour(kLightGrey, kBlue);
  step_.ClearScreen();
  step_.MoveCursor(2, 30);
  step_.WriteLine(kBanner);
  step_.SetColour(kYellow);
  step_.MoveCursor(4, 28);
  step_.WriteLine(kHeading);
  step_.SetColour(kLightGrey, kBlack);

  // Grid rows 6 to 17: top edge, header, separator, the eight sessions,
  // bottom edge.
  Text grid[12];
  grid[0] = GridRule(kTopLeft, kTopTee, kTopRight);
  grid[1] = GridHeader();
  grid[2] = GridRule(kLeftTee, kCross, kRightTee);
  // Eight sessions fill grid[3] to grid[10]; a ninth would land on the bottom edge's place.
  for (std::size_t i = 0; i < SessionTable.size(); ++i) grid[3 + i] = SessionLine(SessionTable[i]);
  grid[11] = GridRule(kBottomLeft, kBottomTee, kBottomRight);
  for (int r = 6; r <= 17; ++r) {
    step_.MoveCursor(static_cast<std::int16_t>(r), 11);
    step_.WriteLine(grid[r - 6]);
  }

  step_.SetColour(kLightGrey, kBlack);
  step_.MoveCursor(19, 11);
  step_.WriteLine(BoxLine(kDTopLeft, kDH, kDTopRight));
  step_.MoveCursor(20, 11);
  step_.WriteLine(BoxLine(kDV, ' ', kDV));
  step_.MoveCursor(21, 11);
  step_.WriteLine(BoxLine(kDBottomLeft, kDH, kDBottomRight));
  step_.SetColour(kBlue, kLightGrey);
  step_.MoveCursor(23, 11);
  step_.WriteLine(kPrompt);
}

void MenuProgram::SetUpExitKey() {
  // The handler is armed before the key is enabled, and the check point after each step can
  // already act on a press.
  step_.ArmKeyTrap(kExitKey, [this] { ExitHandler(); });
  step_.EnableKeyTrap(kExitKey);
  step_.SetColour(kLightGrey, kBlack);
  step_.AssignSoftKey(kExitKey, kExitLabel);
  step_.ShowSoftKeys();
}

void MenuProgram::ExitHandler() {
  // Called on console_ rather than step_, so no check point comes between the clear and the end.
  console_.ClearScreen();
  console_.EndProgram();
}

void MenuProgram::SelectionLoop() {
  for (;;) {
    CheckPoint();
    step_.SetColour(kWhite, kBlack);
    step_.MoveCursor(20, 15);
    console_.ReadEntryLine("", PromptMark::Suppressed, LineEnd::NewLine);
    SessionEntry = console_.NextField();
    // After the whole read and before any matching: F2 pressed during the
    // entry ends the program here, whatever was typed.
    CheckPoint();

    for (std::size_t i = 0; i < SessionTable.size(); ++i) {
      const char digit = static_cast<char>('0' + SessionTable[i].number);
      // The whole field must equal the digit: "3" picks session 3, while "12" matches none and
      // falls through to the beep.
      if (!Console::TextEquals(SessionEntry, TextView(&digit, 1))) continue;
      CheckPoint();
      // Set before the hand-off because a failure is reported with this position; the positions
      // run parallel to SessionTable, so index 2 gives 624.
      console_.SetStepPosition(kHandOffStepPositions[i]);
      console_.HandOffToModule(SessionTable[i].module_file);
    }
    CheckPoint();

    step_.SetColour(kBlue, kBlack);
    step_.Beep();
    // Four blanks cover columns 14 to 17, inside the box whose sides stand at 11 and 19. The next
    // pass sets the colour and cursor again.
    step_.MoveCursor(20, 14);
    step_.WriteLine(kEntryBlanks);
  }
}

}  // namespace mkd
