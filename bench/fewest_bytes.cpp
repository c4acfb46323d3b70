/*
 * Finds the shortest byte string that paints a target grid, as a cheapest path through states. A
 * state says how many cells in reading order are right, where the cursor stands, which pen last
 * erased the rest of the screen and which pen is set. Encoder's constructor works out the costs
 * that do not depend on the path. Run() then visits the states by rising cell count, each step
 * keeping its cheapest predecessor, and Rebuild() walks those links back and writes the bytes.
 * Search and output build their moves and SGRs with the same functions, so the length of the
 * result can be checked against its cost.
 */
#include "fewest_bytes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/cp437.h"
#include "core/palette.h"

namespace mkd::bench {
namespace {

// Far enough below INT_MAX that adding a step's cost cannot overflow.
constexpr int kInf = INT_MAX / 4;
// A move never lands more cells before the one it is for than the longest
// CUP is long: each cell written again costs at least a byte.
constexpr int kLandingWindow = 8;

constexpr bool IsBlank(std::uint8_t glyph) { return glyph == ' ' || glyph == 0x00; }
// Bit 7 is blink, bits 4 to 6 the background, bits 0 to 3 the foreground: 0x9E blinks, on
// background 1 with foreground 14.
constexpr bool Blinks(TextAttribute a) { return (a & 0x80) != 0; }
constexpr int Foreground(TextAttribute a) { return a & 0x0F; }
constexpr int Background(TextAttribute a) { return (a >> 4) & 0x07; }

// A small string without heap use, since the search builds very many short candidates. Whatever is
// added must stay within the 96 bytes; the longest true-colour SGR takes 40.
class Bytes {
 public:
  void Add(std::string_view s) {
    std::copy(s.begin(), s.end(), data_.begin() + length_);
    length_ += static_cast<int>(s.size());
  }
  void Add(char c) { data_[length_++] = c; }
  void Repeat(std::string_view s, int times) {
    for (int i = 0; i < times; ++i) Add(s);
  }
  void Number(int n) {
    const auto r = std::to_chars(data_.data() + length_, data_.data() + data_.size(), n);
    length_ = static_cast<int>(r.ptr - data_.data());
  }
  // CSI [n] final, n left out when it equals the default 1.
  void Csi(int n, char final) {
    Add("\x1b[");
    if (n != 1) Number(n);
    Add(final);
  }
  int Length() const { return length_; }
  std::string_view View() const { return {data_.data(), static_cast<std::size_t>(length_)}; }

