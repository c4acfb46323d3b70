// The session module file (".SMD"): reading, checking and writing it.
//
// A pure layer: bytes in, a layout or a failure code out. Nothing here opens
// files or loads code, so the reader can be fed anything (it is fuzzed) and
// must answer every input without reading outside it. The byte-by-byte
// layout is in docs/module-format.md.
//
// The checks answer in a fixed order, as the hand-off reports them: not a
// session module (206), made for another console version (205), needs a
// processor feature the machine lacks (204), another compatibility mark
// (203).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"

namespace mkd {

inline constexpr std::array<std::uint8_t, 8> kModuleMagic = {0x89, 'S', 'M', 'D', '\r', '\n', 0x1A, '\n'};
// The layouts this reader reads. Version 1 holds one code section, whose
// bytes tell its form; version 2 a table of code sections, each of a form it
// names, at most one of each. A reader that knows neither refuses the file
// as no session module, whatever follows the version.
inline constexpr std::uint16_t kModuleFormatOneCode = 1;
inline constexpr std::uint16_t kModuleFormatCodeTable = 2;
// Version 1's header; version 2's fixed part, which its code table follows.
inline constexpr std::size_t kModuleHeaderSize = 80;
inline constexpr std::size_t kMaxCodeSections = 2;
inline constexpr std::size_t kCodeEntrySize = 16;
inline constexpr std::size_t kModuleHeaderSizeWithTable = kModuleHeaderSize + kMaxCodeSections * kCodeEntrySize;
// The most a reader needs to read before it knows the whole header.
inline constexpr std::size_t kModuleHeaderMaxSize = kModuleHeaderSizeWithTable;
inline constexpr std::size_t kFeatureFieldSize = 16;  // NUL-padded, so names of 1-15 characters
inline constexpr std::size_t kFeatureNameMax = kFeatureFieldSize - 1;
inline constexpr std::uint16_t kFlagNeedsProcessorFeature = 0x0001;
// A code section is at least an ELF header.
inline constexpr std::size_t kMinCodeSize = 64;

// The forms of code a module can carry, by the numbers a version-2 code
// table names them with. A build loads one form: native builds a shared
// object for this machine, the browser build a WebAssembly side module; a
// file that carries only the other form is not a session module to it.
enum class CodeForm : std::uint8_t {
  ElfSharedObject = 1,  // ELF, 64-bit, little-endian, x86-64, ET_DYN
  WasmSideModule = 2,   // WebAssembly, version 1, opening with its dylink.0 section
};
#if defined(__EMSCRIPTEN__)
inline constexpr CodeForm kHostCodeForm = CodeForm::WasmSideModule;
#else
inline constexpr CodeForm kHostCodeForm = CodeForm::ElfSharedObject;
#endif
// Whether `code` is loadable code of that form (its opening bytes only).
bool CodeIsOfForm(std::span<const std::uint8_t> code, CodeForm form);
// The form `code` is of, by its opening bytes; none: neither.
std::optional<CodeForm> FormOfCode(std::span<const std::uint8_t> code);
// "x86-64 shared object", "WebAssembly side module".
std::string_view CodeFormName(CodeForm form);
inline constexpr std::size_t kModuleTextMax = 255;

// One code section: where it lies in the file and the memory its code and
// data take once loaded.
struct CodeSection {
  std::optional<CodeForm> form;  // as a version-2 table names it; version 1 names none
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t image_size = 0;
};

struct ModuleHeader {
  std::uint16_t format_version = 0;
  std::uint16_t header_size = 0;
  std::uint16_t console_version = 0;
  std::uint16_t flags = 0;
  std::array<char, kFeatureFieldSize> feature{};
  std::uint64_t mark = 0;
  std::uint32_t file_size = 0;
  std::array<CodeSection, kMaxCodeSections> code_sections{};
  std::uint32_t code_count = 0;
  std::uint32_t texts_offset = 0;
  std::uint32_t texts_size = 0;
  std::uint32_t texts_count = 0;
  std::uint32_t checksum = 0;

  bool NeedsProcessorFeature() const { return (flags & kFlagNeedsProcessorFeature) != 0; }
  // The feature's name; empty when none is needed.
  std::string_view Feature() const;
  std::span<const CodeSection> CodeSections() const { return {code_sections.data(), code_count}; }
  // The section a build of `form` loads: in a version-2 file the one of that
  // form (none: the file carries only others), in a version-1 file its one
  // section, whose bytes must then be of that form.
  const CodeSection* CodeFor(CodeForm form) const;
};

// Answers whether this machine's processor has a named feature ("x87",
// "avx2", "x86-64-v3", ...). Unknown names are not supported.
class ProcessorProbe {
 public:
  virtual ~ProcessorProbe() = default;
  virtual bool Supports(std::string_view feature) const = 0;
};

struct ModuleExpectations {
  std::uint16_t console_version = 0;
  std::uint64_t mark = 0;
  const ProcessorProbe* processor = nullptr;  // none: a module that needs a feature fails with 204
  CodeForm code_form = kHostCodeForm;
};

// The texts section: texts_count texts, each one length byte and that many
// bytes. Only a checked layout hands one out.
class ModuleTexts {
 public:
  ModuleTexts() = default;
  ModuleTexts(std::span<const std::uint8_t> section, std::uint32_t count) : section_(section), count_(count) {}
  std::uint32_t Count() const { return count_; }
  std::span<const std::uint8_t> Bytes() const { return section_; }
  // Calls visit(std::string_view) for every text in order.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count_; ++i) {
      const std::size_t length = section_[at];
      visit(std::string_view(reinterpret_cast<const char*>(section_.data() + at + 1), length));
      at += 1 + length;
    }
  }

 private:
  std::span<const std::uint8_t> section_;
  std::uint32_t count_ = 0;
};

