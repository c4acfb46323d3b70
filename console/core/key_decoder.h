// Terminal input bytes to PC key presses.
//
// Contract: pure. Bytes go in through Feed(), key presses and terminal
// replies come out through the sink, in input order. Time is passed in as
// monotonic milliseconds; the decoder never sleeps, reads no clock, does no
// I/O and keeps no globals. Its memory is fixed: parameters beyond what it
// stores are ignored, never buffered.
//
// It knows what real terminals send (xterm and everything xterm-style, the
// VT220 keyboard, the Linux console, rxvt/urxvt, tmux, GNU screen, the kitty
// keyboard protocol, xterm's modifyOtherKeys) and maps each to the PC key
// word and make code (key_press.h). docs/keys.md lists every form.
//
// Rules a caller can observe:
// - A key sequence split over several Feed() calls decodes as if fed whole,
//   as long as no more than the Esc timeout passes between the pieces.
// - ESC, or a sequence cut short, is held. Deadline() then says when it must
//   be settled; Expire() at or after it settles it: a lone ESC is the Esc
//   key, ESC x is Alt+x (ESC [ and ESC O alone are Alt+[ and Alt+O), a
//   sequence cut off after more than its introducer is dropped whole. Feed()
//   settles first when it is called past the deadline, so a caller that
//   feeds late gets the same keys as one that called Expire() in time.
// - ESC ESC: the first ESC is the Esc key, unless the second one starts a
//   sequence that decodes to a key; then the first is rxvt's Alt prefix
//   (ESC CSI 12~ is Alt+F2). So ESC ESC alone is two Esc keys.
// - A sequence the decoder does not know is dropped whole (CSI up to its
//   final byte, SS3 with the byte after it, OSC/DCS up to BEL or ST); its
//   bytes never become characters. A byte that cannot continue a sequence
//   (a control, ESC, a non-ASCII byte) ends it and is then decoded afresh.
// - Terminal replies never become keys: cursor position reports, DA1, DA2
//   (its parameters) and DCS strings (their text, unread: a DECRQSS report
//   of the pen, an XTGETTCAP answer, XTVERSION) go to OnReply() with their
//   kind; the window reports, the kitty flags reply, DECRPM, status reports,
//   OSC strings and a DCS string too long to keep go there as Kind::Other.
// - `CSI r;c R` is a cursor report only while ExpectCursorReport(true) is in
//   force; otherwise `CSI 1;m R` is modified F3 and any other `CSI r;c R` a
//   late report, dropped. `CSI ? r;c R` is always a report. While a query is
//   outstanding, a `CSI 1;m R` (m 2..16) could be either: the terminal sends
//   its report right before the DA1 reply that fences the query, so the one
//   that the fence (or the query's end) finds last is the report, and one
//   that another report follows was modified F3, pressed during the wait.
// - A reply cut by a slow link is never typed: a sequence only a terminal
//   sends (`CSI ?`, `CSI >`, a DCS string once its first byte is read) is
//   not settled by the timeout at all; it waits for its rest however late
//   that comes, and ends only with its final byte or terminator, or a byte
//   that cannot continue it. While the start-up query's fence is
//   outstanding (AwaitFence), the same holds for an ESC, a CSI and a string
//   held: a cursor report, a reply cut right after its ESC, or the ST of a
//   DCS cut in two is still a reply (an Esc key pressed then waits for the
//   next byte, the fence or the fence's bound).
// - Bracketed paste (`CSI 200~` ... `CSI 201~`): the markers are consumed;
//   between them only printable characters come out, so a pasted line
//   cannot press Enter, Esc or a function key. Paste mode also ends after
//   kPasteIdleTimeoutMs without input, in case the end marker was lost.
// - UTF-8 input is one key per character: the code page 437 byte when the
//   character has one at 0x80-0xFF, else character 0 with key code 0. An
//   invalid byte yields nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/key_press.h"

