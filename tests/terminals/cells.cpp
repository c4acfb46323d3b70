/*
 * Turns a text dump with SGR sequences into a grid of cells, and gives the grid's text and colours
 * back as strings for checks and messages. ParseSgrDump walks the bytes once, holding a position
 * and a Pen: an SGR sequence changes the pen through ApplySgr, and a decoded character is stamped
 * with the pen's state at that moment. Cells the dump never reaches keep their initial state,
 * blank with unknown colours and `read` false.
 */
#include "cells.h"

#include <cstdio>
#include <sstream>

#include "utf8.h"

namespace mkd::terminals {
namespace {

// Starts with Default colours, not Colour's own Unknown, so text before the first SGR counts as
// read in the terminal's default colours.
struct Pen {
  Colour fg{Colour::Kind::Default};
  Colour bg{Colour::Kind::Default};
  bool blink = false;
  bool reverse = false;
};

std::vector<std::string> Split(const std::string& s, char by) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, by)) out.push_back(part);
  // getline yields no field after a final separator, so it is added here: "1;" gives "1" and "".
  // An empty string gives one empty field, which lets a bare ESC [ m act as a reset.
  if (!s.empty() && s.back() == by) out.emplace_back();
  if (s.empty()) out.emplace_back();
  return out;
}

// Reads leading digits only. An empty field is 0, and "38:5:4" gives 38, which is how ApplySgr
// recognises the colon form.
int Number(const std::string& s) {
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return n;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An extended colour (38 / 48) from its subparameters (colon form) or from
// the parameters that follow (semicolon form); `i` is left on the last one used.
Colour Extended(const std::vector<std::string>& params, std::size_t& i) {
  const std::vector<std::string> subs = Split(params[i], ':');
  if (subs.size() > 1) {
    if (Number(subs[1]) == 5 && subs.size() >= 3) return Colour::Indexed(Number(subs[2]));
    if (Number(subs[1]) == 2 && subs.size() >= 5) {
      const std::size_t n = subs.size();  // "2::r:g:b" has a colour-space field
      // Counting from the end serves both "38:2:r:g:b" and the form with the extra field.
      return Colour::Direct(static_cast<std::uint8_t>(Number(subs[n - 3])),
                            static_cast<std::uint8_t>(Number(subs[n - 2])),
                            static_cast<std::uint8_t>(Number(subs[n - 1])));
    }
    return {};
  }
  if (i + 1 < params.size() && Number(params[i + 1]) == 5 && i + 2 < params.size()) {
    // The caller's ++i then steps past the colour: in "38;5;4;7" `i` goes from 0 to 2, and 7 is
    // read next as reverse.
    i += 2;
    return Colour::Indexed(Number(params[i]));
  }
  if (i + 1 < params.size() && Number(params[i + 1]) == 2 && i + 4 < params.size()) {
    i += 4;
    return Colour::Direct(static_cast<std::uint8_t>(Number(params[i - 2])),
                          static_cast<std::uint8_t>(Number(params[i - 1])),
                          static_cast<std::uint8_t>(Number(params[i])));
  }
  // An incomplete colour is Unknown and leaves `i` alone, so the parameters after it are read as
  // codes of their own.
  return {};
}

// Parameters apply from left to right, so in "0;31" the reset comes before the red. Codes not
// listed here leave the pen unchanged.
void ApplySgr(const std::string& body, Pen& pen) {
  const std::vector<std::string> params = Split(body, ';');
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int code = Number(params[i]);
    if (code == 0) {
      pen = Pen{};
    } else if (code == 5 || code == 6) {
      pen.blink = true;
    } else if (code == 25) {
      pen.blink = false;
    } else if (code == 7) {
      pen.reverse = true;
    } else if (code == 27) {
      pen.reverse = false;
    } else if (code >= 30 && code <= 37) {
      pen.fg = Colour::Indexed(code - 30);
    } else if (code == 38) {
      pen.fg = Extended(params, i);
    } else if (code == 39) {
      pen.fg = Colour{Colour::Kind::Default};
    } else if (code >= 40 && code <= 47) {
      pen.bg = Colour::Indexed(code - 40);
    } else if (code == 48) {
      pen.bg = Extended(params, i);
    } else if (code == 49) {
      pen.bg = Colour{Colour::Kind::Default};
    } else if (code >= 90 && code <= 97) {
      // The bright colours follow the first eight: 97 becomes index 15.
      pen.fg = Colour::Indexed(code - 90 + 8);
    } else if (code >= 100 && code <= 107) {
      pen.bg = Colour::Indexed(code - 100 + 8);
    }
  }
}

}  // namespace

