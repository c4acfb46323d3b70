/* The interface a session module is built against.
 *
 * A session module is a shared object loaded into the running program. It
 * reaches the console services only through the table below, which the
 * console fills and passes to the module's one entry point. The table is
 * plain C so that a module needs nothing of the console's C++ types and
 * links against nothing of the console's.
 *
 * The table is declared once, in MKD_CONSOLE_API_ENTRIES. The same list
 * yields the struct and the text of its layout; the compatibility mark is a
 * hash of that text, computed by the compiler. A module records the mark it
 * was built with, the packer copies it into the module file and the console
 * refuses a module whose mark differs from its own (error 203), so a module
 * built against another layout never calls through a wrong slot. Any change
 * to the list, even a renamed parameter, changes the mark: rebuild the
 * modules then.
 *
 * Texts are byte strings with an explicit length (code page 437, not
 * NUL-terminated). HandOffToModule and EndProgram do not return.
 *
 * Threads: call the table only from the thread that entered the module's
 * entry point (the program thread). A call from any other thread, a child
 * process the module forked included, is refused: it changes nothing and
 * returns at once, with 0 or NULL where the entry has a result (TextAt's
 * length 0); HandOffToModule and EndProgram then return too. A child whose
 * session returns ends at once with status 0, leaving the terminal to its
 * parent. Threads a module starts itself should block SIGTERM, SIGHUP,
 * SIGINT, SIGQUIT, SIGTSTP, SIGCONT and SIGWINCH, which the program thread
 * takes.
 */
#ifndef MKD_MODULE_API_H
#define MKD_MODULE_API_H

#include <stddef.h>
#include <stdint.h>

/* Behaviour of the console services a module is made for (module header
 * field `console_version`). Raise it when an operation changes meaning. */
#define MKD_CONSOLE_SERVICES_VERSION 1
/* Version of the table's fixed fields; part of the layout text. */
#define MKD_CONSOLE_API_VERSION 1

/* Names of what a module exports. */
#define MKD_SESSION_ENTRY_SYMBOL "mkd_session_main"
#define MKD_SESSION_MARK_SYMBOL "mkd_session_mark"
#define MKD_SESSION_VERSION_SYMBOL "mkd_session_console_version"

/* ReadEntryLine's `prompt_mark` and `line_end`. */
#define MKD_PROMPT_SHOWN 0 /* "? " follows the prompt */
#define MKD_PROMPT_SUPPRESSED 1
#define MKD_LINE_NEWLINE 0 /* a NewLine follows Enter */
#define MKD_LINE_SUPPRESSED 1

