// In-process costs, with Google Benchmark: the check point the menu passes
// between every two steps, the text screen's write per byte, and the
// renderer's full repaint of the painted menu (what a resize or a resume
// costs in the process) and its one-key echo.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/keyboard.h"
#include "core/renderer.h"
#include "core/text_screen.h"
#include "menu_program.h"
#include "painted_menu.h"
#include "session_table.h"

namespace mkd::bench {
namespace {

void NeverFails(int) { std::abort(); }

// As the menu leaves it while it waits: key 2 armed and enabled, nothing
// pressed.
void BM_CheckTrapsNothingPending(benchmark::State& state) {
  Keyboard keyboard(NeverFails);
  keyboard.ArmKeyTrap(2, [] {});
  keyboard.EnableKeyTrap(2);
  for (auto _ : state) {
    keyboard.CheckTraps();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CheckTrapsNothingPending);

// One of the menu's table lines (58 bytes), written where the menu writes it.
void BM_PutTextTableLine(benchmark::State& state) {
  TextScreen screen(NeverFails);
  screen.OpenScreen(kMaxWidth, {9, 11});
  const Text line = SessionLine(SessionTable[0]);
  for (auto _ : state) {
    screen.MoveCursor(9, 11);
    screen.PutText(line);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["bytes_per_call"] = static_cast<double>(line.size());
}
BENCHMARK(BM_PutTextTableLine);

// The entry echo: one byte per call.
void BM_PutTextOneByte(benchmark::State& state) {
  TextScreen screen(NeverFails);
  screen.OpenScreen(kMaxWidth, {20, 15});
  for (auto _ : state) {
    screen.MoveCursor(20, 15);
    screen.PutText("5");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PutTextOneByte);

// Everything again, as after a resize: erase, every cell, the cursor.
void FullRepaint(benchmark::State& state, ColourMode mode) {
  const PaintedMenu menu;
  Renderer renderer(mode, kScreenRows, kMaxWidth);
  std::string out;
  out.reserve(8192);
  renderer.Adopt(menu.Before());
  renderer.Render(menu.Painted(), out);
  for (auto _ : state) {
    renderer.Invalidate();
    out.clear();
    renderer.Render(menu.Painted(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
void BM_FullRepaintTrueColour(benchmark::State& state) { FullRepaint(state, ColourMode::TrueColour); }
void BM_FullRepaintAnsi16(benchmark::State& state) { FullRepaint(state, ColourMode::Ansi16); }
BENCHMARK(BM_FullRepaintTrueColour);
BENCHMARK(BM_FullRepaintAnsi16);

// A typed digit and its erase, each rendered: the renderer's share of an echo.
void BM_RenderEcho(benchmark::State& state) {
  const PaintedMenu menu;
  TextScreen screen = menu.Painted();
  Renderer renderer(ColourMode::TrueColour, kScreenRows, kMaxWidth);
  std::string out;
  renderer.Adopt(menu.Before());
  renderer.Render(screen, out);
  for (auto _ : state) {
    screen.PutText("5");
    out.clear();
    renderer.Render(screen, out);
    screen.PutText("\x1d \x1d");
    out.clear();
    renderer.Render(screen, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderEcho);

}  // namespace
}  // namespace mkd::bench

BENCHMARK_MAIN();