 private:
  std::array<char, 96> data_{};
  int length_ = 0;
};

struct Pos {
  int row = 0;  // 0: unknown
  int col = 0;
};

// The shortest move in the vocabulary. `pending` says the cursor has just
// written the last column (a terminal with autowrap on holds a wrap there),
// so the move must not start with a line feed.
Bytes ShortestMove(Pos from, bool pending, Pos to) {
  Bytes best;
  best.Add("\x1b[");
  // CUP with defaults left out: row 5 column 1 is ESC[5H, row 1 column 7 is ESC[;7H, and the top
  // left corner is ESC[H.
  if (to.row != 1) best.Number(to.row);
  if (to.col != 1) {
    best.Add(';');
    best.Number(to.col);
  }
  best.Add('H');
  // With the start unknown only an absolute position will do, so none of the shorter relative
  // forms are tried.
  if (from.row == 0) return best;
  if (from.row == to.row && from.col == to.col) return Bytes{};

  auto keep = [&](const Bytes& candidate) {
    if (candidate.Length() < best.Length()) best = candidate;
  };
  const int dr = to.row - from.row;
  const int dc = to.col - from.col;

  // A move is split into a vertical and a horizontal part that do not affect each other. Each list
  // holds the ways to do its part, with an empty entry when there is nothing to do, and the pairs
  // are tried below.
  std::vector<Bytes> vertical;
  {
    Bytes none;
    if (dr == 0) vertical.push_back(none);
    if (dr != 0) {
      Bytes relative;
      relative.Csi(std::abs(dr), dr > 0 ? 'B' : 'A');
      vertical.push_back(relative);
      Bytes vpa;
      vpa.Csi(to.row, 'd');
      vertical.push_back(vpa);
    }
    // One byte a row against ESC[nB: three line feeds beat the 4 bytes of ESC[3B, four only tie.
    // They are taken to keep the column, and cannot scroll as long as to.row is on the screen.
    if (dr > 0 && dr <= 8) {
      Bytes lf;
      lf.Repeat("\n", dr);
      vertical.push_back(lf);
    }
    // RI costs two bytes a row, so one beats the 3 bytes of ESC[A and two already tie with ESC[2A.
    if (dr < 0 && -dr <= 4) {
      Bytes ri;
      ri.Repeat("\x1bM", -dr);
      vertical.push_back(ri);
    }
  }
  std::vector<Bytes> horizontal;
  {
    if (dc == 0) horizontal.push_back(Bytes{});
    Bytes cha;
    cha.Csi(to.col, 'G');
    horizontal.push_back(cha);
    Bytes cr;
    cr.Add('\r');
    // CR alone reaches column 1. A CUF of 0 must not follow it, because terminals take 0 as 1.
    if (to.col > 1) cr.Csi(to.col - 1, 'C');
    horizontal.push_back(cr);
    if (dc > 0) {
      Bytes cuf;
      cuf.Csi(dc, 'C');
      horizontal.push_back(cuf);
    }
    if (dc < 0) {
      Bytes cub;
      cub.Csi(-dc, 'D');
      horizontal.push_back(cub);
      if (-dc <= 8) {
        Bytes bs;
        bs.Repeat("\b", -dc);
        horizontal.push_back(bs);
      }
    }
  }
  for (const Bytes& h : horizontal) {
    for (const Bytes& v : vertical) {
      if (pending && h.Length() == 0 && v.Length() > 0 && v.View()[0] == '\n') continue;
      Bytes both;
      both.Add(h.View());  // the horizontal part first: it ends a held wrap
      both.Add(v.View());
      keep(both);
    }
  }
  if (dr != 0) {
    Bytes line;
    line.Csi(std::abs(dr), dr > 0 ? 'E' : 'F');  // CNL / CPL: to column 1
    // Variant 0 is the bare line move, valid only for column 1; the others add CUF or CHA. For
    // column 1 variant 1 would hold a CUF of 0, but it is longer than variant 0, which keep() has
    // seen first, so it cannot win.
    for (int variant = 0; variant < 3; ++variant) {
      Bytes c = line;
      if (to.col > 1 && variant == 0) continue;
      if (variant == 1) c.Csi(to.col - 1, 'C');
      if (variant == 2) c.Csi(to.col, 'G');
      keep(c);
    }
  }
  return best;
}

// A back link of the search: the step that reached a state most cheaply and the state it came
// from. kNone stays on the start state and ends the walk in Rebuild().
struct Action {
  enum Kind : std::uint8_t { kNone, kSgr, kErase2, kErase0, kWrite, kMove, kEraseChars, kEraseLine };
  Kind kind = kNone;
  std::int16_t count = 0;  // kEraseChars: cells
  std::int32_t from = -1;  // state before the action
};

// Keeps a reference to the target, which must outlive it. Pens are indices into pens_, the
// distinct attributes of the target; index p_ means an unknown pen, or no erase so far.
class Encoder {
 public:
  Encoder(const PaintTarget& target, ColourMode mode, CellMatch match) : t_(target), mode_(mode), match_(match) {
    n_ = t_.rows * t_.cols;
    if (static_cast<int>(t_.cells.size()) != n_) throw std::invalid_argument("cell count");
    for (const Cell& c : t_.cells) {
      if (std::find(pens_.begin(), pens_.end(), c.attribute) == pens_.end()) pens_.push_back(c.attribute);
    }
    p_ = static_cast<int>(pens_.size());
    // One row for each pen to come from, the last for the unknown pen, and one column for each pen
    // to go to.
    sgr_cost_.assign(static_cast<std::size_t>(p_ + 1) * static_cast<std::size_t>(p_), 0);
    for (int from = 0; from <= p_; ++from) {
      for (int to = 0; to < p_; ++to) sgr_cost_[from * p_ + to] = Sgr(from, to).Length();
    }
    // next_needed_[b][k]: the first cell at or after k that an erase in pen
    // b (or, for b == p_, no erase) leaves wrong.
    next_needed_.assign(static_cast<std::size_t>(p_) + 1, std::vector<int>(static_cast<std::size_t>(n_) + 1, n_));
    for (int b = 0; b <= p_; ++b) {
      // Runs backwards so that entry k + 1 is ready. Entry n_ holds n_, meaning nothing is left to
      // write; for b == p_ no cell counts as right and each entry is its own k.
      for (int k = n_ - 1; k >= 0; --k) {
        next_needed_[b][k] = Correct(k, b) ? next_needed_[b][k + 1] : k;
      }
    }
    // Two cursor kinds for each k, on the cell or at the edge; -1 marks a move not yet measured.
    move_cost_.assign(static_cast<std::size_t>(n_ + 1) * 2 * static_cast<std::size_t>(n_ + 1), -1);
  }

