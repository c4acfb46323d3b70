// What a test's child program is started with: the environment of a UTF-8
// terminal, and strings as the arrays execve() takes.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mkd {

// TERM, COLORTERM (none: left unset), LANG=C.UTF-8, and nothing of the
// caller's environment but PATH and HOME.
inline std::vector<std::string> TerminalEnvironment(std::string_view term, std::optional<std::string_view> colorterm) {
  std::vector<std::string> env;
  env.push_back("TERM=" + std::string(term));
  if (colorterm) env.push_back("COLORTERM=" + std::string(*colorterm));
  env.push_back("LANG=C.UTF-8");
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  return env;
}

// Strings as the null-terminated array of pointers execve() takes, made
// before fork() so that the child only reads memory.
class ExecStrings {
 public:
  explicit ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
    pointers_.reserve(strings_.size() + 1);
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;

  char* const* Get() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace mkd
