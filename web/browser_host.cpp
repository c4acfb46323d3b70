#include "browser_host.h"

#include <emscripten.h>
#include <emscripten/threading.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/key_recorder.h"
#include "core/renderer.h"
#include "modules/module_loader.h"
#include "sound/speaker.h"
#include "sound/tone_player.h"

namespace mkd {
namespace {

using Clock = std::chrono::steady_clock;

// The page's bytes on their way to the recording thread, handed over by the
// program's own worker (web/program.js), which runs the runtime and must
// not be held: it only appends under a lock held for a copy. The
// backlog is bounded, as a terminal's input queue is: past the bound the
// bytes are dropped (a paste of megabytes), and the recording thread is
// told once per such burst, to beep as the full type-ahead queue does.
class InputPipe {
 public:
  using Got = KeyRecorder::Got;
  static constexpr std::size_t kBound = 64 * 1024;

  void Put(const char* bytes, std::size_t length) {
    {
      std::lock_guard lock(mutex_);
      const std::size_t room = kBound - bytes_.size();
      if (length > room) {
        if (!dropping_) overflowed_ = true;
        dropping_ = true;
        length = room;
      } else {
        dropping_ = false;
      }
      bytes_.append(bytes, length);
    }
    ready_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_one();
  }
  // Waits for bytes, for `timeout_ms` at most when given. `overflowed`: bytes
  // were dropped since the last take, for the first time in a burst.
  Got Take(std::optional<int> timeout_ms, std::string& out, bool& overflowed) {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return stopped_ || !bytes_.empty(); };
    if (timeout_ms) {
      if (!ready_.wait_for(lock, std::chrono::milliseconds(*timeout_ms), ready)) return Got::Timeout;
    } else {
      ready_.wait(lock, ready);
    }
    if (stopped_) return Got::Stopped;
    out.swap(bytes_);
    bytes_.clear();
    overflowed = std::exchange(overflowed_, false);
    return Got::Bytes;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string bytes_;
  bool dropping_ = false;
  bool overflowed_ = false;
  bool stopped_ = false;
};

// The screen's bytes on their way to the page: a ring in the program's
// memory. The page's thread reads it when woken (it waits on `written`
// with Atomics.waitAsync) and, right after a key, by watching it: an echo
// is there a tenth of a millisecond after the key, where any wake-up of the
// page's thread, this one or a message, takes about 0.4 ms. Only the
// program thread writes; the page's thread alone reads, and moves `read`
// on. A full ring makes the writer wait for the page, as a full pipe makes
// a terminal's writer wait. The program's worker asks for the ring's address
// (mkd_web_output) before the program starts and gives it to the page,
// which empties it before it takes any message, so the order of bytes and
// messages is kept. Its layout
// is the page's (web/page.js reads these words by their offsets).
struct OutputRing {
  static constexpr std::uint32_t kSize = 64 * 1024;  // a power of two, so the counts may wrap

  void Put(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::uint32_t at = written.load(std::memory_order_relaxed);
      std::uint32_t done = read.load(std::memory_order_acquire);
      while (at - done == kSize) {
        emscripten_futex_wait(&read, done, INFINITY);
        done = read.load(std::memory_order_acquire);
      }
      const std::uint32_t start = at % kSize;
      const std::size_t room = std::min<std::size_t>(kSize - (at - done), kSize - start);
      const std::size_t n = std::min(room, bytes.size());
      std::copy_n(bytes.data(), n, data + start);
      written.store(at + static_cast<std::uint32_t>(n), std::memory_order_release);
      emscripten_futex_wake(&written, INT_MAX);
      bytes.remove_prefix(n);
    }
  }

