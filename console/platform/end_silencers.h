// What must fall silent when the process ends, however it ends: a tone the
// kernel holds (the virtual console's, the PC speaker's) keeps sounding after
// the process has gone. The layer that starts such a tone registers a
// silencer here; the terminal's give-back runs them from its signal
// handlers, at exit() and on a stop, without knowing what they silence.
//
// Registration and the run are lock-free (a fixed table of atomic function
// pointers), so RunEndSilencers is async-signal-safe; every silencer must be
// too, and must leave errno as it found it.
#pragma once

namespace mkd {

using EndSilencer = void (*)() noexcept;

// Adds `silencer` once (a second registration of the same one is a no-op).
// False when the table is full.
bool RegisterEndSilencer(EndSilencer silencer) noexcept;

// Calls every registered silencer. Async-signal-safe.
void RunEndSilencers() noexcept;

}  // namespace mkd
