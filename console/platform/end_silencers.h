// What must fall silent when the process ends, however it ends: a tone the
// kernel holds (the virtual console's, the PC speaker's) keeps sounding after
// the process has gone. The layer that starts such a tone registers a
// silencer here; the terminal's give-back runs them from its signal
// handlers, at exit(), at the orderly end and on a stop, without knowing
// what they silence.
//
// Once the silencers have run, no tone is switched on again until a
// continue allows it: the layer switches a tone on only inside
// BeginToneSwitchOn and EndToneSwitchOn, and RunEndSilencers waits (a few
// milliseconds at most) for a switch under way on another thread, so that
// the tone clock's thread cannot undo the silence between the silencer and
// the end or the stop.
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

// Keeps tones from being switched on from now on, waits for a switch under
// way, and calls every registered silencer. Async-signal-safe.
void RunEndSilencers() noexcept;

// After a stop, the process goes on: tones may be switched on again.
void AllowTonesAgain() noexcept;

// Around switching a kernel tone on: false (and nothing to switch) once the
// silencers have run. Every true is followed by one EndToneSwitchOn.
bool BeginToneSwitchOn() noexcept;
void EndToneSwitchOn() noexcept;

}  // namespace mkd
