// What the program reads of its environment, read once (ProcessEnvironment)
// and passed down to whoever decides something from it: no other piece
// calls getenv. Tests build an Environment of their own.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mkd {

// Every variable the program reads.
enum class EnvVar : std::size_t {
  Term,
  ColorTerm,
  Tmux,
  Sty,
  SshConnection,
  SshClient,
  SshTty,
  MalkoridanLog,
  Home,
  XdgRuntimeDir,
  PulseServer,
  AlsaConfigPath,
  Count,
};

// The variable's name, "TERM" for EnvVar::Term.
std::string_view EnvVarName(EnvVar var);

class Environment {
 public:
  // Nothing set.
  Environment() = default;
  // The process's own variables, as they are now.
  static Environment FromProcess();

  Environment& Set(EnvVar var, std::string value);
  bool IsSet(EnvVar var) const { return Slot(var).has_value(); }
  // "" when unset.
  std::string_view Value(EnvVar var) const;

  // Whether the user sits at the far end of an SSH connection: SSH_CONNECTION,
  // SSH_CLIENT or SSH_TTY is set and not empty. Then the machine's own
  // speakers sound where the user is not, and the terminal's answers take a
  // round trip.
  bool RemoteSession() const;

 private:
  const std::optional<std::string>& Slot(EnvVar var) const { return values_[static_cast<std::size_t>(var)]; }
  std::array<std::optional<std::string>, static_cast<std::size_t>(EnvVar::Count)> values_{};
};

// The process's environment, read at the first call (before any thread but
// the program thread starts) and the same ever after.
const Environment& ProcessEnvironment();

}  // namespace mkd
