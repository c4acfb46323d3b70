// The table a session module calls the console through: every entry reaches
// the console operation of its name, every SessionConsole wrapper calls the
// slot of its name, bad C arguments are illegal calls, and a real module
// handed off to runs against a real console.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model_console.h"
#include "modules/module_api.h"
#include "modules/module_loader.h"
#include "modules/session_module.hpp"
#include "scratch_dir.h"
#include "services/console.h"
#include "working_directory.h"

namespace mkd {
namespace {

namespace fs = std::filesystem;

// Drives a real console entirely through its C function table, as a module would, and checks the
// result on the screen or in the return values. The fixture queues key presses first, then a table
// call consumes them, since nothing else supplies input while the call runs. Separate tests swap
// the table for a recording one, so that the C++ wrappers are checked without a console. Illegal
// calls end the program by an exception and leave a report on row 2, which is why cases that fail
// on purpose need a fresh console each.
class ConsoleApiTest : public testing::Test {
 protected:
  // Queues the whole text before anything reads it. The cast keeps bytes above 0x7F from turning
  // negative where char is signed, and only the carriage return carries a key code.
  void Type(std::string_view text) {
    for (const char c : text) {
      KeyPress k;
      k.character = static_cast<std::uint8_t>(c);
      k.key_code = c == '\r' ? 0x1C : 0;
      console_.Keys().Record(k);
    }
  }
  // Both columns are inclusive and count from 1: Row(3, 4, 5) is two characters long.
  std::string Row(int row, int from, int to) const { return RowText(console_.Screen(), row, from, to); }

