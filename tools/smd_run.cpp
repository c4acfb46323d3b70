// smd-run: a session tested without a terminal.
//
//   smd-run [--keys KEYS] [--json] PATH
//
// Runs the menu on the module files in the directory PATH, or the one module
// file PATH as the session it is (started as the menu starts it, by its name
// in its directory), on the console with no terminal (headless_host.h): KEYS
// are typed whenever the program waits for a key, and when they run out the
// program finds the end of its input. The last screen goes to stdout, 25
// rows of text (--json: every cell, and the screen at each wait for keys);
// the exit status is the program's.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/escaped_text.h"
#include "headless/headless_host.h"
#include "menu_program.h"

namespace {

int Usage(std::FILE* to) {
  std::fprintf(to, "usage: smd-run [--keys KEYS] [--json] PATH\n");
  return to == stderr ? 2 : 0;
}

// `what` carries outside strings (a path, the keys given): escaped, as every
// program here writes them to a terminal.
int Refuse(const std::string& what) {
  std::fprintf(stderr, "smd-run: %s\n", mkd::EscapedForTerminal(what).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keys;
  std::string path;
  auto output = mkd::ScreenOutput::PlainText;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return Usage(stdout);
    if (arg == "--json") {
      output = mkd::ScreenOutput::Json;
    } else if (arg == "--keys" && i + 1 < argc) {
      keys = argv[++i];
    } else if (!arg.starts_with("--") && path.empty()) {
      path = arg;
    } else {
      return Usage(stderr);
    }
  }
  if (path.empty()) return Usage(stderr);

  mkd::ParsedKeys parsed = mkd::ParseKeys(keys);
  if (!parsed.error.empty()) return Refuse("--keys: " + parsed.error);

  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return Refuse(path + ": " + error.message());
  const bool one_module = !fs::is_directory(status);
  const fs::path directory = one_module ? fs::absolute(path).parent_path() : fs::path(path);
  if (::chdir(directory.c_str()) != 0) return Refuse(directory.string() + ": cannot enter it");

  mkd::HeadlessHost host(std::move(parsed.steps), output);
  mkd::Console& console = host.Services();
  if (one_module) {
    const std::string name = fs::path(path).filename().string();
    console.HandOffToModule(name);
  }
  mkd::MenuProgram menu(console);
  menu.Run();
}
