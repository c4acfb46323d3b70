// screen-to-svg: runs the menu in an 80 x 25 pseudo-terminal (libvterm at the
// other end), waits until the menu is painted with its key line, and writes
// the cell grid to stdout as an SVG picture: one background run per colour
// change, one text element per glyph, each in the cell's own colours.
//
//   screen-to-svg [program]     (default: the menu this tool was built with)
//
// The menu is then ended with F2 and Enter. Exit status 1 when the menu does
// not show its screen in time.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "pty_harness.h"

namespace {

using mkd::e2e::PtySession;
using mkd::e2e::Rgb;
using mkd::e2e::ScreenCell;

constexpr int kCellWidthPx = 10;
constexpr int kCellHeightPx = 20;
constexpr int kFontSizePx = 17;
constexpr int kBaselinePx = 16;  // from the top of the cell

std::string Hex(Rgb colour) {
  std::ostringstream out;
  out << colour;
  return out.str();
}

void AppendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case U'&': out += "&amp;"; return;
    case U'<': out += "&lt;"; return;
    case U'>': out += "&gt;"; return;
    default: break;
  }
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += "&#x";
    char digits[16];
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(c));
    out += digits;
    out += ';';
  }
}

std::string RenderSvg(const PtySession& session) {
  const int rows = session.Rows();
  const int cols = session.Cols();
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << cols * kCellWidthPx << "\" height=\""
      << rows * kCellHeightPx << "\" viewBox=\"0 0 " << cols * kCellWidthPx << ' ' << rows * kCellHeightPx << "\">\n"
      << "<style>text{font-family:'DejaVu Sans Mono','Liberation Mono',monospace;"
      << "font-size:" << kFontSizePx << "px;white-space:pre}"
      << ".blink{animation:blink 0.534s step-end infinite}"
      << "@keyframes blink{50%{opacity:0}}</style>\n";

  svg << "<g shape-rendering=\"crispEdges\">\n";
  for (int row = 1; row <= rows; ++row) {
    int run_start = 1;
    Rgb run_colour = session.Cell(row, 1).bg;
    for (int col = 2; col <= cols + 1; ++col) {
      const bool end = col > cols;
      const Rgb colour = end ? Rgb{} : session.Cell(row, col).bg;
      if (end || !(colour == run_colour)) {
        svg << "<rect x=\"" << (run_start - 1) * kCellWidthPx << "\" y=\"" << (row - 1) * kCellHeightPx << "\" width=\""
            << (col - run_start) * kCellWidthPx << "\" height=\"" << kCellHeightPx << "\" fill=\"" << Hex(run_colour)
            << "\"/>\n";
        run_start = col;
        run_colour = colour;
      }
    }
  }
  svg << "</g>\n<g>\n";
  for (int row = 1; row <= rows; ++row) {
    for (int col = 1; col <= cols; ++col) {
      const ScreenCell cell = session.Cell(row, col);
      if (cell.code_point == U' ' || cell.code_point == 0xA0 || cell.width < 1) continue;
      std::string glyph;
      AppendEscaped(glyph, cell.code_point);
      svg << "<text x=\"" << (col - 1) * kCellWidthPx << "\" y=\"" << (row - 1) * kCellHeightPx + kBaselinePx
          << "\" fill=\"" << Hex(cell.fg) << '"' << (cell.blink ? " class=\"blink\"" : "") << '>' << glyph
          << "</text>\n";
    }
  }
  svg << "</g>\n</svg>\n";
  return svg.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : MKD_MENU_PROGRAM;

  // An empty directory: no session module can be started by accident.
  char dir_template[] = "/tmp/mkd-screenshot-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;

  mkd::e2e::SessionOptions options;
  options.rows = 25;
  options.cols = 80;
  options.working_dir = dir;
  int status = 0;
  try {
    auto session = PtySession::Start({program}, options);
    // Painted: the key line is on row 25 and the cursor waits in the entry box.
    const bool painted = session->WaitFor([](const PtySession& s) {
      return s.Text(25, 9, 5) == "2EXIT" && s.CursorVisible() && s.CursorPos() == mkd::e2e::CellPos{20, 15};
    });
    if (painted) {
      std::cout << RenderSvg(*session);
    } else {
      std::cerr << "screen-to-svg: the menu did not show its screen:\n" << session->ScreenDump();
      status = 1;
    }
    session->SendF2(mkd::e2e::F2Form::Xterm);
    session->Send("\r");
    session->WaitExit();
  } catch (const std::exception& e) {
    std::cerr << "screen-to-svg: " << e.what() << '\n';
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
