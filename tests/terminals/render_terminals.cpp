// render-terminals RESULTS_DIR > docs/terminals.md
//
// Writes the matrix of terminals and scenarios from the files the
// compatibility suite leaves in RESULTS_DIR (one per terminal and scenario,
// "key: value" lines), so that the document says what the last run saw.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Result = std::map<std::string, std::string>;

const std::vector<std::pair<std::string, std::string>> kTerminals = {
    {"tmux-screen", "tmux, TERM=screen"}, {"tmux-256color", "tmux, TERM=tmux-256color"},
    {"gnu-screen", "GNU screen"},         {"xterm", "xterm"},
    {"xtermjs", "xterm.js headless"},
};

const std::vector<std::pair<std::string, std::string>> kScenarios = {
    {"Painted24Bit", "the painted screen, COLORTERM=truecolor: all 2000 cells, glyphs and colours"},
    {"Painted16Colours", "the painted screen, COLORTERM unset"},
    {"EntryAndReject", "9 echoed white on black, Enter: blanked (columns 14-17 on black), asked again"},
    {"ExitF2", "F2 during an entry: not echoed; Enter ends the program"},
    {"ExitShiftF2", "Shift+F2, as F2"},
    {"ExitCtrlF2", "Ctrl+F2, as F2"},
    {"ExitAltF2", "Alt+F2, as F2"},
    {"HandOff", "3 and Enter: MKD3.SMD shows its first screen; its F2 ends the program"},
    {"FailureReport", "3 and Enter without MKD3.SMD: \"Error 53  at pgm-ctr: 624\" on row 22"},
    {"Resize", "resized to 30 x 100 during an entry: repainted at the top left, black around"},
};

std::string Cell(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

std::string Code(const std::string& text) { return text.empty() ? "" : "`" + text + "`"; }

std::string Mark(const Result& r) {
  const auto outcome = r.find("outcome");
  if (outcome == r.end()) return "not run";
  if (outcome->second == "passed") return "passes";
  if (outcome->second == "failed") return "**fails**";
  return "skipped";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: render-terminals RESULTS_DIR\n";
    return 2;
  }
  std::map<std::string, std::map<std::string, Result>> results;  // kind -> scenario -> result
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    Result r;
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(": ");
      if (colon != std::string::npos) r[line.substr(0, colon)] = line.substr(colon + 2);
    }
    if (r["outcome"] == "passed") ++passed;
    if (r["outcome"] == "failed") ++failed;
    if (r["outcome"] == "skipped") ++skipped;
    results[r["kind"]][r["scenario"]] = r;
  }
  if (results.empty()) {
    std::cerr << "render-terminals: no results in " << argv[1] << "\n";
    return 1;
  }

  std::ostream& out = std::cout;
  out << "# The menu in real terminals\n\n"
      << "What the compatibility suite (`tests/terminals/`, `make test-terminals`) saw in its last\n"
      << "run: the same scenarios in tmux, GNU screen, xterm and xterm.js, each a real program.\n"
      << "This file is written from the suite's results by `render-terminals`; do not edit it by hand.\n\n"
      << "Last run: " << passed << " passed, " << failed << " failed, " << skipped << " skipped.\n\n";

  const auto header = [&](const std::string& first) {
    out << "| " << first << " |";
    for (const auto& [kind, name] : kTerminals) out << ' ' << name << " |";
    out << "\n|---|";
    for (std::size_t i = 0; i < kTerminals.size(); ++i) out << "---|";
    out << '\n';
  };
  const auto value = [&](const std::string& kind, const std::string& scenario, const std::string& key) {
    const auto k = results.find(kind);
    if (k == results.end()) return std::string();
    const auto s = k->second.find(scenario);
    if (s == k->second.end()) return std::string();
    const auto v = s->second.find(key);
    return v == s->second.end() ? std::string() : v->second;
  };

  out << "## Scenarios\n\n";
  header("Scenario");
  for (const auto& [scenario, what] : kScenarios) {
    out << "| " << scenario << ": " << Cell(what) << " |";
    for (const auto& [kind, name] : kTerminals) {
      const auto k = results.find(kind);
      Result none;
      const Result& r = k != results.end() && k->second.count(scenario) ? k->second.at(scenario) : none;
      out << ' ' << Mark(r) << " |";
    }
    out << '\n';
  }
  out << "\nEvery scenario that ends also checks the end: exit status, the line modes (`stty -g`)\n"
      << "equal to those before the menu, the terminal's own modes where it reports them (tmux's\n"
      << "pane flags, xterm.js's modes), the cursor shown. Every terminal runs at 80 x 25.\n\n"
      << "Colours count as right in either form the menu sends: the ANSI index of the PC colour\n"
      << "(16-colour output) or its exact VGA RGB (24-bit output), one form for the whole screen;\n"
      << "the rows below say which form each terminal got. Which one the menu chooses is its own\n"
      << "decision and is not asserted. The answers and key bytes are what `term-probe` read in\n"
      << "that terminal just before the menu started.\n\n";

  out << "## What each terminal sends and answers\n\n";
  header("");
  const auto row = [&](const std::string& label, const std::string& scenario, const std::string& key, bool code) {
    out << "| " << label << " |";
    for (const auto& [kind, name] : kTerminals) {
      const std::string v = value(kind, scenario, key);
      out << ' ' << Cell(code ? Code(v) : v) << " |";
    }
    out << '\n';
  };
  row("TERM inside", "Painted24Bit", "TERM", true);
  row("answers to `CSI 6 n` `CSI c`", "Painted24Bit", "answers", true);
  row("F2 sends", "ExitF2", "sent", true);
  row("Shift+F2 sends", "ExitShiftF2", "sent", true);
  row("Ctrl+F2 sends", "ExitCtrlF2", "sent", true);
  row("Alt+F2 sends", "ExitAltF2", "sent", true);
  row("F2 pressed by", "ExitF2", "pressed", false);
  row("Shift+F2 pressed by", "ExitShiftF2", "pressed", false);
  row("colours, COLORTERM=truecolor", "Painted24Bit", "colours with COLORTERM=truecolor", false);
  row("colours, COLORTERM unset", "Painted16Colours", "colours without COLORTERM", false);
  row("cells whose colour it does not tell", "Painted24Bit", "cells whose colour is not readable", false);
  row("screen read back through", "Painted24Bit", "read back", false);
  row("bells at a reject", "EntryAndReject", "bells at the reject", false);
  row("modes after the exit key", "ExitF2", "modes after", false);
  row("DECRQM answers after the exit key (autowrap, cursor, cursor keys, alternate screen, bracketed paste)", "ExitF2",
      "DECRQM answers at the end", true);
  row("exit status after the failure report", "FailureReport", "exit status", false);
  row("screenshot (in `build/tests/terminals/artifacts/`)", "Painted24Bit", "screenshot", true);

  bool any = false;
  for (const auto& [kind, scenarios] : results) {
    for (const auto& [scenario, r] : scenarios) {
      const auto f = r.find("failure");
      const auto s = r.find("skipped");
      if (f == r.end() && s == r.end()) continue;
      if (!any) out << "\n## Failures and skips\n\n";
      any = true;
      out << "- " << kind << ' ' << scenario << ": " << (f != r.end() ? f->second : "skipped: " + s->second) << '\n';
    }
  }
  return 0;
}
