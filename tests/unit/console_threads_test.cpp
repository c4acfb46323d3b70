// Console operations belong to the program thread: the module table refuses
// a call from any other thread (it changes nothing and returns a neutral
// result), while the program thread's own calls go on as ever.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "model_console.h"
#include "modules/module_api.h"

namespace mkd {
namespace {

TEST(ConsoleThreadsTest, TableCallsFromAnotherThreadAreRefused) {
  ModelConsole m;
  const mkd_console_api* api = m.console.ModuleInterface();
  const std::string text = "from a module thread";
  std::size_t length = 99;
  const char* at = reinterpret_cast<const char*>(1);
  std::size_t field = 99;
  std::thread module_thread([&] {
    for (int i = 0; i < 1000; ++i) {
      api->MoveCursor(api->ctx, 5, 1);
      api->PutText(api->ctx, text.data(), text.size());
      api->Beep(api->ctx);
    }
    field = api->NextField(api->ctx, nullptr, 0);
    at = api->TextAt(api->ctx, 0, &length);
  });
  // The program thread meanwhile, as a module's own session would.
  for (int i = 0; i < 1000; ++i) api->PutText(api->ctx, "", 0);
  module_thread.join();
  EXPECT_EQ(RowText(m.console.Screen(), 5, 1, 20), std::string(20, ' '));
  EXPECT_EQ(field, 0u);
  EXPECT_EQ(at, nullptr);
  EXPECT_EQ(length, 0u);

  api->MoveCursor(api->ctx, 5, 1);
  api->PutText(api->ctx, text.data(), text.size());
  EXPECT_EQ(RowText(m.console.Screen(), 5, 1, 20), text);
}

}  // namespace
}  // namespace mkd
