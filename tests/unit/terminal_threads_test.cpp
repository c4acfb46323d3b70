// The bell from the tone thread and the frames from the program thread meet
// at the terminal's one output: every bell arrives, none inside a frame,
// whatever the interleaving (a bell once waited for the next frame when it
// came while a frame was being written).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "terminal/terminal.h"

namespace mkd {
namespace {

TEST(TerminalThreadsTest, EveryBellArrivesBetweenFrames) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  constexpr int kBells = 2000;
  constexpr int kFrames = 2000;
  std::string received;
  {
    Terminal terminal(slave, slave);
    struct NoKeys final : KeyDecoder::Sink {
      void OnKey(const KeyPress&) override {}
      void OnReply(const TerminalReply&) override {}
    } keys;
    KeyDecoder decoder;
    terminal.Start("", "", 1, decoder, keys);
    std::atomic<bool> done{false};
    // The input thread, which hands on what the terminal could not take.
    std::thread input([&] {
      std::string bytes;
      while (!done.load()) terminal.WaitForInput(10, bytes);
    });
    std::thread tones([&] {
      for (int i = 0; i < kBells; ++i) terminal.Write("\a");
    });
    std::thread reader([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      std::size_t bells = 0;
      std::size_t frames = 0;
      while ((bells < kBells || frames < kFrames) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          received += buf[i];
          if (buf[i] == '\a') ++bells;
          if (buf[i] == '}') ++frames;
        }
      }
    });
    for (int i = 0; i < kFrames; ++i) terminal.Write("{\x1b[1;1Hframe}");
    tones.join();
    reader.join();
    done.store(true);
    terminal.Wake();
    input.join();
  }
  close(slave);
  close(master);
  int bells = 0;
  int frames = 0;
  bool inside = false;
  int bells_inside = 0;
  for (const char c : received) {
    if (c == '{') inside = true;
    if (c == '}') {
      inside = false;
      ++frames;
    }
    if (c == '\a') {
      ++bells;
      if (inside) ++bells_inside;
    }
  }
  EXPECT_EQ(bells, kBells);
  EXPECT_EQ(frames, kFrames);
  EXPECT_EQ(bells_inside, 0);
}

}  // namespace
}  // namespace mkd