std::string Colour::Describe() const {
  char text[24];
  switch (kind) {
    case Kind::Unknown: return "?";
    case Kind::Default: return "default";
    case Kind::Indexed: std::snprintf(text, sizeof text, "index %d", index); return text;
    case Kind::Direct: std::snprintf(text, sizeof text, "#%02X%02X%02X", r, g, b); return text;
  }
  return "?";
}

const TermCell& Snapshot::At(int row, int col) const {
  // Static, because the function returns a reference that must outlive the call.
  static const TermCell outside{};
  if (row < 1 || row > rows || col < 1 || col > cols) return outside;
  return cells[Index(row, col)];
}

std::string Snapshot::Text(int row, int col, int length) const {
  std::string out;
  // Stops at the right edge, so the result may cover fewer than `length` columns. `length` counts
  // cells, not bytes.
  for (int c = col; c < col + length && c <= cols; ++c) out += Utf8(At(row, c).code_point);
  return out;
}

std::string Snapshot::Dump() const {
  std::ostringstream out;
  out << rows << " x " << cols;
  if (cursor) out << ", cursor (" << cursor->row << ", " << cursor->col << ")";
  if (cursor_visible) out << (*cursor_visible ? " shown" : " hidden");
  out << '\n';
  for (int r = 1; r <= rows; ++r) {
    char label[16];
    std::snprintf(label, sizeof label, "%2d |", r);
    out << label << Text(r, 1, cols) << "|\n";
  }
  return out.str();
}

Snapshot ParseSgrDump(const std::string& dump, int rows, int cols) {
  Snapshot s;
  s.rows = rows;
  s.cols = cols;
  s.cells.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), TermCell{});
  Pen pen;
  int row = 1;
  int col = 1;
  std::size_t i = 0;
  const auto put = [&](char32_t cp) {
    if (row <= rows && col <= cols) {
      TermCell& c = s.cells[s.Index(row, col)];
      c.code_point = cp;
      // Reverse swaps the colours only as a cell is written. The pen keeps them unswapped, so code
      // 27 needs no undoing and a colour set during reverse lands on the right side.
      c.fg = pen.reverse ? pen.bg : pen.fg;
      c.bg = pen.reverse ? pen.fg : pen.bg;
      c.blink = pen.blink;
      c.read = true;
    }
    // Advances even outside the grid, so an overlong line is cut off and does not wrap.
    ++col;
  };
  while (i < dump.size()) {
    const unsigned char c = static_cast<unsigned char>(dump[i]);
    if (c == 0x1B) {
      if (i + 1 < dump.size() && dump[i + 1] == '[') {
        // Looks for the final byte of the sequence, 0x40 to 0x7E; only "m" changes the pen. If the
        // dump ends first, `i` moves past its end and the loop stops.
        std::size_t end = i + 2;
        while (end < dump.size() && (dump[end] < 0x40 || dump[end] > 0x7E)) ++end;
        if (end < dump.size() && dump[end] == 'm') ApplySgr(dump.substr(i + 2, end - i - 2), pen);
        i = end + 1;
      } else {
        i += (i + 2 < dump.size() && dump[i + 1] == '#') ? 3 : 2;  // ESC # 5 and the like
      }
      continue;
    }
    if (c == '\n') {
      ++row;
      col = 1;
      ++i;
      continue;
    }
    if (c == '\r') {
      ++i;
      continue;
    }
    // UTF-8
    char32_t cp = c;
    int extra = 0;
    if (c >= 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    }
    ++i;
    // Each continuation byte adds six bits: E2 96 88 goes 0x2, 0x96, 0x2588. A character cut short
    // by the end of the dump is stored as far as it was read.
    for (int k = 0; k < extra && i < dump.size(); ++k, ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(dump[i]) & 0x3F);
    }
    put(cp);
  }
  return s;
}

}  // namespace mkd::terminals
