// The end-of-process silencers the give-back runs: each registered one runs
// at every run, once however often it was registered, and a full table says
// so instead of dropping one silently.
#include <gtest/gtest.h>

#include "platform/end_silencers.h"

namespace mkd {
namespace {

int g_first_runs = 0;
int g_second_runs = 0;
void CountFirst() noexcept { ++g_first_runs; }
void CountSecond() noexcept { ++g_second_runs; }
int g_filler_runs[8] = {};
template <int N>
void Filler() noexcept {
  ++g_filler_runs[N];
}

// The table is process-wide, so this is one test: its registrations stay.
TEST(EndSilencers, EachRegisteredSilencerRunsOncePerRunAndAFullTableRefuses) {
  ASSERT_TRUE(RegisterEndSilencer(CountFirst));
  ASSERT_TRUE(RegisterEndSilencer(CountFirst));
  ASSERT_TRUE(RegisterEndSilencer(CountSecond));
  RunEndSilencers();
  EXPECT_EQ(g_first_runs, 1);
  EXPECT_EQ(g_second_runs, 1);
  RunEndSilencers();
  EXPECT_EQ(g_first_runs, 2);
  EXPECT_EQ(g_second_runs, 2);

  // More than the table has room for.
  constexpr EndSilencer kFillers[] = {Filler<0>, Filler<1>, Filler<2>, Filler<3>,
                                      Filler<4>, Filler<5>, Filler<6>, Filler<7>};
  bool refused = false;
  for (const EndSilencer filler : kFillers) refused = refused || !RegisterEndSilencer(filler);
  EXPECT_TRUE(refused);
  // The ones in place still run.
  RunEndSilencers();
  EXPECT_EQ(g_first_runs, 3);
}

}  // namespace
}  // namespace mkd