  FewestPaint Run() {
    // The table grows with the square of the pen count: 25 x 80 cells and 10 pens give 2001 * 3 *
    // 11 * 11 = 726363 states.
    const std::size_t states = static_cast<std::size_t>(n_ + 1) * 3 * (p_ + 1) * (p_ + 1);
    cost_.assign(states, kInf);
    how_.assign(states, Action{});
    cost_[State(0, kUnknown, p_, p_)] = 0;
    for (int k = 0; k <= n_; ++k) {
      // A move from the unknown start or from a row's edge may land on k
      // itself, so those go first; then the cursor on cell k.
      for (const int f : {kUnknown, kAtEdge, kAtCell}) {
        // Pens are relaxed on both sides of the erases: one SGR may set the background to erase
        // with, and another the pen for the next glyph.
        RelaxPens(k, f);
        RelaxErases(k, f);
        RelaxPens(k, f);
        Forward(k, f);
      }
    }
    if (end_cost_ >= kInf) throw std::logic_error("no encoding found");
    return Rebuild();
  }

 private:
  static constexpr int kAtCell = 0;   // the cursor is on cell k
  static constexpr int kAtEdge = 1;   // on the last column of the row before k, just written
  static constexpr int kUnknown = 2;  // the start

  std::size_t State(int k, int f, int b, int p) const {
    // A mixed-radix number that Decode() takes apart in reverse. With p_ == 2, State(1, 2, 0, 1)
    // is ((1 * 3 + 2) * 3 + 0) * 3 + 1 = 46. The two must change together.
    return ((static_cast<std::size_t>(k) * 3 + f) * (p_ + 1) + b) * (p_ + 1) + p;
  }
  void Decode(std::size_t s, int& k, int& f, int& b, int& p) const {
    p = static_cast<int>(s % (p_ + 1));
    s /= (p_ + 1);
    b = static_cast<int>(s % (p_ + 1));
    s /= (p_ + 1);
    f = static_cast<int>(s % 3);
    k = static_cast<int>(s / 3);
  }

  Pos CellPos(int k) const { return {k / t_.cols + 1, k % t_.cols + 1}; }
  // At the edge the cursor is still on the cell before k. With 80 columns, k == 80 is row 2 column
  // 1 on the cell but row 1 column 80 at the edge.
  Pos Physical(int k, int f) const {
    if (f == kUnknown) return {};
    if (f == kAtEdge) return {k / t_.cols, t_.cols};
    return CellPos(k);
  }
  bool ErasePen(int p) const { return p < p_ && !Blinks(pens_[p]); }
  bool Fits(const Cell& c, TextAttribute pen) const {
    // For AsSeen a blank of attribute 0x07 fits pen 0x0F, as only the foreground differs, but not
    // pen 0x17.
    if (match_ == CellMatch::AsSeen && IsBlank(c.glyph)) {
      return Background(c.attribute) == Background(pen) && Blinks(c.attribute) == Blinks(pen);
    }
    return c.attribute == pen;
  }
  // Whether an erase in pen b already leaves cell k as the target wants it, so that it can be
  // skipped. Only blanks can qualify.
  bool Correct(int k, int b) const {
    if (b >= p_) return false;
    const Cell& c = t_.cells[k];
    return IsBlank(c.glyph) && ErasePen(b) && Fits(c, pens_[b]);
  }
  // Cells from k on, in k's row, blank in pen p.
  int BlankRun(int k, int p) const {
    if (!ErasePen(p)) return 0;
    int n = 0;
    // The run stops at the row's end because ECH and EL do not reach into the next row.
    const int row_end = (k / t_.cols + 1) * t_.cols;
    while (k + n < row_end && IsBlank(t_.cells[k + n].glyph) && Fits(t_.cells[k + n], pens_[p])) ++n;
    return n;
  }

