#include "core/module_format.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace mkd {
namespace {

// All fields are little-endian and read byte by byte, so neither the host's
// byte order nor the alignment of the input matters.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(Get32(b, at)) | (static_cast<std::uint64_t>(Get32(b, at + 4)) << 32);
}
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

bool FeatureCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The feature field: with the flag, a well-formed name and NULs after it;
// without, sixteen NULs. Anything else would be read differently by a
// reader that stopped at the first NUL and one that did not.
bool FeatureFieldValid(const ModuleHeader& h) {
  const std::string_view field(h.feature.data(), h.feature.size());
  const std::size_t end = field.find('\0');
  if (end == std::string_view::npos) return false;
  if (field.find_first_not_of('\0', end) != std::string_view::npos) return false;
  if (!h.NeedsProcessorFeature()) return end == 0;
  return IsWellFormedFeatureName(field.substr(0, end));
}

// The code section must be a shared object for this machine: ELF, 64-bit,
// little-endian, current version, ET_DYN, EM_X86_64.
bool CodeIsSharedObjectForThisMachine(std::span<const std::uint8_t> code) {
  constexpr std::uint8_t kElfClass64 = 2, kElfDataLittle = 1, kElfVersionCurrent = 1;
  constexpr std::uint16_t kTypeSharedObject = 3, kMachineAmd64 = 62;
  if (code.size() < kMinCodeSize) return false;
  return code[0] == 0x7F && code[1] == 'E' && code[2] == 'L' && code[3] == 'F' && code[4] == kElfClass64 &&
         code[5] == kElfDataLittle && code[6] == kElfVersionCurrent && Get16(code, 16) == kTypeSharedObject &&
         Get16(code, 18) == kMachineAmd64;
}

struct ProgramHeader {
  std::uint32_t type;
  std::uint64_t offset, vaddr, filesz, memsz, align;
};
constexpr std::uint32_t kSegmentLoad = 1, kSegmentDynamic = 2;
constexpr std::size_t kElfHeaderSize = 64, kProgramHeaderSize = 56, kDynamicEntrySize = 16;

// [offset, offset + size) lies inside `total` bytes, without wrapping.
bool InsideBytes(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

// The dynamic loader maps the segments straight from the memory file and
// then reads what the program headers point to, trusting every number: a
// segment whose bytes lie past the end of the code faults (SIGBUS) at its
// first touch, a dynamic section outside what is mapped faults while the
// object is being linked, and neither can be caught. So every file part a
// program header names must lie inside the code section, and every part
// other than a loadable segment (the dynamic section, notes, TLS image, ...)
// inside the file bytes of one loadable segment, at the address that
// segment gives it. The loadable segments come in address order and do not
// overlap, as the loader assumes when it reserves their span.
bool ProgramHeadersFitTheCode(std::span<const std::uint8_t> code) {
  const std::uint64_t size = code.size();
  if (Get32(code, 20) != 1) return false;                   // e_version
  if (Get16(code, 52) != kElfHeaderSize) return false;      // e_ehsize
  if (Get16(code, 54) != kProgramHeaderSize) return false;  // e_phentsize
  const std::uint64_t phoff = Get64(code, 32);
  const std::uint16_t phnum = Get16(code, 56);
  if (phnum == 0 || !InsideBytes(phoff, std::uint64_t{phnum} * kProgramHeaderSize, size)) return false;

  std::vector<ProgramHeader> loads;
  std::vector<ProgramHeader> others;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t at = static_cast<std::size_t>(phoff) + std::size_t{i} * kProgramHeaderSize;
    const ProgramHeader ph{Get32(code, at),      Get64(code, at + 8),  Get64(code, at + 16),
                           Get64(code, at + 32), Get64(code, at + 40), Get64(code, at + 48)};
    if (!InsideBytes(ph.offset, ph.filesz, size)) return false;
    if (ph.type != kSegmentLoad) {
      if (ph.filesz != 0 || ph.type == kSegmentDynamic) others.push_back(ph);
      continue;
    }
    if (ph.filesz > ph.memsz || ph.vaddr > UINT64_MAX - ph.memsz) return false;
    if ((ph.align & (ph.align - 1)) != 0) return false;  // 0, 1 or a power of two
    if (ph.align > 1 && ph.vaddr % ph.align != ph.offset % ph.align) return false;
    if (!loads.empty() && ph.vaddr < loads.back().vaddr + loads.back().memsz) return false;
    loads.push_back(ph);
  }
  if (loads.empty()) return false;

  int dynamic_sections = 0;
  for (const ProgramHeader& ph : others) {
    const bool mapped = std::any_of(loads.begin(), loads.end(), [&](const ProgramHeader& load) {
      return ph.offset >= load.offset && ph.offset - load.offset <= load.filesz &&
             ph.filesz <= load.filesz - (ph.offset - load.offset) && ph.vaddr - load.vaddr == ph.offset - load.offset;
    });
    if (!mapped) return false;
    if (ph.type != kSegmentDynamic) continue;
    ++dynamic_sections;
    // The loader reads entries until DT_NULL: one must end the section.
    bool terminated = false;
    for (std::uint64_t at = 0; at + kDynamicEntrySize <= ph.filesz && !terminated; at += kDynamicEntrySize) {
      terminated = Get64(code, static_cast<std::size_t>(ph.offset + at)) == 0;
    }
    if (!terminated) return false;
  }
  // The entry point and the mark are found through the dynamic section.
  return dynamic_sections == 1;
}