  std::atomic<std::uint32_t> written{0};  // bytes put, ever (mod 2^32): word 0
  std::atomic<std::uint32_t> read{0};     // bytes the page has taken: word 1
  std::uint32_t size = kSize;             // word 2
  std::uint32_t unused = 0;
  char data[kSize] = {};  // from byte 16
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free);

// Constant-initialised: there from the start, whichever thread asks first.
OutputRing& Ring() {
  static constinit OutputRing ring;
  return ring;
}

InputPipe& Pipe() {
  static InputPipe pipe;
  return pipe;
}

// The real tone clock, which can also say when the boundary being switched
// falls: the page schedules the speaker's changes on the audio clock at
// those moments, so a tone lasts exactly its ticks however late the
// thread that switches it wakes.
class BoundaryClock final : public ToneClock {
 public:
  TimePoint Now() const override {
    const TimePoint now = inner_.Now();
    last_now_ = now;
    return now;
  }
  bool SetAlarm(TimePoint deadline, std::function<void()> on_alarm) override {
    return inner_.SetAlarm(deadline, [deadline, on_alarm = std::move(on_alarm)] {
      firing_ = deadline;
      on_alarm();
      firing_.reset();
    });
  }
  void CancelAlarm() override { inner_.CancelAlarm(); }
  void AwaitAlarmIdle() override { inner_.AwaitAlarmIdle(); }
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& ready) override {
    inner_.Wait(lock, cv, ready);
  }
  // Inside an alarm, that alarm's deadline. Elsewhere (a tone started by
  // Beep, a stop) the switch happens now; a run started by Beep counts from
  // the time the player has just read, so that moment is taken when it is
  // that recent.
  TimePoint BoundaryTime() const {
    if (firing_) return *firing_;
    const TimePoint now = inner_.Now();
    if (last_now_ && now - *last_now_ < std::chrono::milliseconds(1)) return *last_now_;
    return now;
  }

 private:
  SteadyToneClock inner_;
  static thread_local std::optional<TimePoint> firing_;
  static thread_local std::optional<TimePoint> last_now_;
};

thread_local std::optional<ToneClock::TimePoint> BoundaryClock::firing_;
thread_local std::optional<ToneClock::TimePoint> BoundaryClock::last_now_;