#ifdef __cplusplus
extern "C" {
#endif

/* A trapped key's handler; runs at a check point on the program thread. */
typedef void (*mkd_trap_handler)(void* user);

/* X(result, name, parameters): one entry per console operation, in table
 * order. `ctx` is the table's own `ctx`. In short (console-reference.md
 * says it in full): the screen is 25 rows by 80 columns, rows 1-24 the text
 * window that scrolls, row 25 the key line. A value out of range is error 5:
 * the call does not return, "Error 5" is reported on the screen and the
 * program ends with status 1.
 *   SetColour               foreground 0-31 (16-31 blink); background kept
 *   SetColourAndBackground  foreground 0-31, background 0-15 (8-15 as 0-7)
 *   ClearScreen             rows 1-24 (and 25 while the key line is off)
 *                           blank in the current colour; cursor to (1, 1)
 *   MoveCursor              row 1-25 (25 only while the key line is off),
 *                           column 1-80
 *   WriteText               a line break first unless the text fits the row
 *   PutText                 bytes at the cursor: 13 breaks the line, 29 steps
 *                           back one cell; past column 80 the line breaks
 *   NewLine                 column 1 of the next row; row 24 scrolls
 *   Beep                    queues an 800 Hz quarter-second tone, returns
 *   AssignSoftKey           key 1-10, 30, 31 (15-29 ignored; others error 5):
 *                           its text's first 15 bytes; the key line redrawn
 *   ShowSoftKeys            draws the key line on row 25, keeps it shown
 *   ClearBottomRow          row 25 blank; the cursor stays
 *   WaitForTones            returns when no tone sounds or waits
 *   ReadEntryLine           prompt, "? " unless MKD_PROMPT_SUPPRESSED, then
 *                           a line of up to 255 characters 32-126 ended by
 *                           Enter; a NewLine unless MKD_LINE_SUPPRESSED
 *   NextField               the next field of the line read (below)
 *   TextEquals              same length and bytes: 1, else 0
 *   ArmKeyTrap              key 1-31 (1-10 F1-F10, 11-14 Up, Left, Right,
 *                           Down, 30, 31 F11, F12): its handler
 *   EnableKeyTrap           key 1-31: presses are taken out of the stream
 *                           at once and noted, run at the next CheckTraps
 *   CheckTraps              runs one pending trap's handler
 *   HandOffToModule         starts another module file; does not return
 *   EndProgram              ends with status 0; does not return
 *   TextCount, TextAt       the module's own texts
 *   ModuleName              the file name the module was started under
 * A module starts with the screen, the colour (15 on 0) and the cursor as
 * the menu left them, no key trapped, no soft-key text and the key line
 * counted as not shown. When its entry point returns the program ends as
 * by EndProgram. */
#define MKD_CONSOLE_API_ENTRIES(X)                                                                             \
  X(void, SetColour, (void* ctx, int16_t foreground))                                                          \
  X(void, SetColourAndBackground, (void* ctx, int16_t foreground, int16_t background))                         \
  X(void, ClearScreen, (void* ctx))                                                                            \
  X(void, MoveCursor, (void* ctx, int16_t row, int16_t column))                                                \
  X(void, WriteText, (void* ctx, const char* text, size_t length))                                             \
  X(void, PutText, (void* ctx, const char* text, size_t length))                                               \
  X(void, NewLine, (void* ctx))                                                                                \
  X(void, Beep, (void* ctx))                                                                                   \
  X(void, AssignSoftKey, (void* ctx, int16_t key, const char* text, size_t length))                            \
  X(void, ShowSoftKeys, (void* ctx))                                                                           \
  X(void, ClearBottomRow, (void* ctx))                                                                         \
  X(void, WaitForTones, (void* ctx))                                                                           \
  X(void, ReadEntryLine, (void* ctx, const char* prompt, size_t prompt_length, int prompt_mark, int line_end)) \
  X(size_t, NextField, (void* ctx, char* buffer, size_t capacity))                                             \
  X(int, TextEquals, (void* ctx, const char* a, size_t a_length, const char* b, size_t b_length))              \
  X(void, ArmKeyTrap, (void* ctx, int16_t key, mkd_trap_handler handler, void* user))                          \
  X(void, EnableKeyTrap, (void* ctx, int16_t key))                                                             \
  X(void, CheckTraps, (void* ctx))                                                                             \
  X(void, HandOffToModule, (void* ctx, const char* name, size_t length))                                       \
  X(void, EndProgram, (void* ctx))                                                                             \
  X(size_t, TextCount, (void* ctx))                                                                            \
  X(const char*, TextAt, (void* ctx, size_t index, size_t* length))                                            \
  X(size_t, ModuleName, (void* ctx, char* buffer, size_t capacity))

/* NextField copies at most `capacity` bytes of the next field into `buffer`
 * and returns the field's whole length (a field holds at most 255 bytes, so
 * a buffer of 256 always suffices). TextEquals returns 1 or 0. TextAt gives
 * the module's own text number `index` (0-based, from its texts section),
 * valid while the module runs, or NULL past TextCount. ModuleName copies at
 * most `capacity` bytes of the file name the running module was started
 * under, as the hand-off opened it ("MKD3.SMD" for the menu's session 3), and
 * returns its whole length; 0 when no module runs. */

/* NOLINTNEXTLINE(bugprone-macro-parentheses): a type and a parameter list */
#define MKD_API_DECLARE_ENTRY_(result, name, parameters) result(*name) parameters;

struct mkd_console_api {
  uint32_t struct_size; /* sizeof(struct mkd_console_api) of the console */
  uint32_t version;     /* MKD_CONSOLE_API_VERSION */
  uint64_t mark;        /* the console's compatibility mark */
  void* ctx;
  MKD_CONSOLE_API_ENTRIES(MKD_API_DECLARE_ENTRY_)
};

#undef MKD_API_DECLARE_ENTRY_

/* The one entry point: runs the session and returns when it is over. */
typedef void (*mkd_session_entry)(const struct mkd_console_api* console);

#ifdef __cplusplus
}
#endif

/* The layout as text: the fixed fields, then every entry's result, name and
 * parameters as the preprocessor spells them (whitespace normalised), in
 * order. */
#define MKD_API_STRINGIZE_(x) #x
#define MKD_API_STRINGIZE_VALUE_(x) MKD_API_STRINGIZE_(x)
#define MKD_API_LAYOUT_ENTRY_(result, name, parameters) #result " " #name #parameters ";"
#define MKD_CONSOLE_API_LAYOUT \
  "mkd_console_api " MKD_API_STRINGIZE_VALUE_(                                               \
      MKD_CONSOLE_API_VERSION) ";uint32_t struct_size;uint32_t version;uint64_t mark;void* " \
                               "ctx;" MKD_CONSOLE_API_ENTRIES(MKD_API_LAYOUT_ENTRY_)

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

namespace mkd {

// FNV-1a, 64 bits (offset basis 14695981039346656037, prime 1099511628211).
constexpr std::uint64_t Fnv1a64(const char* bytes, std::size_t length) {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

inline constexpr char kConsoleApiLayout[] = MKD_CONSOLE_API_LAYOUT;
// The mark of this layout: the console's own, and the one every module built
// against this header carries.
inline constexpr std::uint64_t kConsoleApiMark = Fnv1a64(kConsoleApiLayout, sizeof kConsoleApiLayout - 1);
inline constexpr std::uint16_t kConsoleServicesVersion = MKD_CONSOLE_SERVICES_VERSION;

// ReadEntryLine's `prompt_mark` and `line_end` in C++, the console's and a
// module's alike; the values are the table's.
enum class PromptMark : int { Shown = MKD_PROMPT_SHOWN, Suppressed = MKD_PROMPT_SUPPRESSED };
enum class LineEnd : int { NewLine = MKD_LINE_NEWLINE, Suppressed = MKD_LINE_SUPPRESSED };

}  // namespace mkd
#endif

#endif /* MKD_MODULE_API_H */
