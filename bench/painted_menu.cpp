#include "painted_menu.h"

#include <optional>

#include "console.h"
#include "menu_program.h"
#include "speaker.h"
#include "throwing_exit.h"
#include "tone_player.h"

namespace mkd::bench {
namespace {

struct FirstWait {};

// Keeps the screen the program shows when it is about to wait, and stops
// the program there.
class StopAtFirstWait final : public Display {
 public:
  void Flush(const TextScreen& screen) override {
    painted.emplace(screen);
    throw FirstWait{};
  }
  void Invalidate() override {}
  void Restore(const TextScreen&) override {}
  std::optional<TextScreen> painted;
};

}  // namespace

struct PaintedMenu::Parts {
  SilentSpeaker speaker;
  TonePlayer tones{speaker};
  StopAtFirstWait display;
  ThrowingExit exit;
  Console console{{display, tones, exit}};
  std::optional<TextScreen> before;
};

PaintedMenu::PaintedMenu() : parts_(std::make_unique<Parts>()) {
  parts_->console.OpenScreen(kMaxWidth, ScreenPos{1, 1});
  parts_->before.emplace(parts_->console.Screen());
  MenuProgram menu(parts_->console);
  try {
    menu.Run();
  } catch (const FirstWait&) {
  }
}

PaintedMenu::~PaintedMenu() = default;

const TextScreen& PaintedMenu::Before() const { return *parts_->before; }
const TextScreen& PaintedMenu::Painted() const { return *parts_->display.painted; }

}  // namespace mkd::bench
