// failure-table: prints the failure codes as the documents list them, from
// the one table of them (kFailureCodes, console/core/failure.h).
//
//   failure-table readme   README.md's table: code, cause, the words on stderr
//   failure-table man      malkoridan-menu(1)'s list of codes and causes (roff)
//   failure-table codes    every code a report can carry, one a line, in order
//
// The words on stderr are what FailureMessage writes for a file "FILE" looked
// up in "DIR", for each kind of path and each of the loader's own causes, so
// every variant a user can meet is listed. tools/failure-docs.sh puts this
// output between the documents' marker lines and checks that it is still
// there; a row with no cause (a code nothing gives) is left out.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "services/failure_message.h"

namespace {

using mkd::FailureCodeRow;
using mkd::FailureStage;

constexpr std::string_view kFile = "FILE";
constexpr std::string_view kDirectory = "DIR";

// "no such file in DIR / ..." : every distinct text after "FILE: ".
std::string StderrWords(const FailureCodeRow& row) {
  if (row.stage == FailureStage::SessionCall) return "(no file) " + mkd::FailureMessage(row.code, {});
  std::vector<mkd::FailureSubject> subjects;
  for (const mkd::PathKind kind : {mkd::PathKind::RegularFile, mkd::PathKind::Directory, mkd::PathKind::Other}) {
    subjects.push_back({std::string(kFile), std::string(kDirectory), kind});
  }
  if (row.loader_words != nullptr) {
    subjects.push_back({std::string(kFile), std::string(kDirectory), mkd::PathKind::RegularFile, row.loader_words});
  }
  std::vector<std::string> variants;
  for (const mkd::FailureSubject& subject : subjects) {
    std::string words = mkd::FailureMessage(row.code, subject);
    words.erase(0, kFile.size() + 2);  // "FILE: "
    bool known = false;
    for (const std::string& v : variants) known = known || v == words;
    if (!known) variants.push_back(words);
  }
  std::string out;
  for (const std::string& v : variants) out += (out.empty() ? "" : " / ") + v;
  return out;
}

std::string MarkdownCell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

void PrintReadme() {
  std::cout << "| Code | Cause | On stderr, after `malkoridan-menu: " << kFile << ": ` |\n"
            << "|---:|---|---|\n";
  for (const FailureCodeRow& row : mkd::kFailureCodes) {
    if (row.stage == FailureStage::Unused) continue;
    std::cout << "| " << static_cast<int>(row.code) << " | " << MarkdownCell(row.cause) << " | "
              << MarkdownCell(StderrWords(row)) << " |\n";
  }
}

// Text as roff reads it: a backslash is \e, and a line may not start with a
// control character.
std::string RoffText(std::string_view text, bool in_bold) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && in_bold) {
      out += "\\-";  // a command's option: a minus, not a hyphen
    } else {
      out += c;
    }
  }
  return out;
}

std::string RoffArgument(std::string_view text, bool in_bold) {
  const std::string out = RoffText(text, in_bold);
  return out.find(' ') == std::string::npos ? out : '"' + out + '"';
}

// Running text, filled to lines of at most 75 characters.
void PrintFilled(std::string_view text) {
  constexpr std::size_t kWidth = 75;
  std::string line;
  auto flush = [&line] {
    if (line.empty()) return;
    if (line.front() == '.' || line.front() == '\'') line.insert(0, "\\&");
    std::cout << line << '\n';
    line.clear();
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::string_view word =
        text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    at = space == std::string_view::npos ? text.size() : space + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > kWidth) flush();
    line += (line.empty() ? "" : " ") + RoffText(word, false);
  }
  flush();
}

// A cause as a sentence: a capital first, a full stop last, each `name` in
// bold on a line of its own, joined to the punctuation around it
// (".BR \"ulimit \-f\" ),").
void PrintSentence(std::string_view cause) {
  std::string sentence(cause);
  sentence.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence.front())));
  sentence += '.';
  std::string_view rest = sentence;
  for (std::size_t open = rest.find('`'); open != std::string_view::npos; open = rest.find('`')) {
    const std::size_t close = rest.find('`', open + 1);
    if (close == std::string_view::npos) {
      std::fprintf(stderr, "failure-table: a ` without its pair in \"%.*s\"\n", static_cast<int>(cause.size()),
                   cause.data());
      std::exit(1);
    }
    std::string before(rest.substr(0, open));
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    rest.remove_prefix(close + 1);
    // Punctuation that touches the name goes on its line, in roman.
    const std::size_t space = before.find_last_of(' ');
    const std::string lead = space == std::string::npos ? before : before.substr(space + 1);
    before.resize(before.size() - lead.size());
    const std::string_view trail = rest.substr(0, std::min(rest.find(' '), rest.size()));
    rest.remove_prefix(trail.size());
    PrintFilled(before);
    if (lead.empty() && trail.empty()) {
      std::cout << ".B " << RoffArgument(name, true) << '\n';
    } else if (lead.empty()) {
      std::cout << ".BR " << RoffArgument(name, true) << ' ' << RoffArgument(trail, false) << '\n';
    } else {
      std::cout << ".RB " << RoffArgument(lead, false) << ' ' << RoffArgument(name, true);
      if (!trail.empty()) std::cout << ' ' << RoffArgument(trail, false);
      std::cout << '\n';
    }
  }
  PrintFilled(rest);
}

std::string_view StageHeading(FailureStage stage) {
  switch (stage) {
    case FailureStage::FindFile: return "Finding and reading the module file:";
    case FailureStage::CheckModule: return "Checking and loading the module:";
    case FailureStage::SessionCall: return "While a session runs:";
    case FailureStage::Unused: break;
  }
  return {};
}

void PrintMan() {
  for (const FailureStage stage : {FailureStage::FindFile, FailureStage::CheckModule, FailureStage::SessionCall}) {
    std::cout << ".PP\n" << StageHeading(stage) << '\n';
    for (const FailureCodeRow& row : mkd::kFailureCodes) {
      if (row.stage != stage) continue;
      std::cout << ".TP\n.B " << static_cast<int>(row.code) << '\n';
      PrintSentence(row.cause);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "readme") {
    PrintReadme();
  } else if (what == "man") {
    PrintMan();
  } else if (what == "codes") {
    std::vector<int> codes;
    for (const FailureCodeRow& row : mkd::kFailureCodes) {
      if (row.stage != FailureStage::Unused) codes.push_back(static_cast<int>(row.code));
    }
    std::sort(codes.begin(), codes.end());
    for (const int code : codes) std::cout << code << '\n';
  } else {
    std::fprintf(stderr, "usage: failure-table readme|man|codes\n");
    return 2;
  }
  return 0;
}
