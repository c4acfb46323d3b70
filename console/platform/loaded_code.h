// Where each session module's code lies in memory, for the one line a fault
// in it leaves on stderr: "MKD3.SMD: SIGSEGV at offset 0x1139 of its code",
// the offset as addr2line(1) takes it for the module's shared object.
//
// The loader notes a module's range before the module runs; the terminal's
// fault handler asks for the line. The table is fixed and its entries are
// published through an atomic count, so FaultLine is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mkd {

// Program thread, before the module starts: `base` is the load address the
// module's own addresses are counted from, [begin, end) its mapped span.
void NoteLoadedCode(std::uintptr_t base, std::uintptr_t begin, std::uintptr_t end, std::string_view name) noexcept;

// The line (with "malkoridan-menu: " and a line end) naming the module whose
// code holds `pc`, with the signal; 0 when no module's code holds it.
// Async-signal-safe.
std::size_t FaultLine(int signal_number, std::uintptr_t pc, char* out, std::size_t capacity) noexcept;
// Whether a module's code holds `pc`. Async-signal-safe.
bool InLoadedCode(std::uintptr_t pc) noexcept;

// What shows the screen as a faulting module left it: set by the host,
// called on the faulting thread outside the signal handler, before the
// terminal is given back (terminal_restore.cpp). It must do nothing on any
// thread but the program's.
using FaultFlush = void (*)();
void SetFaultFlush(FaultFlush flush) noexcept;
FaultFlush TheFaultFlush() noexcept;

}  // namespace mkd