// A checked module: views into the bytes it was checked from.
struct ModuleLayout {
  ModuleHeader header;
  CodeSection code_section;  // the section of the expected form
  std::span<const std::uint8_t> code;
  ModuleTexts texts;
};

struct HeaderCheck {
  int code = 0;  // 0 or 206
  ModuleHeader header;
};
// Reads and checks the header from the first bytes of a file (more may
// follow; kModuleHeaderMaxSize bytes, or the whole file when it is shorter,
// are always enough): version 1's 80 bytes, version 2's with its code table.
// Checks only what the header alone can tell: that it is one, and that its
// sizes and offsets agree.
HeaderCheck ReadModuleHeader(std::span<const std::uint8_t> bytes);

struct ModuleCheck {
  int code = 0;  // 0, 206, 205, 204 or 203
  ModuleLayout layout;
};
// The checks after "is it a session module", which the header alone
// answers: 0, 205, 204 or 203.
int CheckExpectations(const ModuleHeader& header, const ModuleExpectations& expect);

// Checks a whole file in the hand-off's order.
ModuleCheck CheckModule(std::span<const std::uint8_t> file, const ModuleExpectations& expect);

// The room for a module's texts and tables: the texts section plus an index
// entry of kTextIndexEntryBytes per text must fit in 64 KiB, the string space
// of the machines these sessions were written for.
inline constexpr std::size_t kTextRoomBytes = std::size_t{64} * 1024;
inline constexpr std::size_t kTextIndexEntryBytes = 4;
// What `count` texts of `bytes` bytes in all take of that room: the section
// (a length byte and the bytes of each) and the index.
std::uint64_t TextRoomTaken(std::uint64_t bytes, std::uint64_t count);
// 0, or 7 when the header's texts and their index cannot find room. The
// hand-off asks it after the checks above, once the program's variables are
// released; the packer refuses what it refuses, and its --show reports it.
int CheckTextRoom(const ModuleHeader& header);

// CRC-32 (the IEEE polynomial, reflected, as zlib's crc32) of the whole file
// with the header's checksum field counted as zeros. `file` must hold at
// least the header.
std::uint32_t ModuleChecksum(std::span<const std::uint8_t> file);
std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// One form of a module's code, as it is written into the file.
struct ModuleCode {
  CodeForm form = kHostCodeForm;
  std::uint32_t image_size = 0;  // memory the loaded code and data take
  std::span<const std::uint8_t> bytes;
};
// What a module file is made from (the packer, tests).
struct ModuleContents {
  std::uint16_t console_version = 0;
  std::string feature;  // empty: needs none
  std::uint64_t mark = 0;
  std::vector<ModuleCode> code;  // one, or one of each form
  std::vector<std::string> texts;
  // 0: version 1 for one form of code (which every reader since the first
  // reads), version 2 for two; or the version asked for.
  std::uint16_t format_version = 0;
};
// The file's bytes, checksum included. Throws std::invalid_argument when the
// contents cannot be written as a module (a text over 255 bytes, a feature
// name that is not 1-15 of [a-z0-9._-], sizes beyond 32 bits, code shorter
// than an ELF header, no code, two codes of one form or two in version 1).
std::vector<std::uint8_t> EncodeModule(const ModuleContents& contents);

// What a whole file was made from, such that EncodeModule(contents) gives
// it again: its header fields, every code section with its form (a
// version-1 section's as its bytes tell it) and its texts. Throws
// std::invalid_argument for a file whose header, size or sections
// CheckModule would refuse.
ModuleContents ContentsOf(std::span<const std::uint8_t> file);

// Whether `name` can stand in the feature field.
bool IsWellFormedFeatureName(std::string_view name);

// Byte offsets of the header fields, for readers, writers and tests.
namespace module_field {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kFormatVersion = 8;
inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kConsoleVersion = 12;
inline constexpr std::size_t kFlags = 14;
inline constexpr std::size_t kFeature = 16;
inline constexpr std::size_t kMark = 32;
inline constexpr std::size_t kFileSize = 40;
// Version 1: the one code section.
inline constexpr std::size_t kCodeOffset = 44;
inline constexpr std::size_t kCodeSize = 48;
inline constexpr std::size_t kImageSize = 52;
// Version 2, in their place: how many entries of the code table are used,
// then 8 bytes of zero.
inline constexpr std::size_t kCodeCount = 44;
inline constexpr std::size_t kCodeCountReserved = 48;
inline constexpr std::size_t kTextsOffset = 56;
inline constexpr std::size_t kTextsSize = 60;
inline constexpr std::size_t kTextsCount = 64;
inline constexpr std::size_t kReserved = 68;  // 8 bytes, zero
inline constexpr std::size_t kChecksum = 76;
// Version 2's code table, at the end of the fixed part: kMaxCodeSections
// entries of kCodeEntrySize bytes, the used ones first, the rest all zero.
inline constexpr std::size_t kCodeTable = 80;
// An entry's fields, from its start.
inline constexpr std::size_t kEntryForm = 0;
inline constexpr std::size_t kEntryOffset = 4;
inline constexpr std::size_t kEntrySize = 8;
inline constexpr std::size_t kEntryImageSize = 12;
}  // namespace module_field

}  // namespace mkd