  void AddColour(Bytes& out, bool background, int pc) const {
    if (mode_ == ColourMode::TrueColour) {
      const Rgb& c = kVgaPalette[pc];
      out.Add(background ? "48;2;" : "38;2;");
      out.Number(c.red);
      out.Add(';');
      out.Number(c.green);
      out.Add(';');
      out.Number(c.blue);
    } else {
      const int ansi = PcToAnsiColour(pc);
      // Bright foregrounds have their own range: PC 12 is ANSI 9 and gives 91. A background is at
      // most 7, so 40 to 47 is enough.
      out.Number(background ? 40 + ansi : (ansi < 8 ? 30 + ansi : 90 + ansi - 8));
    }
  }
  Bytes Sgr(int from, int to) const {
    const TextAttribute q = pens_[to];
    Bytes full;
    full.Add("\x1b[0;");
    AddColour(full, false, Foreground(q));
    full.Add(';');
    AddColour(full, true, Background(q));
    if (Blinks(q)) full.Add(";5");
    full.Add('m');
    // With the old pen unknown the full form with its reset is the only correct one.
    if (from >= p_) return full;
    const TextAttribute p = pens_[from];
    if (p == q) return Bytes{};
    Bytes changed;
    changed.Add("\x1b[");
    bool first = true;
    auto sep = [&] {
      if (!first) changed.Add(';');
      first = false;
    };
    if (Foreground(p) != Foreground(q)) {
      sep();
      AddColour(changed, false, Foreground(q));
    }
    if (Background(p) != Background(q)) {
      sep();
      AddColour(changed, true, Background(q));
    }
    if (Blinks(p) != Blinks(q)) {
      sep();
      changed.Add(Blinks(q) ? "5" : "25");
    }
    changed.Add('m');
    // Usually the changes win: in Ansi16, from 0x07 to 0x0F, ESC[97m takes 5 bytes against 10 for
    // ESC[0;97;40m. When both colours change and blink goes off, the reset can be shorter, as 0
    // replaces 25.
    return changed.Length() < full.Length() ? changed : full;
  }

  int MoveCost(int k, int f, int to) {
    const Pos from = Physical(k, f);
    // The unknown start skips the memo, which has room for only two cursor kinds.
    if (from.row == 0) return ShortestMove(from, false, CellPos(to)).Length();
    std::int16_t& memo = move_cost_[(static_cast<std::size_t>(k) * 2 + f) * (n_ + 1) + to];
    if (memo < 0) memo = static_cast<std::int16_t>(ShortestMove(from, f == kAtEdge, CellPos(to)).Length());
    return memo;
  }
  int EndCost(Pos from, bool pending) const {
    // Showing and hiding the cursor, ESC[?25h and ESC[?25l, both take 6 bytes, so the cost does
    // not depend on which one is sent.
    return ShortestMove(from, pending, {t_.cursor.row, t_.cursor.column}).Length() + 6;  // DECTCEM
  }

  void Relax(std::size_t to, int cost, Action how) {
    // Strictly cheaper only: on a tie the step found first stays.
    if (cost < cost_[to]) {
      cost_[to] = cost;
      how_[to] = how;
    }
  }
  // The end is no state in the table. It has its own cost and back link, and from here names the
  // last real state.
  void RelaxEnd(std::size_t from, int cost, Action how) {
    if (cost < end_cost_) {
      end_cost_ = cost;
      end_how_ = how;
      end_how_.from = static_cast<std::int32_t>(from);
    }
  }

  void RelaxPens(int k, int f) {
    for (int b = 0; b <= p_; ++b) {
      for (int p = 0; p <= p_; ++p) {
        const std::size_t s = State(k, f, b, p);
        if (cost_[s] >= kInf) continue;
        for (int q = 0; q < p_; ++q) {
          if (q == p) continue;
          Relax(State(k, f, b, q), cost_[s] + sgr_cost_[p * p_ + q], {Action::kSgr, 0, static_cast<std::int32_t>(s)});
        }
      }
    }
  }

