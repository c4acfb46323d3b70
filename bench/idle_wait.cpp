// The memory and wake-up yardstick: a plain C++ program that only waits on
// its terminal. Built twice: `idle-wait` keeps the C++ runtime linked (the
// string) and waits in one blocking read(); `idle-wait-iostream` waits in
// std::cin.get(), which also sets up the standard streams.
#include <unistd.h>

#include <string>

#ifdef MKD_IDLE_IOSTREAM
#include <iostream>
#endif

int main(int, char** argv) {
  const std::string name(argv[0]);
#ifdef MKD_IDLE_IOSTREAM
  return std::cin.get() == std::char_traits<char>::eof() || name.empty() ? 1 : 0;
#else
  char byte = 0;
  return read(STDIN_FILENO, &byte, 1) == 1 && !name.empty() ? 0 : 1;
#endif
}