// An unsigned LEB128 of at most 32 bits at `at`, which moves past it.
bool ReadLeb32(std::span<const std::uint8_t> bytes, std::size_t& at, std::uint32_t& value) {
  value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (at >= bytes.size()) return false;
    const std::uint8_t b = bytes[at++];
    if (shift == 28 && (b & 0x70) != 0) return false;  // more than 32 bits
    value |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// A side module opens with the magic, version 1, and the custom section
// "dylink.0" that tells the loader its memory and table needs; a wasm
// program without it cannot be loaded beside another one.
bool CodeIsWasmSideModule(std::span<const std::uint8_t> code) {
  constexpr std::uint8_t kOpening[] = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
  constexpr std::string_view kDylinkName = "dylink.0";
  if (code.size() < kMinCodeSize || !std::equal(std::begin(kOpening), std::end(kOpening), code.begin())) return false;
  std::size_t at = sizeof kOpening;
  if (code[at++] != 0) return false;  // a custom section
  std::uint32_t section_size = 0, name_size = 0;
  if (!ReadLeb32(code, at, section_size) || section_size > code.size() - at) return false;
  const std::size_t section_end = at + section_size;
  if (!ReadLeb32(code, at, name_size) || name_size > section_end - at) return false;
  return std::string_view(reinterpret_cast<const char*>(code.data() + at), name_size) == kDylinkName;
}

// Exactly `count` length-prefixed texts fill the section.
bool TextsSectionValid(std::span<const std::uint8_t> texts, std::uint32_t count) {
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at >= texts.size()) return false;
    at += 1 + static_cast<std::size_t>(texts[at]);
    if (at > texts.size()) return false;
  }
  return at == texts.size();
}

}  // namespace

bool CodeIsOfForm(std::span<const std::uint8_t> code, CodeForm form) {
  switch (form) {
    case CodeForm::ElfSharedObject: return CodeIsSharedObjectForThisMachine(code) && ProgramHeadersFitTheCode(code);
    case CodeForm::WasmSideModule: return CodeIsWasmSideModule(code);
  }
  return false;
}

std::optional<CodeForm> FormOfCode(std::span<const std::uint8_t> code) {
  for (const CodeForm form : {CodeForm::ElfSharedObject, CodeForm::WasmSideModule}) {
    if (CodeIsOfForm(code, form)) return form;
  }
  return std::nullopt;
}

std::string_view CodeFormName(CodeForm form) {
  return form == CodeForm::WasmSideModule ? "WebAssembly side module" : "x86-64 shared object";
}

const CodeSection* ModuleHeader::CodeFor(CodeForm form) const {
  for (const CodeSection& section : CodeSections()) {
    if (!section.form || *section.form == form) return &section;
  }
  return nullptr;
}

