/*
 * Copies the variables listed in kNames into an array indexed by EnvVar, so kNames must keep the
 * enum's order. ProcessEnvironment takes that copy once.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace mkd {
namespace {

// clang-format off
constexpr std::array<std::string_view, static_cast<std::size_t>(EnvVar::Count)> kNames = {
    "TERM", "COLORTERM", "TMUX", "STY",
    "SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY",
    "MALKORIDAN_LOG",
    "HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER", "ALSA_CONFIG_PATH",
};
// clang-format on

}  // namespace

std::string_view EnvVarName(EnvVar var) { return kNames[static_cast<std::size_t>(var)]; }

Environment Environment::FromProcess() {
  Environment env;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // A variable set to nothing is stored as an empty string and an unset one stays nullopt, so
    // IsSet tells them apart though Value gives an empty view for both.
    if (const char* value = std::getenv(std::string(kNames[i]).c_str())) env.values_[i] = value;
  }
  return env;
}

Environment& Environment::Set(EnvVar var, std::string value) {
  values_[static_cast<std::size_t>(var)] = std::move(value);
  return *this;
}

std::string_view Environment::Value(EnvVar var) const {
  // The view points into the stored string, so a later Set of the same variable ends it.
  const std::optional<std::string>& value = Slot(var);
  return value ? std::string_view(*value) : std::string_view();
}

bool Environment::RemoteSession() const {
  return !Value(EnvVar::SshConnection).empty() || !Value(EnvVar::SshClient).empty() || !Value(EnvVar::SshTty).empty();
}

const Environment& ProcessEnvironment() {
  static const Environment env = Environment::FromProcess();
  return env;
}

}  // namespace mkd