namespace mkd {

// A reply as the terminal framed it. What it says about the terminal is
// read elsewhere (core/terminal_profile.h).
struct TerminalReply {
  enum class Kind {
    CursorPosition,       // row, column
    DeviceAttributes,     // DA1: the fence of a start-up query
    SecondaryAttributes,  // DA2: model, version
    ControlString,        // a DCS string: Text()
    Other,
  };
  // The start of a DCS string kept, enough for the replies the start-up asks
  // for; a longer one is consumed whole, as Kind::Other.
  static constexpr std::size_t kMaxText = 48;
  Kind kind = Kind::Other;
  // 1-based, for Kind::CursorPosition only.
  int row = 0;
  int column = 0;
  // DA2's first two parameters (`CSI > model ; version ; rom c`); -1: absent.
  std::int32_t model = -1;
  std::int32_t version = -1;
  // A DCS string between its introducer and ST.
  std::array<char, kMaxText> text{};
  std::uint8_t text_length = 0;
  std::string_view Text() const { return {text.data(), text_length}; }
  friend bool operator==(const TerminalReply&, const TerminalReply&) = default;
};

class KeyDecoder {
 public:
  using Millis = std::int64_t;  // monotonic milliseconds, passed in

  static constexpr Millis kDefaultEscTimeoutMs = 25;
  // Longer waits make the Esc key feel sluggish; the constructor clamps to
  // 1..kMaxEscTimeoutMs.
  static constexpr Millis kMaxEscTimeoutMs = 50;
  // A paste arrives in one burst; this much silence ends paste mode.
  static constexpr Millis kPasteIdleTimeoutMs = 1000;
  // How long after the start-up query a terminal may still answer it; one
  // that has not by then never will.
  static constexpr Millis kFenceHoldMs = 5000;

  struct Sink {
    virtual ~Sink() = default;
    virtual void OnKey(const KeyPress& key) = 0;
    virtual void OnReply(const TerminalReply& reply) = 0;
  };

  explicit KeyDecoder(Millis esc_timeout_ms = kDefaultEscTimeoutMs);

  // Decodes what is complete and holds the rest. `now` must not go back.
  void Feed(std::string_view bytes, Millis now, Sink& sink);
  // When held bytes (a lone Esc, a partial sequence or character) or paste
  // mode must be settled, or nullopt when nothing is held. Always later
  // than the `now` of the last Feed() or Expire().
  std::optional<Millis> Deadline() const;
  // How long an input wait may block from `now` before Expire() is due
  // (0 once the deadline has passed); nullopt: wait without a timeout.
  std::optional<int> WaitTimeoutMs(Millis now) const;
  // Settles what is held if `now` has reached Deadline(); else does nothing.
  void Expire(Millis now, Sink& sink);
  // While a cursor query is outstanding `CSI r;c R` is its reply; otherwise
  // modified F3. Stays as set until changed. Ending the wait hands a report
  // still held (one that could have been F3) to `sink` as the report.
  void ExpectCursorReport(bool expecting, Sink& sink);

  // The start-up query has gone out at `now`: what is due by then is
  // settled first (as Expire), then until its DA1 reply is decoded, or
  // kFenceHoldMs have passed, an ESC, a CSI or a string held is never cut
  // short by the timeout (a reply split by a slow link).
  void AwaitFence(Millis now, Sink& sink);
  // A sequence, a character or an Esc is held: its bytes are not all in.
  bool Holding() const { return state_ != State::Ground; }

  // Sequences dropped because they were unknown or cut off (for a debug log).
  std::uint32_t DroppedSequenceCount() const { return dropped_; }
  Millis EscTimeoutMs() const { return esc_timeout_ms_; }

 private:
  enum class State : std::uint8_t {
    Ground,
    Escape,         // after ESC
    Csi,            // after ESC [
    LinuxFunction,  // after ESC [ [ (Linux console F1-F5)
    Ss3,            // after ESC O
    StringIntro,    // after ESC P or ESC ]: a reply string or Alt+P / Alt+]?
    String,         // inside DCS or OSC
    StringEscape,   // ESC inside DCS or OSC: ST or the start of something new
    Utf8,           // inside a multi-byte character
  };

  // Parameters of the control sequence being read. Only what a key or a
  // reply can use is stored; the rest is counted past.
  struct Params {
    static constexpr int kMaxParams = 4;
    static constexpr int kMaxSubParams = 3;
    static constexpr std::int32_t kMaxValue = 9'999'999;
    std::array<std::array<std::int32_t, kMaxSubParams>, kMaxParams> value{};  // -1: absent
    int count = 0;                                                            // parameters started
    int sub = 0;  // subparameter index within the current parameter
    bool overflow = false;
    bool separators = false;  // a ';' or ':' was seen
    bool digits = false;
    bool malformed = false;
    std::uint8_t private_marker = 0;  // '?', '>', '<' or '=' leading the parameters
    std::uint8_t intermediate = 0;
    std::uint32_t length = 0;  // bytes after the introducer (saturating)
  };