  void RelaxErases(int k, int f) {
    for (int b = 0; b <= p_; ++b) {
      for (int p = 0; p < p_; ++p) {
        const std::size_t s = State(k, f, b, p);
        // An erase needs a known pen without blink, as its background fills the cleared cells.
        // Afterwards b is that pen.
        if (cost_[s] >= kInf || !ErasePen(p)) continue;
        // ED 2 keeps the cursor where it is; at k == 0 nothing is lost.
        if (k == 0) Relax(State(k, f, p, p), cost_[s] + 4, {Action::kErase2, 0, static_cast<std::int32_t>(s)});
        // ED 0 clears from the cursor on, so cells before k stay right. At the edge the cursor is
        // on cell k - 1, which would be lost, so this is only for a cursor on k.
        if (f == kAtCell) Relax(State(k, f, p, p), cost_[s] + 3, {Action::kErase0, 0, static_cast<std::int32_t>(s)});
      }
    }
  }

  // After cells up to `done` are right, with the cursor at physical `from`:
  // land on the next cell that needs writing (or a few before it), or end.
  void Land(std::size_t s, int base_cost, Action how, int from_k, int from_f, int done, int b, int p) {
    // Skips the cells the erase in b already made right. When none is left, the path can end here
    // with the final cursor move.
    const int need = next_needed_[b][done];
    if (need >= n_) {
      RelaxEnd(s, base_cost + EndCost(Physical(from_k, from_f), from_f == kAtEdge), how);
      return;
    }
    // With done 100 and need 103 it tries cells 100 to 103. An earlier landing rewrites right
    // cells but may have a shorter move; it never goes back before done.
    for (int j = std::max(done, need - kLandingWindow); j <= need; ++j) {
      // This would be a move from a state to itself.
      if (j == from_k && from_f == kAtCell) continue;
      Relax(State(j, kAtCell, b, p), base_cost + MoveCost(from_k, from_f, j), how);
    }
  }

  void Forward(int k, int f) {
    for (int b = 0; b <= p_; ++b) {
      for (int p = 0; p <= p_; ++p) {
        const std::size_t s = State(k, f, b, p);
        const int c = cost_[s];
        if (c >= kInf) continue;
        const std::int32_t si = static_cast<std::int32_t>(s);
        // Writing needs the cursor on the cell. A state at the edge therefore has to move first,
        // and no path relies on the terminal wrapping to the next row.
        if (f == kAtCell && k < n_ && p < p_ && Fits(t_.cells[k], pens_[p])) {
          const int glyph_bytes = static_cast<int>(Cp437ToUtf8(t_.cells[k].glyph).size());
          const bool last_column = (k + 1) % t_.cols == 0;
          const std::size_t next = State(k + 1, last_column ? kAtEdge : kAtCell, b, p);
          Relax(next, c + glyph_bytes, {Action::kWrite, 0, si});
        }
        Land(s, c, {Action::kMove, 0, si}, k, f, k, b, p);
        if (f != kAtCell || k >= n_) continue;
        const int run = BlankRun(k, p);
        // Every length is tried, as the best erase need not cover the whole run. ECH leaves the
        // cursor at k, so the move past the erased cells is paid as well: 20 blanks cost ESC[20X
        // and ESC[20C, 10 bytes instead of 20 spaces.
        for (int count = 1; count <= run; ++count) {
          Bytes ech;
          ech.Csi(count, 'X');
          Land(s, c + ech.Length(), {Action::kEraseChars, static_cast<std::int16_t>(count), si}, k, kAtCell, k + count,
               b, p);
        }
        // EL 0 clears to the end of the row, so it is offered only when the whole rest of the row
        // is blank in this pen. Its 3 bytes do not grow with the run.
        if (run > 0 && (k + run) % t_.cols == 0) {
          Land(s, c + 3, {Action::kEraseLine, static_cast<std::int16_t>(run), si}, k, kAtCell, k + run, b, p);
        }
      }
    }
  }