// Milliseconds on the program's worker's performance clock (the runtime
// keeps each thread's steady clock in step with it); the page adds the
// difference of the two clocks' origins.
double PageMs(ToneClock::TimePoint t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Everything else for the page (speaker switches, the failure's words, the
// end) goes as a message on a broadcast channel the
// page names for itself, posted from whichever thread has it and never
// waited for: the runtime's own calls to the page's thread wait for the
// page's next turn, up to a frame (16 ms). One sender keeps its order, and
// the page empties the ring before it reads a message, so the end comes
// after the last screen bytes.
std::string PageChannel() {
  const char* name = std::getenv("MKD_PAGE_CHANNEL");
  return name != nullptr ? name : "malkoridan-menu";
}

// What a message to the page carries, and how the page reads it here:
// text (UTF-8), a list of numbers, one number (doubles, both).
enum class Carries { Text, Numbers, Number };

// Posts { key: value } to the page, the value `count` of what `carries`
// says, read at `at`. The braces of the EM_ASM hold JavaScript, which
// clang-format would lay out as C++: they are kept out of its reach.
void Post(const std::string& channel, const char* key, Carries carries, const void* at, std::size_t count) {
  // clang-format off
  EM_ASM(
      {
        const c = self.mkdPage || (self.mkdPage = new BroadcastChannel(UTF8ToString($0)));
        const at = $3;
        const n = $4;
        let value;
        switch ($2) {
          case 0: value = UTF8ToString(at, n); break;
          case 1: value = Array.from(HEAPF64.subarray(at >> 3, (at >> 3) + n)); break;
          default: value = HEAPF64[at >> 3];
        }
        c.postMessage({ [UTF8ToString($1)]: value });
      },
      channel.c_str(), key, static_cast<int>(carries), at, count);
  // clang-format on
}

// A speaker switch, on (1) or off (0), at a time on the page's clock.
void PostTone(const std::string& channel, double on, double pitch_hz, double page_ms) {
  const double tone[] = {on, pitch_hz, page_ms};
  Post(channel, "tone", Carries::Numbers, tone, std::size(tone));
}

}  // namespace

struct BrowserHost::Impl final : Display, KeyRecorder::Host, Speaker, ProcessExit {
  Impl()
      : renderer(ColourMode::TrueColour, kScreenRows, kMaxWidth, EraseMode::BackgroundColour),
        tones(*this, clock),
        // The failure report's plain words: where a terminal user reads them
        // on stderr, the page shows them under the screen.
        console({*this, tones, *this, &loader, [this](std::string_view words) {
                   Post(channel, "failure", Carries::Text, words.data(), words.size());
                 }}) {}

  void Open() {
    std::string start;
    renderer.AppendStart(start);
    Write(start);
    console.OpenScreen(kMaxWidth, ScreenPos{1, 1});
    renderer.Adopt(console.Screen());
  }

  static void Write(const std::string& bytes) { Ring().Put(bytes); }

  // ---- KeyRecorder::Host (recording thread) ----
  // The page's bytes; the program asks the widget nothing, so no reply comes.
  KeyRecorder::Got WaitForInput(std::optional<int> timeout_ms, std::string& bytes) override {
    bool overflowed = false;
    const KeyRecorder::Got got = Pipe().Take(timeout_ms, bytes, overflowed);
    if (overflowed) Overflowed();
    return got;
  }
  KeyDecoder::Millis NowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
  }
  void Overflowed() override { tones.TryPlay(BeepTone()); }

  // ---- Display (program thread) ----
  void Flush(const TextScreen& screen) override {
    out.clear();
    renderer.Render(screen, out);
    Write(out);
    // The recording thread is started once the first frame is out: its
    // worker is made by the page's thread, which the first frame waits for
    // too. Keys typed before then wait in the page's buffer.
    if (!recording.joinable()) recording = std::thread([this] { recorder.Run(); });
  }
  void Invalidate() override {}  // the page's screen is always 80 x 25
  void Restore(const TextScreen&) override { Write(renderer.GiveBackBytes()); }

  // ---- Speaker (tone player's clock thread, or the program thread) ----
  // Posted, not waited for: the page schedules the change at the boundary.
  void ToneOn(double pitch_hz) override { PostTone(channel, 1, pitch_hz, PageMs(clock.BoundaryTime())); }
  void ToneOff() override { PostTone(channel, 0, 0, PageMs(clock.BoundaryTime())); }

  // ---- ProcessExit (program thread) ----
  // The page is told, shows the end, and stops the program's threads; this
  // one waits for that. (Unwinding a thread out of a module's code to end
  // the runtime traps in this Emscripten.)
  [[noreturn]] void Exit(int status) override {
    const double ended = status;
    Post(channel, "ended", Carries::Number, &ended, 1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }

  const std::string channel = PageChannel();
  Renderer renderer;
  BoundaryClock clock;
  TonePlayer tones;
  ModuleLoader loader;
  Console console;
  KeyRecorder recorder{console.Keys(), *this};
  std::string out;
  std::thread recording;
};

BrowserHost::BrowserHost() : impl_(std::make_unique<Impl>()) { impl_->Open(); }

BrowserHost::~BrowserHost() {
  // The program ends through EndProgram and never gets here.
  Pipe().Stop();
  impl_->console.Keys().InputEnded();
  if (impl_->recording.joinable()) impl_->recording.join();
}

Console& BrowserHost::Services() { return impl_->console; }

}  // namespace mkd

extern "C" EMSCRIPTEN_KEEPALIVE void* mkd_web_output() { return &mkd::Ring(); }

extern "C" EMSCRIPTEN_KEEPALIVE void mkd_web_input(const char* bytes, int length) {
  if (length > 0) mkd::Pipe().Put(bytes, static_cast<std::size_t>(length));
}