  enum class Outcome : std::uint8_t { Key, Reply, PasteStart, PasteEnd, Ignored, Unknown };
  struct Decoded {
    Outcome outcome = Outcome::Unknown;
    KeyPress key{};
    TerminalReply reply{};
    bool could_be_f3 = false;  // a cursor report shaped like `CSI 1;m R`
  };

  bool Step(std::uint8_t byte, Sink& sink);
  void Ground(std::uint8_t byte, Sink& sink);
  bool Escape(std::uint8_t byte, Sink& sink);
  // One byte in each state of a sequence; false when the byte ended it
  // without belonging to it (it is then decoded afresh).
  bool CsiByte(std::uint8_t byte, Sink& sink);
  bool LinuxFunctionByte(std::uint8_t byte, Sink& sink);
  bool Ss3Byte(std::uint8_t byte, Sink& sink);
  bool StringIntroByte(std::uint8_t byte, Sink& sink);
  bool StringByte(std::uint8_t byte, Sink& sink);
  bool StringEscapeByte(std::uint8_t byte, Sink& sink);
  void BeginUtf8(std::uint8_t lead, bool alt, Sink& sink);
  bool Utf8(std::uint8_t byte, Sink& sink);
  void BeginSequence(State state);
  void AddParamByte(std::uint8_t byte);
  void Finish(const Decoded& decoded, Sink& sink);
  void Settle(Sink& sink);
  // What is held waits for its rest whatever the time: a reply-shaped
  // sequence (ReplyUnderWay), or, while the fence is outstanding, an ESC,
  // a CSI or a string (FenceHolds).
  bool ReplyUnderWay() const;
  bool FenceHolds() const;
  void ToGround();
  void EmitKey(const KeyPress& key, Sink& sink);
  void EmitEscKey(Sink& sink);

  std::int32_t Param(int index) const;
  std::int32_t SubParam(int index, int sub) const;
  Decoded DecodeCsi(std::uint8_t final_byte) const;
  Decoded DecodeSs3(std::uint8_t final_byte) const;
  Decoded DecodeLinuxFunction(std::uint8_t final_byte) const;
  TerminalReply StringReply() const;
  enum class HeldAs : std::uint8_t { Key, Report };
  void ReleaseHeldReport(HeldAs as, Sink& sink);
  void KeepStringByte(std::uint8_t byte);
  Decoded DecodeTableKey(std::uint8_t intro, std::int32_t number, std::uint8_t final_byte, std::int32_t modifier_param,
                         std::int32_t event) const;

  Millis esc_timeout_ms_;
  Millis last_input_ms_ = 0;
  State state_ = State::Ground;
  // An ESC before the one that began the sequence in progress (rxvt's Alt
  // prefix); for kUtf8, an ESC right before the character.
  bool esc_prefix_ = false;
  bool expect_cursor_report_ = false;
  bool in_paste_ = false;
  // Until when the start-up query's fence is awaited; nullopt: it came, or
  // none was asked for.
  std::optional<Millis> fence_until_;
  std::uint8_t string_intro_ = 0;  // 'P' (DCS) or ']' (OSC)
  // The DCS string being read, as far as a reply keeps it.
  std::array<char, TerminalReply::kMaxText> string_{};
  std::uint8_t string_length_ = 0;
  bool string_overflow_ = false;
  // The modifier column of a `CSI 1;m R` taken during a cursor query, not
  // yet known to be the report or modified F3; 0: none held.
  std::uint8_t held_report_column_ = 0;
  Params params_;
  // The character being assembled.
  std::uint32_t utf8_code_point_ = 0;
  std::uint8_t utf8_remaining_ = 0;
  std::uint8_t utf8_low_ = 0;  // allowed range of the next byte
  std::uint8_t utf8_high_ = 0;
  std::uint32_t dropped_ = 0;
};

}  // namespace mkd
