/*
 * Feeds bytes to a libvterm terminal and reads the resulting grid back with 1-based positions. The
 * constructor sets up the terminal and hands libvterm the address of its Impl, through which the
 * callbacks record replies, bells, scrolled lines and cursor visibility while input is parsed.
 * Cells and the cursor position are instead asked of libvterm at each read, so they show whatever
 * has been fed so far.
 */
#include "vterm_screen.h"

#include <vterm.h>

#include <stdexcept>

#include "utf8.h"

namespace mkd {

struct VtermScreen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  int rows = 0;
  int cols = 0;
  std::string replies;
  bool cursor_visible = true;
  int bells = 0;
  int scrolled_lines = 0;

  // Frees the screen and state too, which belong to the VTerm; vt is still null if vterm_new
  // failed and the constructor threw.
  ~Impl() {
    if (vt != nullptr) vterm_free(vt);
  }

  static Impl& Of(void* user) { return *static_cast<Impl*>(user); }
  static void OnOutput(const char* bytes, std::size_t length, void* user) { Of(user).replies.append(bytes, length); }
  static int OnTermProp(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) Of(user).cursor_visible = value->boolean != 0;
    return 1;
  }
  static int OnBell(void* user) {
    ++Of(user).bells;
    return 1;
  }
  // Only counts the line: its cells are not kept, so text that has scrolled off cannot be read
  // back.
  static int OnPushLine(int, const VTermScreenCell*, void* user) {
    ++Of(user).scrolled_lines;
    return 1;
  }
};

namespace {

VTermColor RgbColour(VtRgb rgb) {
  VTermColor colour;
  vterm_color_rgb(&colour, rgb.red, rgb.green, rgb.blue);
  return colour;
}

VtColour ColourOf(VTermScreen* screen, VTermColor raw) {
  VtColour colour;
  // The index and the default flag must be read first, as the conversion below overwrites raw with
  // plain RGB: a cell in palette colour 1 keeps index 1 and also gets that entry's red, green and
  // blue.
  if (VTERM_COLOR_IS_INDEXED(&raw)) colour.index = raw.indexed.idx;
  colour.is_default = VTERM_COLOR_IS_DEFAULT_FG(&raw) || VTERM_COLOR_IS_DEFAULT_BG(&raw);
  vterm_screen_convert_color_to_rgb(screen, &raw);
  colour.red = raw.rgb.red;
  colour.green = raw.rgb.green;
  colour.blue = raw.rgb.blue;
  return colour;
}

}  // namespace

VtermScreen::VtermScreen(int rows, int cols, const VtermOptions& options) : impl_(std::make_unique<Impl>()) {
  Impl& e = *impl_;
  e.vt = vterm_new(rows, cols);
  if (e.vt == nullptr) throw std::runtime_error("vterm_new failed");
  e.rows = rows;
  e.cols = cols;
  vterm_set_utf8(e.vt, 1);
  vterm_output_set_callback(e.vt, &Impl::OnOutput, &e);
  e.screen = vterm_obtain_screen(e.vt);
  e.state = vterm_obtain_state(e.vt);
  // Static because libvterm keeps the pointer to this table rather than a copy, so it must outlive
  // every screen; the screen's own data comes in through the user pointer.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.settermprop = &Impl::OnTermProp;
    c.bell = &Impl::OnBell;
    c.sb_pushline = &Impl::OnPushLine;
    return c;
  }();
  vterm_screen_set_callbacks(e.screen, &callbacks, &e);
  if (options.alternate_screen) vterm_screen_enable_altscreen(e.screen, 1);
  if (options.bold_is_bright) vterm_state_set_bold_highbright(e.state, 1);
  if (options.default_colours) {
    const VTermColor fg = RgbColour(options.default_colours->fg);
    const VTermColor bg = RgbColour(options.default_colours->bg);
    vterm_state_set_default_colors(e.state, &fg, &bg);
  }
  // The reset repaints every cell in the default colours just set, and
  // reloads libvterm's palette, so another palette goes in after it.
  vterm_screen_reset(e.screen, 1);
  if (options.palette) {
    for (int index = 0; index < 16; ++index) {
      const VTermColor colour = RgbColour((*options.palette)[static_cast<std::size_t>(index)]);
      vterm_state_set_palette_color(e.state, index, &colour);
    }
  }
}

VtermScreen::~VtermScreen() = default;

void VtermScreen::Feed(std::string_view bytes) { vterm_input_write(impl_->vt, bytes.data(), bytes.size()); }

void VtermScreen::Resize(int rows, int cols) {
  vterm_set_size(impl_->vt, rows, cols);
  // Text and RowText clip at the stored width, so it must follow the size given to libvterm.
  impl_->rows = rows;
  impl_->cols = cols;
}

std::string VtermScreen::TakeReplies() {
  std::string out;
  // Leaves replies empty, so each answer is returned once.
  out.swap(impl_->replies);
  return out;
}

int VtermScreen::Rows() const { return impl_->rows; }
int VtermScreen::Cols() const { return impl_->cols; }

VtCell VtermScreen::Cell(int row, int col) const {
  VTermScreenCell raw{};
  // libvterm counts from 0, so Cell(1, 1) reads its row 0, column 0.
  vterm_screen_get_cell(impl_->screen, VTermPos{row - 1, col - 1}, &raw);
  VtCell cell;
  cell.code_point = raw.chars[0] == 0 ? U' ' : static_cast<char32_t>(raw.chars[0]);
  cell.width = static_cast<unsigned char>(raw.width);
  cell.fg = ColourOf(impl_->screen, raw.fg);
  cell.bg = ColourOf(impl_->screen, raw.bg);
  cell.blink = raw.attrs.blink != 0;
  cell.bold = raw.attrs.bold != 0;
  cell.reverse = raw.attrs.reverse != 0;
  return cell;
}

char32_t VtermScreen::CodePoint(int row, int col) const {
  VTermScreenCell raw{};
  vterm_screen_get_cell(impl_->screen, VTermPos{row - 1, col - 1}, &raw);
  return raw.chars[0] == 0 ? U' ' : static_cast<char32_t>(raw.chars[0]);
}

std::string VtermScreen::Text(int row, int col, int length) const {
  std::string out;
  // On an 80-column screen, Text(1, 78, 5) reads columns 78 to 80 and stops, giving three glyphs;
  // a col below 1 is not caught.
  for (int c = col; c < col + length && c <= impl_->cols; ++c) AppendUtf8(out, CodePoint(row, c));
  return out;
}

int VtermScreen::CursorRow() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  return pos.row + 1;
}

int VtermScreen::CursorCol() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  return pos.col + 1;
}

bool VtermScreen::CursorVisible() const { return impl_->cursor_visible; }
int VtermScreen::BellCount() const { return impl_->bells; }
int VtermScreen::ScrolledLines() const { return impl_->scrolled_lines; }

}  // namespace mkd
