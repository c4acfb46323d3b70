/*
 * Keeps a fixed table of code ranges that grows and never shrinks, and looks a program counter up
 * in it. NoteLoadedCode fills an entry and then raises g_count; FaultLine and InLoadedCode load
 * g_count first and read only entries below it, so a signal handler needs no lock.
 */
#include "platform/loaded_code.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace mkd {
namespace {

struct CodeRange {
  std::uintptr_t base;
  std::uintptr_t begin;
  std::uintptr_t end;
  char name[64];
};

// As many as modules can be loaded at once (32), and a few to spare.
constexpr std::size_t kMaxRanges = 40;
CodeRange g_ranges[kMaxRanges];
std::atomic<std::size_t> g_count{0};
std::atomic<FaultFlush> g_fault_flush{nullptr};

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "a fatal signal";
  }
}

// Appends to the caller's buffer without allocating, as a signal handler must. Text past the
// capacity is cut off and no terminating NUL is written, so the caller goes by Length().
class Line {
 public:
  Line(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  Line& Add(const char* text) {
    while (*text != '\0' && length_ < capacity_) out_[length_++] = *text++;
    return *this;
  }
  Line& Hex(std::uintptr_t value) {
    char digits[2 * sizeof value];
    std::size_t n = 0;
    // Digits come out lowest first and are copied backwards: 0x1139 is gathered as 9, 3, 1, 1. The
    // do loop gives zero its one digit.
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value != 0);
    Add("0x");
    while (n != 0 && length_ < capacity_) out_[length_++] = digits[--n];
    return *this;
  }
  std::size_t Length() const { return length_; }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

}  // namespace

void NoteLoadedCode(std::uintptr_t base, std::uintptr_t begin, std::uintptr_t end, std::string_view name) noexcept {
  const std::size_t at = g_count.load(std::memory_order_relaxed);
  // With 40 ranges noted a further one is dropped, and a fault in it gets no line.
  if (at == kMaxRanges) return;
  CodeRange& range = g_ranges[at];
  range.base = base;
  range.begin = begin;
  range.end = end;
  // Names longer than 63 bytes are cut, to leave room for the NUL that Line::Add stops at.
  const std::size_t length = std::min(name.size(), sizeof range.name - 1);
  std::memcpy(range.name, name.data(), length);
  range.name[length] = '\0';
  // Stored last, with release: a reader whose acquire load sees the new count also sees the whole
  // entry.
  g_count.store(at + 1, std::memory_order_release);
}

std::size_t FaultLine(int signal_number, std::uintptr_t pc, char* out, std::size_t capacity) noexcept {
  const std::size_t count = g_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const CodeRange& range = g_ranges[i];
    if (pc < range.begin || pc >= range.end) continue;
    Line line(out, capacity);
    line.Add("malkoridan-menu: ")
        .Add(range.name)
        .Add(": ")
        .Add(SignalName(signal_number))
        .Add(" at offset ")
        .Hex(pc - range.base)
        .Add(" of its code\n");
    return line.Length();
  }
  return 0;
}

bool InLoadedCode(std::uintptr_t pc) noexcept {
  const std::size_t count = g_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (pc >= g_ranges[i].begin && pc < g_ranges[i].end) return true;
  }
  return false;
}

void SetFaultFlush(FaultFlush flush) noexcept { g_fault_flush.store(flush); }
FaultFlush TheFaultFlush() noexcept { return g_fault_flush.load(); }

}  // namespace mkd
