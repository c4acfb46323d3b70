#include "line_editor.h"

namespace mkd {
namespace {

bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

Text NextField(InputLine& line) {
  const TextView all = line.view();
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