std::string_view ModuleHeader::Feature() const {
  if (!NeedsProcessorFeature()) return {};
  const std::string_view field(feature.data(), feature.size());
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

bool IsWellFormedFeatureName(std::string_view name) {
  return !name.empty() && name.size() <= kFeatureNameMax && std::all_of(name.begin(), name.end(), FeatureCharacter);
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t ModuleChecksum(std::span<const std::uint8_t> file) {
  constexpr std::array<std::uint8_t, 4> kZeros{};
  std::uint32_t crc = Crc32(file.first(module_field::kChecksum));
  crc = Crc32(kZeros, crc);
  return Crc32(file.subspan(module_field::kChecksum + 4), crc);
}

HeaderCheck ReadModuleHeader(std::span<const std::uint8_t> bytes) {
  HeaderCheck result;
  result.code = kErrorNotASessionModule;
  if (bytes.size() < kModuleHeaderSize) return result;
  if (!std::equal(kModuleMagic.begin(), kModuleMagic.end(), bytes.begin())) return result;

  namespace f = module_field;
  ModuleHeader& h = result.header;
  h.format_version = Get16(bytes, f::kFormatVersion);
  h.header_size = Get16(bytes, f::kHeaderSize);
  h.console_version = Get16(bytes, f::kConsoleVersion);
  h.flags = Get16(bytes, f::kFlags);
  std::copy_n(bytes.begin() + f::kFeature, kFeatureFieldSize, reinterpret_cast<std::uint8_t*>(h.feature.data()));
  h.mark = Get64(bytes, f::kMark);
  h.file_size = Get32(bytes, f::kFileSize);
  h.texts_offset = Get32(bytes, f::kTextsOffset);
  h.texts_size = Get32(bytes, f::kTextsSize);
  h.texts_count = Get32(bytes, f::kTextsCount);
  h.checksum = Get32(bytes, f::kChecksum);

  // A layout this reader cannot interpret is not a session module to it,
  // whatever console it was made for.
  if (h.format_version == kModuleFormatOneCode) {
    if (h.header_size != kModuleHeaderSize) return result;
    h.code_count = 1;
    h.code_sections[0] = CodeSection{std::nullopt, Get32(bytes, f::kCodeOffset), Get32(bytes, f::kCodeSize),
                                     Get32(bytes, f::kImageSize)};
  } else if (h.format_version == kModuleFormatCodeTable) {
    if (h.header_size != kModuleHeaderSizeWithTable || bytes.size() < kModuleHeaderSizeWithTable) return result;
    h.code_count = Get32(bytes, f::kCodeCount);
    if (h.code_count == 0 || h.code_count > kMaxCodeSections || Get64(bytes, f::kCodeCountReserved) != 0) {
      return result;
    }
    for (std::size_t i = 0; i < kMaxCodeSections; ++i) {
      const std::size_t at = f::kCodeTable + i * kCodeEntrySize;
      if (i >= h.code_count) {
        // An unused entry is all zero, so no reader finds a section there.
        if (Get64(bytes, at) != 0 || Get64(bytes, at + 8) != 0) return result;
        continue;
      }
      const std::uint32_t form = Get32(bytes, at + f::kEntryForm);
      if (form != static_cast<std::uint32_t>(CodeForm::ElfSharedObject) &&
          form != static_cast<std::uint32_t>(CodeForm::WasmSideModule)) {
        return result;
      }
      h.code_sections[i] = CodeSection{static_cast<CodeForm>(form), Get32(bytes, at + f::kEntryOffset),
                                       Get32(bytes, at + f::kEntrySize), Get32(bytes, at + f::kEntryImageSize)};
      // One section of each form at most: two would leave it open which runs.
      for (std::size_t j = 0; j < i; ++j) {
        if (h.code_sections[j].form == h.code_sections[i].form) return result;
      }
    }
  } else {
    return result;
  }
  if ((h.flags & ~kFlagNeedsProcessorFeature) != 0) return result;
  if (!FeatureFieldValid(h)) return result;
  if (Get64(bytes, f::kReserved) != 0) return result;

  // The sections follow the header without gaps, the code sections in the
  // header's order, then the texts, which end the file; so no two overlap.
  // Sums in 64 bits: no field can wrap another into range.
  std::uint64_t end = h.header_size;
  for (const CodeSection& section : h.CodeSections()) {
    if (section.offset != end || section.size < kMinCodeSize || section.image_size == 0) return result;
    end += section.size;
  }
  const std::uint64_t texts_end = std::uint64_t{h.texts_offset} + h.texts_size;
  if (h.texts_offset != end || texts_end != h.file_size) return result;
  // Each text takes at least its length byte.
  if (h.texts_count > h.texts_size) return result;

  result.code = 0;
  return result;
}

int CheckExpectations(const ModuleHeader& h, const ModuleExpectations& expect) {
  if (h.console_version != expect.console_version) return kErrorOtherConsoleVersion;
  if (h.NeedsProcessorFeature() && (expect.processor == nullptr || !expect.processor->Supports(h.Feature()))) {
    return kErrorNoCoprocessor;
  }
  if (h.mark != expect.mark) return kErrorMarkDiffers;
  return 0;
}

ModuleCheck CheckModule(std::span<const std::uint8_t> file, const ModuleExpectations& expect) {
  ModuleCheck result;
  const HeaderCheck header = ReadModuleHeader(file);
  result.code = header.code;
  if (header.code != 0) return result;
  const ModuleHeader& h = header.header;

  result.code = kErrorNotASessionModule;
  // Shorter than it declares, or with bytes it does not account for.
  if (file.size() != h.file_size) return result;
  if (ModuleChecksum(file) != h.checksum) return result;
  // Every section holds the form it is named for (a version-1 section: the
  // form expected), and one holds the form this build runs.
  for (const CodeSection& section : h.CodeSections()) {
    if (!CodeIsOfForm(file.subspan(section.offset, section.size), section.form.value_or(expect.code_form))) {
      return result;
    }
  }
  const CodeSection* section = h.CodeFor(expect.code_form);
  if (section == nullptr) return result;
  const auto texts = file.subspan(h.texts_offset, h.texts_size);
  if (!TextsSectionValid(texts, h.texts_count)) return result;

  result.code = CheckExpectations(h, expect);
  if (result.code != 0) return result;
  result.layout =
      ModuleLayout{h, *section, file.subspan(section->offset, section->size), ModuleTexts(texts, h.texts_count)};
  return result;
}

std::uint64_t TextRoomTaken(std::uint64_t bytes, std::uint64_t count) { return bytes + count * kTextIndexEntryBytes; }

int CheckTextRoom(const ModuleHeader& header) {
  return TextRoomTaken(header.texts_size, header.texts_count) > kTextRoomBytes ? kErrorOutOfMemory : 0;
}

ModuleContents ContentsOf(std::span<const std::uint8_t> file) {
  const HeaderCheck header = ReadModuleHeader(file);
  const ModuleHeader& h = header.header;
  if (header.code != 0 || file.size() != h.file_size) throw std::invalid_argument("not a module file");
  ModuleContents contents;
  contents.console_version = h.console_version;
  contents.feature = std::string(h.Feature());
  contents.mark = h.mark;
  contents.format_version = h.format_version;
  for (const CodeSection& section : h.CodeSections()) {
    const auto bytes = file.subspan(section.offset, section.size);
    const std::optional<CodeForm> form = section.form ? section.form : FormOfCode(bytes);
    if (!form || !CodeIsOfForm(bytes, *form)) throw std::invalid_argument("a code section of no known form");
    contents.code.push_back(ModuleCode{*form, section.image_size, bytes});
  }
  const auto texts = file.subspan(h.texts_offset, h.texts_size);
  if (!TextsSectionValid(texts, h.texts_count)) throw std::invalid_argument("texts that do not fill their section");
  ModuleTexts(texts, h.texts_count).ForEach([&](std::string_view text) { contents.texts.emplace_back(text); });
  return contents;
}

std::vector<std::uint8_t> EncodeModule(const ModuleContents& contents) {
  if (!contents.feature.empty() && !IsWellFormedFeatureName(contents.feature)) {
    throw std::invalid_argument("feature name must be 1-15 characters of a-z 0-9 . - _");
  }
  if (contents.code.empty()) throw std::invalid_argument("no code");
  if (contents.code.size() > kMaxCodeSections) throw std::invalid_argument("more forms of code than a module holds");
  if (contents.code.size() == 2 && contents.code[0].form == contents.code[1].form) {
    throw std::invalid_argument("two codes of one form");
  }
  const std::uint16_t version = contents.format_version != 0 ? contents.format_version
                                : contents.code.size() == 1  ? kModuleFormatOneCode
                                                             : kModuleFormatCodeTable;
  if (version != kModuleFormatOneCode && version != kModuleFormatCodeTable) {
    throw std::invalid_argument("unknown format version");
  }
  if (version == kModuleFormatOneCode && contents.code.size() != 1) {
    throw std::invalid_argument("format version 1 holds one code");
  }
  const std::size_t header_size = version == kModuleFormatOneCode ? kModuleHeaderSize : kModuleHeaderSizeWithTable;
  std::uint64_t code_size = 0;
  for (const ModuleCode& code : contents.code) {
    if (code.bytes.size() < kMinCodeSize) throw std::invalid_argument("code section shorter than an ELF header");
    if (code.image_size == 0) throw std::invalid_argument("image size must not be zero");
    code_size += code.bytes.size();
  }

  std::uint64_t texts_size = 0;
  for (const std::string& text : contents.texts) {
    if (text.size() > kModuleTextMax) throw std::invalid_argument("text longer than 255 bytes");
    texts_size += 1 + text.size();
  }
  const std::uint64_t file_size = header_size + code_size + texts_size;
  if (file_size > std::numeric_limits<std::uint32_t>::max() ||
      contents.texts.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("module larger than 4 GiB");
  }

  std::vector<std::uint8_t> out(header_size);
  namespace f = module_field;
  std::copy(kModuleMagic.begin(), kModuleMagic.end(), out.begin());
  Put16(out, f::kFormatVersion, version);
  Put16(out, f::kHeaderSize, static_cast<std::uint16_t>(header_size));
  Put16(out, f::kConsoleVersion, contents.console_version);
  Put16(out, f::kFlags, contents.feature.empty() ? 0 : kFlagNeedsProcessorFeature);
  std::copy(contents.feature.begin(), contents.feature.end(), out.begin() + f::kFeature);
  Put64(out, f::kMark, contents.mark);
  Put32(out, f::kFileSize, static_cast<std::uint32_t>(file_size));
  auto at = static_cast<std::uint32_t>(header_size);
  if (version == kModuleFormatOneCode) {
    Put32(out, f::kCodeOffset, at);
    Put32(out, f::kCodeSize, static_cast<std::uint32_t>(contents.code[0].bytes.size()));
    Put32(out, f::kImageSize, contents.code[0].image_size);
  } else {
    Put32(out, f::kCodeCount, static_cast<std::uint32_t>(contents.code.size()));
  }
  for (std::size_t i = 0; i < contents.code.size(); ++i) {
    const ModuleCode& code = contents.code[i];
    const auto size = static_cast<std::uint32_t>(code.bytes.size());
    if (version == kModuleFormatCodeTable) {
      const std::size_t entry = f::kCodeTable + i * kCodeEntrySize;
      Put32(out, entry + f::kEntryForm, static_cast<std::uint32_t>(code.form));
      Put32(out, entry + f::kEntryOffset, at);
      Put32(out, entry + f::kEntrySize, size);
      Put32(out, entry + f::kEntryImageSize, code.image_size);
    }
    at += size;
  }
  Put32(out, f::kTextsOffset, at);
  Put32(out, f::kTextsSize, static_cast<std::uint32_t>(texts_size));
  Put32(out, f::kTextsCount, static_cast<std::uint32_t>(contents.texts.size()));

  out.reserve(static_cast<std::size_t>(file_size));
  for (const ModuleCode& code : contents.code) out.insert(out.end(), code.bytes.begin(), code.bytes.end());
  for (const std::string& text : contents.texts) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  Put32(out, f::kChecksum, ModuleChecksum(out));
  return out;
}

}  // namespace mkd