  FewestPaint Rebuild() const {
    std::vector<std::pair<std::size_t, Action>> steps;  // (state after, action)
    std::size_t last = static_cast<std::size_t>(end_how_.from);
    Action end = end_how_;
    std::size_t s = last;
    // Follows the links from the last state to the start, so the steps come out backwards and are
    // reversed below.
    while (how_[s].kind != Action::kNone) {
      steps.emplace_back(s, how_[s]);
      s = static_cast<std::size_t>(how_[s].from);
    }
    std::reverse(steps.begin(), steps.end());

    std::string out;
    std::size_t pen_return_bytes = 0;
    std::vector<bool> pen_used(static_cast<std::size_t>(p_), false);
    for (const auto& [after, a] : steps) {
      int k0, f0, b0, p0, k1, f1, b1, p1;
      Decode(static_cast<std::size_t>(a.from), k0, f0, b0, p0);
      Decode(after, k1, f1, b1, p1);
      const std::size_t before = out.size();
      AppendAction(out, a, k0, f0, p0, k1, f1, p1);
      if (a.kind == Action::kSgr) {
        // Only a pen set before counts: for pens A, B, A the bytes of the third SGR are added.
        if (pen_used[p1]) pen_return_bytes += out.size() - before;
        pen_used[p1] = true;
      }
    }
    // The final move, from the last state.
    int k, f, b, p;
    Decode(last, k, f, b, p);
    Pos from = Physical(k, f);
    bool pending = f == kAtEdge;
    // The last step may itself be an erase that left nothing more to write. The loop above covers
    // only steps between states, so its bytes are added here, before the final move.
    if (end.kind == Action::kEraseChars || end.kind == Action::kEraseLine) {
      if (end.kind == Action::kEraseChars) {
        Bytes ech;
        ech.Csi(end.count, 'X');
        out += ech.View();
      } else {
        out += "\x1b[K";
      }
      pending = false;
    }
    out += ShortestMove(from, pending, {t_.cursor.row, t_.cursor.column}).View();
    out += t_.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
    // Lengths written as plain numbers in the search, such as 4 for ED 2 or 3 for EL 0, must match
    // the strings sent here. A change on one side only is caught by this test.
    if (static_cast<int>(out.size()) != end_cost_) throw std::logic_error("rebuilt bytes differ from the cost");
    return {out, pen_return_bytes};
  }

  void AppendAction(std::string& out, const Action& a, int k0, int f0, int p0, int k1, int f1, int p1) const {
    switch (a.kind) {
      case Action::kNone: break;
      case Action::kSgr: out += Sgr(p0, p1).View(); break;
      case Action::kErase2: out += "\x1b[2J"; break;
      case Action::kErase0: out += "\x1b[J"; break;
      case Action::kWrite: out += Cp437ToUtf8(t_.cells[k0].glyph); break;
      case Action::kMove: out += ShortestMove(Physical(k0, f0), f0 == kAtEdge, Physical(k1, f1)).View(); break;
      case Action::kEraseChars: {
        // The erase did not move the cursor, so the move starts from the old cell, as Land()
        // priced it.
        Bytes ech;
        ech.Csi(a.count, 'X');
        out += ech.View();
        out += ShortestMove(Physical(k0, f0), false, Physical(k1, f1)).View();
        break;
      }
      case Action::kEraseLine:
        out += "\x1b[K";
        out += ShortestMove(Physical(k0, f0), false, Physical(k1, f1)).View();
        break;
    }
  }

  const PaintTarget& t_;
  ColourMode mode_;
  CellMatch match_;
  int n_ = 0;
  int p_ = 0;  // pens; index p_ is "unknown" (pen) or "none" (erase)
  std::vector<TextAttribute> pens_;
  std::vector<int> sgr_cost_;
  std::vector<std::vector<int>> next_needed_;
  std::vector<std::int16_t> move_cost_;
  std::vector<int> cost_;
  std::vector<Action> how_;
  int end_cost_ = kInf;
  Action end_how_;
};

}  // namespace

FewestPaint FewestPaintBytes(const PaintTarget& target, ColourMode mode, CellMatch match) {
  // AddColour() treats any mode but TrueColour as the sixteen colours, so other modes have to be
  // turned away here.
  if (mode != ColourMode::TrueColour && mode != ColourMode::Ansi16) {
    throw std::invalid_argument("FewestPaintBytes: TrueColour or Ansi16 only");
  }
  return Encoder(target, mode, match).Run();
}

}  // namespace mkd::bench
