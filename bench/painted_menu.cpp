#include "painted_menu.h"

#include <optional>

#include "menu_program.h"
#include "model_console.h"
#include "services/display.h"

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
  BasicModelConsole<SilentTones, StopAtFirstWait> model;  // opened 80 wide, cursor at (1, 1)
  std::optional<TextScreen> before;
};

PaintedMenu::PaintedMenu() : parts_(std::make_unique<Parts>()) {
  parts_->before.emplace(parts_->model.console.Screen());
  MenuProgram menu(parts_->model.console);
  try {
    menu.Run();
  } catch (const FirstWait&) {
  }
}

PaintedMenu::~PaintedMenu() = default;

const TextScreen& PaintedMenu::Before() const { return *parts_->before; }
const TextScreen& PaintedMenu::Painted() const { return *parts_->model.display.painted; }

}  // namespace mkd::bench
