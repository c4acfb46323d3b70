/*
 * Starts child processes in process groups of their own, so that one signal to a negative pid also
 * reaches what they spawned. Both launch paths, the one-shot command and the long-lived child,
 * prepare the environment, fork, and share one routine that arranges descriptors and signals
 * before exec. Ending goes from SIGTERM to SIGKILL, with a polling wait between them that other
 * code can use too. Small file, PATH and escaping helpers complete it.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"

extern char** environ;

namespace mkd::terminals {
namespace {

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137, one that exited with 3
// gives 3.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The environment for a child: ours with `changes` applied.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    // The "=" is part of the comparison, so a change to TERM leaves TERMINFO alone. Without '=' in
    // the change, substr(0, npos) is the whole entry, which is then erased and not put back.
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

// In the child, after fork(): the descriptors, the signals as a shell leaves
// them, then exec. Never returns.
[[noreturn]] void ExecChild(std::vector<std::string> argv, std::vector<std::string> env, const std::vector<int>& fds) {
  // Move the sources above every target first so that no dup2 overwrites a
  // source still to be copied.
  std::vector<int> high;
  // With three descriptors the copies start at 6, clear of the targets 0 to 2.
  const int base = static_cast<int>(fds.size()) + 3;
  for (int fd : fds) {
    if (fd < 0) fd = open("/dev/null", O_RDWR);
    high.push_back(fcntl(fd, F_DUPFD, base));
  }
  // A descriptor made by dup2 has no close-on-exec flag, so the targets survive exec even where
  // the source was opened with O_CLOEXEC.
  for (std::size_t i = 0; i < high.size(); ++i) dup2(high[i], static_cast<int>(i));
  const int max_fd = static_cast<int>(sysconf(_SC_OPEN_MAX));
  for (int fd = static_cast<int>(high.size()); fd < max_fd && fd < 1024; ++fd) close(fd);
  // A blocked mask and ignored signals are inherited through exec, so both are reset here.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
  const ExecStrings args(std::move(argv));
  const ExecStrings envp(std::move(env));
  execvpe(args.Get()[0], args.Get(), envp.Get());
  // Reached when exec failed. Descriptor 2 is already the caller's choice, so Run() returns this
  // message as output with status 127. _exit skips the exit handlers and stdio buffers copied from
  // the parent.
  dprintf(2, "cannot start %s: %s\n", args.Get()[0], std::strerror(errno));
  _exit(127);
}

}  // namespace

CommandResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, milliseconds timeout) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> environment = EnvironmentWith(env);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    ExecChild(argv, environment, {-1, out[1], out[1]});
  }
  // While this copy of the write end is open, read() below could not report end of file.
  close(out[1]);
  CommandResult result;
  const auto deadline = Clock::now() + timeout;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 && !killed) {
      // The whole group is killed, since a surviving grandchild holding the pipe would keep the
      // loop from ending. The loop then goes on to collect what is still in the pipe.
      kill(-pid, SIGKILL);
      killed = true;
    }
    pollfd p{out[0], POLLIN, 0};
    poll(&p, 1, killed ? 1000 : static_cast<int>(left));
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  close(out[0]);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = DecodeStatus(raw);
  if (killed) result.out += "\n(killed after " + std::to_string(timeout.count()) + " ms)";
  return result;
}

std::string RunOk(const std::vector<std::string>& argv, const std::vector<std::string>& env, milliseconds timeout) {
  CommandResult r = Run(argv, env, timeout);
  if (r.status != 0) {
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(command + ": status " + std::to_string(r.status) + ": " + r.out);
  }
  return r.out;
}

bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (access((dir + '/').append(program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::vector<int>& fds,
             bool new_session, const std::function<void()>& in_child) {
  std::vector<std::string> environment = EnvironmentWith(env);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (new_session) {
      setsid();
    } else {
      setpgid(0, 0);
    }
    // Runs after setsid() and before ExecChild() rearranges descriptors, so the hook can still use
    // this process's descriptor numbers.
    if (in_child) in_child();
    ExecChild(argv, environment, fds);
  }
  // Also here, so that End() never races the child's own call; not for a
  // session leader, whose setsid() fails once it leads a group.
  if (!new_session) setpgid(pid_, pid_);
}

Child::~Child() { End(); }

std::optional<int> Child::Poll() {
  // waitpid() hands out a status once, so it is kept; after End() the stored value is still
  // returned.
  if (status_ || pid_ < 0) return status_;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = DecodeStatus(raw);
  return status_;
}

void Child::End() {
  if (pid_ < 0) return;
  if (!Poll()) {
    kill(-pid_, SIGTERM);
    // With new_session the child may not have made its group yet; the signal to the pid itself
    // still reaches it.
    kill(pid_, SIGTERM);
    if (!WaitUntil([&] { return Poll().has_value(); }, milliseconds(2000), milliseconds(5))) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int raw = 0;
      waitpid(pid_, &raw, 0);
      status_ = DecodeStatus(raw);
    }
  }
  // What the child left in its group (a shell's sleep) goes with it.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

namespace {

// Gone, or a zombie that only its parent (not this process) can reap.
bool Gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  // The command name stands in parentheses and may itself hold ')', hence the search from the end.
  // In "12 (sh) Z" the last ')' is at 6 and the state at 8. An empty read counts as gone.
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

}  // namespace

void EndDaemon(pid_t pid) {
  // To kill(), 0 means the caller's own group and -1 nearly every process, so such values must
  // stop here.
  if (pid <= 0 || Gone(pid)) return;
  kill(pid, SIGTERM);
  if (!WaitUntil([&] { return Gone(pid); }, milliseconds(2000), milliseconds(2))) {
    kill(pid, SIGKILL);
    WaitUntil([&] { return Gone(pid); }, milliseconds(1000), milliseconds(2));
  }
}

// The condition is tested before the clock, so it is tried at least once even with a zero timeout.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout, milliseconds interval) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

// A file that cannot be opened gives an empty string, which Gone() relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Escaped(const std::string& bytes) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two digits: 0xC3
  // becomes \xC3.
  for (unsigned char c : bytes) {
    if (c == 0x1B) {
      out += "\\e";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace mkd::terminals
