// The echo yardstick: the terminal in raw mode, every byte read written
// straight back, one read() and one write() per wake-up.
#include <termios.h>
#include <unistd.h>

int main() {
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return 0;
    if (write(STDOUT_FILENO, buffer, static_cast<size_t>(n)) != n) return 0;
  }
}