  // The declaration order of these members matters: the model takes the loader's address, the
  // reference binds into the model, and the table comes from that console. Destruction runs in
  // reverse, so the loader outlives the model that points to it.
  ModuleLoader loader_;
  ModelConsole model_{&loader_};
  Console& console_ = model_.console;
  const mkd_console_api* api_ = console_.ModuleInterface();
};

TEST_F(ConsoleApiTest, TheTableIsThisConsolesAndComplete) {
  // An ASSERT, because the lines below dereference the pointer.
  ASSERT_NE(api_, nullptr);
  EXPECT_EQ(api_->struct_size, sizeof(mkd_console_api));
  EXPECT_EQ(api_->version, static_cast<std::uint32_t>(MKD_CONSOLE_API_VERSION));
  EXPECT_EQ(api_->mark, kConsoleApiMark);
  EXPECT_EQ(api_->ctx, &console_);
  EXPECT_EQ(console_.ModuleInterface(), api_) << "one table for the console's lifetime";
// Expands to one check per entry of the list, so an entry added there is covered without touching
// this test.
#define MKD_EXPECT_FILLED_(result, name, parameters) EXPECT_NE(api_->name, nullptr) << #name;
  MKD_CONSOLE_API_ENTRIES(MKD_EXPECT_FILLED_)
#undef MKD_EXPECT_FILLED_
}

TEST_F(ConsoleApiTest, EntriesReachTheConsole) {
  api_->SetColourAndBackground(api_->ctx, 14, 1);
  api_->MoveCursor(api_->ctx, 3, 4);
  api_->PutText(api_->ctx, "Hi", 2);
  EXPECT_EQ(Row(3, 4, 5), "Hi");
  // The background sits in the high four bits and the foreground in the low four: 1 * 16 + 14 =
  // 0x1E.
  EXPECT_EQ(console_.Screen().At(3, 4).attribute, 0x1E);
  api_->SetColour(api_->ctx, 15);
  EXPECT_EQ(console_.Screen().State().attribute & 0x0F, 15);
  api_->AssignSoftKey(api_->ctx, 2, "EXIT", 4);
  api_->ShowSoftKeys(api_->ctx);
  EXPECT_TRUE(console_.Screen().State().key_line_shown);

  // The line must be queued before ReadEntryLine. Its comma later splits it into the fields "12"
  // and "ab".
  Type("12,ab\r");
  api_->MoveCursor(api_->ctx, 10, 1);
  api_->ReadEntryLine(api_->ctx, "Entry", 5, MKD_PROMPT_SHOWN, MKD_LINE_SUPPRESSED);
  // The shown prompt mark adds "? " after the text, so 7 columns of prompt and 5 of echoed input
  // fill columns 1 to 12.
  EXPECT_EQ(Row(10, 1, 12), "Entry? 12,ab");
  char field[256];
  ASSERT_EQ(api_->NextField(api_->ctx, field, sizeof field), 2u);
  EXPECT_EQ(std::string(field, 2), "12");
  // A result larger than the capacity passed in tells the caller that the field was cut: here 2
  // against 1, with only the "a" of "ab" stored.
  char small[1] = {'-'};
  EXPECT_EQ(api_->NextField(api_->ctx, small, 1), 2u) << "the whole length, the bytes cut to the buffer";
  EXPECT_EQ(small[0], 'a');

  EXPECT_EQ(api_->TextEquals(api_->ctx, "3", 1, "3", 1), 1);
  // Trailing spaces count in the comparison, while a null text of length 0 equals an empty one.
  EXPECT_EQ(api_->TextEquals(api_->ctx, "3", 1, "3 ", 2), 0);
  EXPECT_EQ(api_->TextEquals(api_->ctx, nullptr, 0, "", 0), 1);

  // Starts at a value no lookup here would give, so the final check proves that TextAt stores 0
  // even when it returns null.
  std::size_t length = 99;
  EXPECT_EQ(api_->TextCount(api_->ctx), 0u) << "no module running";
  EXPECT_EQ(api_->TextAt(api_->ctx, 0, &length), nullptr);
  EXPECT_EQ(api_->ModuleName(api_->ctx, nullptr, 0), 0u) << "no module running";
  EXPECT_EQ(length, 0u);
}

// A table whose every slot records its own name. The build checks that each
// entry has a wrapper of the right signature; this checks that the wrapper
// calls its own slot and not a neighbour of the same shape.
struct SlotLog {
  // A list rather than the last name, so that a wrapper calling two slots, or one slot twice, is
  // noticed.
  std::vector<std::string> hits;
  void* ctx_seen = nullptr;
};
struct Ended {};  // HandOffToModule and EndProgram must not come back

// The table's ctx is the log itself. The hit is stored before the throw, so it is still there once
// the exception has been caught.
void Hit(void* ctx, const char* name) {
  auto* log = static_cast<SlotLog*>(ctx);
  log->hits.emplace_back(name);
  log->ctx_seen = ctx;
  if (std::string_view(name) == "HandOffToModule" || std::string_view(name) == "EndProgram") throw Ended{};
}
// T() is also valid for void, which lets one macro body serve entries with and without a result.
template <typename T>
T Neutral() {
  return T();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// The body uses the name ctx, so each entry's parameter list must call its first parameter that.
// The other parameters stay unused, hence the silenced warning.
#define MKD_RECORDING_SLOT_(result, name, parameters) \
  result Record##name parameters {                    \
    Hit(ctx, #name);                                  \
    return Neutral<result>();                         \
  }
MKD_CONSOLE_API_ENTRIES(MKD_RECORDING_SLOT_)
#undef MKD_RECORDING_SLOT_
#pragma GCC diagnostic pop

TEST(SessionConsoleTest, EveryWrapperCallsTheSlotOfItsName) {
  SlotLog log;
  mkd_console_api table{};
  table.ctx = &log;
#define MKD_FILL_RECORDING_SLOT_(result, name, parameters) table.name = &Record##name;
  MKD_CONSOLE_API_ENTRIES(MKD_FILL_RECORDING_SLOT_)
#undef MKD_FILL_RECORDING_SLOT_
  session::SessionConsole console(&table);

  using session::LineEnd;
  using session::PromptMark;
  // Wrapper and slot names can differ: SetColour with two arguments must reach
  // SetColourAndBackground, and Text must reach TextAt.
  const struct {
    const char* slot;
    std::function<void(session::SessionConsole&)> call;
  } k_cases[] = {
      {"SetColour", [](auto& c) { c.SetColour(1); }},
      {"SetColourAndBackground", [](auto& c) { c.SetColour(1, 2); }},
      {"ClearScreen", [](auto& c) { c.ClearScreen(); }},
      {"MoveCursor", [](auto& c) { c.MoveCursor(1, 1); }},
      {"WriteText", [](auto& c) { c.WriteText("a"); }},
      {"PutText", [](auto& c) { c.PutText("a"); }},
      {"NewLine", [](auto& c) { c.NewLine(); }},
      {"Beep", [](auto& c) { c.Beep(); }},
      {"AssignSoftKey", [](auto& c) { c.AssignSoftKey(1, "a"); }},
      {"ShowSoftKeys", [](auto& c) { c.ShowSoftKeys(); }},
      {"ClearBottomRow", [](auto& c) { c.ClearBottomRow(); }},
      {"WaitForTones", [](auto& c) { c.WaitForTones(); }},
      {"ReadEntryLine", [](auto& c) { c.ReadEntryLine("a", PromptMark::Shown, LineEnd::NewLine); }},
      {"NextField", [](auto& c) { c.NextField(); }},
      {"TextEquals", [](auto& c) { c.TextEquals("a", "a"); }},
      {"ArmKeyTrap", [](auto& c) { c.ArmKeyTrap(1, nullptr, nullptr); }},
      {"EnableKeyTrap", [](auto& c) { c.EnableKeyTrap(1); }},
      {"CheckTraps", [](auto& c) { c.CheckTraps(); }},
      {"HandOffToModule", [](auto& c) { c.HandOffToModule("a"); }},
      {"EndProgram", [](auto& c) { c.EndProgram(); }},
      {"TextCount", [](auto& c) { c.TextCount(); }},
      {"TextAt", [](auto& c) { c.Text(0); }},
      {"ModuleName", [](auto& c) { c.ModuleName(); }},
  };
  std::set<std::string> reached;
  for (const auto& test : k_cases) {
    // Clears the contents only; the log keeps its address, which the table still holds as ctx.
    log = {};
    try {
      test.call(console);
    } catch (const Ended&) {
    }
    // Comparing with a one-element list demands exactly one call, to the expected slot.
    EXPECT_EQ(log.hits, std::vector<std::string>{test.slot}) << test.slot;
    EXPECT_EQ(log.ctx_seen, &log) << test.slot;
    reached.insert(test.slot);
  }
  const std::set<std::string> listed = {
#define MKD_ENTRY_NAME_(result, name, parameters) #name,
      MKD_CONSOLE_API_ENTRIES(MKD_ENTRY_NAME_)
#undef MKD_ENTRY_NAME_
  };
  // Fails both when a list entry has no case above and when a case names a slot outside the list.
  EXPECT_EQ(reached, listed) << "a case per entry of the list";
}

// SessionNumber reads the slot from the name the module was started under.
TEST(SessionConsoleTest, SessionNumberIsTheSlotOfTheMenusNamesOnly) {
  // Static because a lambda without captures, the only kind that converts to a C function pointer,
  // can still use it.
  static std::string name;
  mkd_console_api table{};
  // Follows the table's convention: copy at most capacity bytes, without a terminator, and return
  // the full length.
  table.ModuleName = [](void*, char* buffer, std::size_t capacity) {
    name.copy(buffer, capacity);
    return name.size();
  };
  const session::SessionConsole console(&table);
  // The match is exact in case, length and digit range: 1 to 8 give their number, while a 9, a
  // lower-case name or a leading directory gives 0.
  const struct {
    const char* name;
    int number;
  } k_cases[] = {
      {"MKD1.SMD", 1}, {"MKD8.SMD", 8}, {"MKD3.SMD", 3},  {"MKD9.SMD", 0},     {"MKD0.SMD", 0},
      {"mkd3.smd", 0}, {"MKD3.SM", 0},  {"MKD3.SMDX", 0}, {"dir/MKD3.SMD", 0}, {"", 0},
  };
  for (const auto& c : k_cases) {
    name = c.name;
    EXPECT_EQ(console.SessionNumber(), c.number) << c.name;
  }
  // The name changes after the console was built, so the wrapper has to ask the slot on each call.
  name = "MKD5.SMD";
  EXPECT_EQ(console.ModuleName(), "MKD5.SMD");
}

// Arming sets the handler and enabling is a separate step. Recording the key only leaves it
// pending; the first CheckTraps runs the handler and uses up the press, so the second finds
// nothing.
TEST_F(ConsoleApiTest, ACTrapHandlerRunsAtTheCheckPointWithItsUserPointer) {
  int runs = 0;
  api_->ArmKeyTrap(
      api_->ctx, 2, [](void* user) { ++*static_cast<int*>(user); }, &runs);
  api_->EnableKeyTrap(api_->ctx, 2);
  KeyPress f2;
  f2.key_code = 0x3C;
  f2.make_code = 0x3C;
  console_.Keys().Record(f2);
  EXPECT_EQ(runs, 0) << "recorded, not yet handled";
  api_->CheckTraps(api_->ctx);
  EXPECT_EQ(runs, 1);
  api_->CheckTraps(api_->ctx);
  EXPECT_EQ(runs, 1);
}

// Null is refused here because the length is 3; the exception passes out through the table call,
// after the report has reached the screen.
TEST_F(ConsoleApiTest, BadCArgumentsAreIllegalCalls) {
  EXPECT_THROW(api_->WriteText(api_->ctx, nullptr, 3), ProgramEnded);
  EXPECT_EQ(Row(2, 1, 8), "Error 5 ");
}

// Error 5's words name the call, its values and the range it left; the
// screen's report stays the PC's.
TEST(ConsoleApiFailureWords, NameTheCallAndTheValue) {
  // Expected words are compared whole. Both colour entries report themselves as SetColour, and the
  // foreground may go up to 31 but the background only to 15.
  const struct {
    std::function<void(const mkd_console_api*)> call;
    const char* words;
  } k_cases[] = {
      {[](auto* t) { t->MoveCursor(t->ctx, 1, 81); }, "MoveCursor(1, 81): column out of range 1..80"},
      {[](auto* t) { t->MoveCursor(t->ctx, 0, 5); }, "MoveCursor(0, 5): row out of range 1..25"},
      {[](auto* t) { t->MoveCursor(t->ctx, -1, 5); }, "MoveCursor(-1, 5): row out of range 1..25"},
      {[](auto* t) {
         // The key line has to be shown first: without it row 25 is within the range 1..25, and
         // the call would be legal.
         t->ShowSoftKeys(t->ctx);
         t->MoveCursor(t->ctx, 25, 1);
       },
       "MoveCursor(25, 1): row 25 holds the key line while it is shown (rows 1..24)"},
      {[](auto* t) { t->SetColour(t->ctx, 32); }, "SetColour(32): foreground out of range 0..31"},
      {[](auto* t) { t->SetColourAndBackground(t->ctx, 7, 16); }, "SetColour(7, 16): background out of range 0..15"},
      {[](auto* t) { t->SetColourAndBackground(t->ctx, 40, 1); }, "SetColour(40, 1): foreground out of range 0..31"},
      {[](auto* t) { t->AssignSoftKey(t->ctx, 12, "x", 1); },
       "AssignSoftKey(12): no soft key has this number (1..10, 30, 31)"},
      {[](auto* t) { t->ArmKeyTrap(t->ctx, 40, nullptr, nullptr); }, "ArmKeyTrap(40): key out of range 1..31"},
      {[](auto* t) { t->EnableKeyTrap(t->ctx, 0); }, "EnableKeyTrap(0): key out of range 1..31"},
      {[](auto* t) { t->PutText(t->ctx, nullptr, 3); }, "PutText(NULL, 3): a text without bytes has length 0"},
      {[](auto* t) { t->ReadEntryLine(t->ctx, "", 0, 7, MKD_LINE_NEWLINE); },
       "ReadEntryLine(prompt_mark 7): neither MKD_PROMPT_SHOWN (0) nor MKD_PROMPT_SUPPRESSED (1)"},
      {[](auto* t) { t->ReadEntryLine(t->ctx, "", 0, MKD_PROMPT_SHOWN, -1); },
       "ReadEntryLine(line_end -1): neither MKD_LINE_NEWLINE (0) nor MKD_LINE_SUPPRESSED (1)"},
  };
  for (const auto& c : k_cases) {
    // Declared before the model because the callback writes to it by reference, copying the text
    // out of the view it is handed.
    std::string words;
    // A new console per case, since each call ends its program, and a shown key line or an earlier
    // report must not carry over to the next.
    ModelConsole model(ModelConsoleOptions{.failure_words = [&](std::string_view w) { words = w; }});
    const mkd_console_api* table = model.console.ModuleInterface();
    EXPECT_EQ(EndStatusOf([&] { c.call(table); }), Console::kExitFailureReported) << c.words;
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(RowText(model.console.Screen(), 2, 1, 22), "Error 5  at pgm-ctr: 0") << c.words;
  }
}

TEST_F(ConsoleApiTest, AnUnknownPromptModeIsAnIllegalCall) {
  EXPECT_THROW(api_->ReadEntryLine(api_->ctx, "", 0, 7, MKD_LINE_NEWLINE), ProgramEnded);
  EXPECT_EQ(Row(2, 1, 8), "Error 5 ");
}

// The test module writes "start 1", its texts, reads an entry and compares
// it with its first text: all on the real console.
TEST_F(ConsoleApiTest, AHandedOffModuleRunsOnTheConsoleWithItsTexts) {
#if !defined(MKD_TEST_MODULE_SMD)
  GTEST_SKIP() << "the test modules are not built: tests/modules is not added to the build";
#else
  bool released = false;
  {
    const ScratchDir dir("mkd-api");
    // The hand-off below names the module "MKD3" without an extension, and the file it runs is
    // MKD3.SMD in the working directory.
    fs::copy_file(MKD_TEST_MODULE_SMD, dir.Path() / "MKD3.SMD");
    const WorkingDirectory in_dir(dir.Path());
    console_.SetVariableRelease([&released] { released = true; });
    console_.SetStepPosition(624);
    // Queued before the hand-off, because the module reads its entry inside that call, which ends
    // the program instead of returning.
    Type("first\r");
    EXPECT_EQ(EndStatusOf([&] { console_.HandOffToModule("MKD3"); }), 0) << "the hand-off ends the program";
  }
  EXPECT_TRUE(released);
  // Columns 4 to 28 hold 25 characters: "start 1", the texts "first" and "third ", then byte 0x82
  // and the prompt "Name? ". The hex escape stops at N, which is no hex digit. The typed answer
  // follows from column 29.
  EXPECT_EQ(Row(3, 4, 28), "start 1firstthird \x82Name? ");
  EXPECT_EQ(Row(3, 29, 33), "first");
  // The typed "first" equals the module's first text, so the comparison came out equal.
  EXPECT_EQ(Row(4, 1, 4), "same");
  EXPECT_EQ(console_.Screen().At(3, 4).attribute, 0x1F);
#endif
}

}  // namespace
}  // namespace mkd
