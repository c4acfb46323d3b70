#include "core/line_editor.h"

#include "core/pc_keys.h"

namespace mkd {
namespace {

constexpr std::uint8_t kCharBackspace = 8;
constexpr std::uint8_t kCharEnter = 13;
constexpr std::uint8_t kCharEsc = 27;
// The cursor-left key (key number 12) erases as Backspace does.
constexpr std::uint8_t kKeyCodeLeft = FindPcNumberedKey(12)->key_code;
// One typed character erased: back, blank, back.
constexpr TextView kEraseOne = "\x1d \x1d";

bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::optional<KeyPress> KeyTextQueue::Next() {
  if (pending_.empty()) return std::nullopt;
  KeyPress typed;
  typed.character = pending_.front();
  pending_.pop_front();
  return typed;
}

KeyPress KeyTextQueue::Expand(const KeyPress& key, const std::array<SoftKeyText, kSoftKeySlots>& texts) {
  const int soft_key = key.character == 0 ? SoftKeyOfKeyCode(key.key_code) : 0;
  if (soft_key == 0) return key;
  const SoftKeyText& text = texts[static_cast<std::size_t>(SoftKeySlot(soft_key))];
  if (text.length == 0) return key;
  for (std::size_t i = 1; i < text.length; ++i) pending_.push_back(text.bytes[i]);
  KeyPress typed;
  typed.character = text.bytes[0];
  return typed;
}

LineEditor::Step LineEditor::Key(const KeyPress& key) {
  const std::uint8_t ch = key.character;
  if (ch >= 0x20 && ch <= 0x7E) {
    if (line_.length == line_.chars.size()) return {};
    line_.chars[line_.length] = static_cast<char>(ch);
    return {TextView(&line_.chars[line_.length++], 1), 1, false};
  }
  if (ch == kCharBackspace || (ch == 0 && key.key_code == kKeyCodeLeft)) {
    if (line_.length == 0) return {};
    --line_.length;
    return {kEraseOne, 1, false};
  }
  if (ch == kCharEsc) {
    const std::size_t erased = line_.length;
    line_.length = 0;
    return {kEraseOne, erased, false};
  }
  if (ch == kCharEnter) return {{}, 0, true};
  return {};
}

Text NextField(InputLine& line) {
  const TextView all = line.View();
  std::size_t i = line.next;
  while (i < all.size() && IsFieldSpace(all[i])) ++i;
  Text field;
  if (i >= all.size()) {
    line.next = all.size();
    return field;
  }
  if (all[i] == '"') {
    // A quoted field: commas and blanks inside belong to it. Without a
    // closing quote the field runs to the end of the line.
    const std::size_t close = all.find('"', i + 1);
    const std::size_t end = close == TextView::npos ? all.size() : close;
    field.assign(all.substr(i + 1, end - i - 1));
    i = close == TextView::npos ? all.size() : close + 1;
    while (i < all.size() && IsFieldSpace(all[i])) ++i;
  } else {
    // Up to the first comma or the end; trailing blanks stay, and a quote
    // inside is an ordinary character.
    std::size_t end = all.find(',', i);
    if (end == TextView::npos) end = all.size();
    field.assign(all.substr(i, end - i));
    i = end;
  }
  if (i < all.size() && all[i] == ',') ++i;
  line.next = i;
  return field;
}

bool TextEquals(TextView a, TextView b) { return a == b; }

}  // namespace mkd
