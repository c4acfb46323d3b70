// term-probe: runs inside the terminal under test, before the menu, and
// records what that terminal answers and sends, byte for byte.
//
//   term-probe answers FILE        asks what the menu asks at start (the cursor
//                                  position, then the device attributes) and
//                                  writes the answers, escaped, to FILE
//   term-probe modes FILE          asks for the modes the menu changes and
//                                  must give back (DECRQM: autowrap, cursor
//                                  shown, cursor keys, alternate screen,
//                                  bracketed paste) and writes the answers
//   term-probe keys FILE READY     creates READY once the keyboard is in raw
//                                  mode, then writes every byte typed up to a
//                                  "." to FILE
//
// The line modes are put back before it ends. Every wait has a deadline.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string Escaped(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char hex[8];
    if (c == 0x1B) {
      out += "\\e";
    } else if (c < 0x20 || c >= 0x7F || c == '\\') {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads until `done` says so or `ms` pass.
template <typename Done>
std::string ReadUntil(int fd, int ms, Done done) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

bool WriteAll(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  if (std::fclose(f) != 0) return false;
  return std::rename(part.c_str(), path.c_str()) == 0;  // the reader never sees half a file
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: term-probe answers FILE | modes FILE | keys FILE READY\n");
    return 2;
  }
  const std::string mode = argv[1];
  termios before{};
  if (tcgetattr(STDIN_FILENO, &before) != 0) {
    std::perror("term-probe: tcgetattr");
    return 1;
  }
  termios raw = before;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);

  std::string got;
  if (mode == "answers") {
    const char query[] = "\033[6n\033[c";
    if (write(STDOUT_FILENO, query, sizeof query - 1) < 0) std::perror("term-probe: write");
    // Up to the end of the device attributes answer: CSI ? ... c.
    got = ReadUntil(STDIN_FILENO, 2000, [](const std::string& s) {
      const auto da = s.find("\033[?");
      return da != std::string::npos && s.find('c', da) != std::string::npos;
    });
  } else if (mode == "modes") {
    // DA1 last: every terminal answers it, so it ends the wait also where
    // DECRQM gets no answer.
    const char query[] = "\033[?7$p\033[?25$p\033[?1$p\033[?1049$p\033[?2004$p\033[c";
    if (write(STDOUT_FILENO, query, sizeof query - 1) < 0) std::perror("term-probe: write");
    got = ReadUntil(STDIN_FILENO, 2000, [](const std::string& s) {
      const auto da = s.find("\033[?");  // mode reports hold no 'c'
      return da != std::string::npos && s.find('c', da) != std::string::npos;
    });
    // Only the mode reports: the DA1 answer was asked for by the probe alone.
    std::string reports;
    for (std::size_t at = 0; (at = got.find("\033[?", at)) != std::string::npos;) {
      const auto end = got.find('y', at);
      if (end == std::string::npos) break;
      if (got.compare(end - 1, 1, "$") == 0) reports += got.substr(at, end - at + 1);
      at = end + 1;
    }
    got = reports;
  } else if (mode == "keys" && argc >= 4) {
    WriteAll(argv[3], "ready");
    got = ReadUntil(STDIN_FILENO, 20000, [](const std::string& s) { return s.find('.') != std::string::npos; });
    const auto dot = got.find('.');
    if (dot != std::string::npos) got.erase(dot);
  } else {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    std::fprintf(stderr, "term-probe: unknown mode %s\n", mode.c_str());
    return 2;
  }
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  return WriteAll(argv[2], Escaped(got)) ? 0 : 1;
}
