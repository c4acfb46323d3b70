// smd-pack: makes a session module file from a built shared object and a
// texts file, and shows the header of one.
//
//   smd-pack [--code MODULE.so] [--code MODULE.wasm] --texts TEXTS.txt
//            --output NAME.SMD [--needs FEATURE] [--console-version N] [--quiet]
//   smd-pack --show NAME.SMD
//   smd-pack --version
//
// The shared object must export the entry point and the compatibility mark
// that MKD_SESSION_MODULE defines; the mark and the console version are read
// from its dynamic symbol table, so nothing of the module runs here. Without
// --code the module is the pager (docs/authoring.md), which this program
// carries, in each form it was built with. The texts file holds one text per
// line (see docs/module-format.md).
//
// A code may also be a WebAssembly side module, for the browser build; each
// --code's form is told by its opening bytes, and a module carries one code
// of each form at most. A side module's exports are checked by name; with no
// shared object beside it, its mark and console version are taken as this
// packer's own (a side module's data is only laid out when it is loaded),
// and the loader compares the mark the code exports with the header's
// before it starts it.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/escaped_text.h"
#include "core/module_format.h"
#include "modules/module_api.h"
#include "modules/processor_features.h"
#include "pager_code.h"

namespace mkd {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct PackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a regular file, at most `limit` bytes and one more, so that the
// caller can tell a file over its limit. A device, FIFO or directory is
// refused: /dev/zero would never end, and a FIFO's writer decides when a
// pack finishes.
Bytes ReadRegularFile(const std::string& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw PackError(path + ": " + std::strerror(errno));
  Bytes bytes;
  const auto fail = [&](const std::string& why) {
    ::close(fd);
    throw PackError(path + ": " + why);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
  const std::uint64_t wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit) + 1;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, std::uint64_t{1} << 20)));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{got} * 2, limit + 1)));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// A module's code or a whole module: no section of one may pass 32 bits.
Bytes ReadFile(const std::string& path) {
  Bytes bytes = ReadRegularFile(path, UINT32_MAX);
  if (bytes.size() > UINT32_MAX) throw PackError(path + ": larger than a module file can be (4 GiB)");
  return bytes;
}

// Removes the temporary file of a write that did not finish.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string name) : name_(std::move(name)) {}
  ~TemporaryFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void Keep() { name_.clear(); }

 private:
  std::string name_;
};

void WriteFileReplacing(const std::string& path, const Bytes& bytes) {
  // Only a file is replaced: --output /dev/full would otherwise put a file
  // where the device was.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw PackError(path + ": exists and is not a regular file; not replaced");
  }
  // Written beside the target and renamed over it, so that a failed pack
  // never leaves half a module where the menu would find it. The temporary
  // gets a name of its own and is created new, never opened through a link
  // someone planted in a shared directory, and goes on every failure.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = directory + (slash == std::string::npos ? "/" : "") + ".smd-pack-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw PackError(name + ": " + std::strerror(errno));
  TemporaryFile temporary(name);
  const auto fail = [&](const std::string& where) {
    const int error = errno;
    ::close(fd);
    throw PackError(where + ": " + std::strerror(error));
  };
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(name);
    at += static_cast<std::size_t>(n);
  }
  // The mode a new file gets (the temporary was made private to write it).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) fail(name);
  if (::close(fd) != 0) {
    throw PackError(name + ": " + std::strerror(errno));
  }
  if (std::rename(name.c_str(), path.c_str()) != 0) throw PackError(path + ": " + std::strerror(errno));
  temporary.Keep();
}

// Copies a T out of the file at `offset`, checking that it lies inside.
template <class T>
T At(const Bytes& file, std::uint64_t offset) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) throw PackError("shared object is truncated");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

struct SharedObjectFacts {
  std::uint64_t mark = 0;
  std::optional<std::uint32_t> console_version;
  std::uint32_t image_size = 0;
};

// What the header needs from the shared object: the span of its loadable
// segments (the memory its code and data take when loaded) and the values
// of the exported mark and version.
SharedObjectFacts ReadSharedObject(const Bytes& so) {
  const auto eh = At<Elf64_Ehdr>(so, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN || eh.e_machine != EM_X86_64) {
    throw PackError("not a 64-bit x86-64 shared object");
  }

  SharedObjectFacts facts;
  std::uint64_t low = UINT64_MAX, high = 0, page = 4096;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const auto ph = At<Elf64_Phdr>(so, eh.e_phoff + std::uint64_t{i} * sizeof(Elf64_Phdr));
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_align > page) page = ph.p_align;
    low = std::min(low, ph.p_vaddr);
    high = std::max(high, ph.p_vaddr + ph.p_memsz);
  }
  if (high <= low) throw PackError("shared object has no loadable segment");
  const std::uint64_t span = ((high + page - 1) / page) * page - (low / page) * page;
  if (span > UINT32_MAX) throw PackError("shared object too large");
  facts.image_size = static_cast<std::uint32_t>(span);

  std::vector<Elf64_Shdr> sections;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    sections.push_back(At<Elf64_Shdr>(so, eh.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr)));
  }
  const Elf64_Shdr* dynsym = nullptr;
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type == SHT_DYNSYM) dynsym = &s;
  }
  if (dynsym == nullptr || dynsym->sh_link >= sections.size()) throw PackError("shared object exports nothing");
  const Elf64_Shdr& strings = sections[dynsym->sh_link];

  const auto name_of = [&](const Elf64_Sym& sym) {
    std::string name;
    for (std::uint64_t at = strings.sh_offset + sym.st_name;; ++at) {
      const char c = At<char>(so, at);
      if (c == '\0') return name;
      name.push_back(c);
    }
  };
  // The bytes of a defined data symbol, from the section that holds it. The
  // symbol may be larger than its value: address sanitizer counts the red
  // zone after a global into its size.
  const auto value_of = [&](const Elf64_Sym& sym, std::size_t size) {
    if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= sections.size() || sym.st_size < size) {
      throw PackError("exported value has an unexpected form");
    }
    const Elf64_Shdr& home = sections[sym.st_shndx];
    if (home.sh_type == SHT_NOBITS || sym.st_value < home.sh_addr) throw PackError("exported value has no bytes");
    return home.sh_offset + (sym.st_value - home.sh_addr);
  };

  bool entry = false, mark = false;
  const std::uint64_t count = dynsym->sh_entsize == 0 ? 0 : dynsym->sh_size / dynsym->sh_entsize;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto sym = At<Elf64_Sym>(so, dynsym->sh_offset + i * dynsym->sh_entsize);
    if (sym.st_shndx == SHN_UNDEF) continue;
    const std::string name = name_of(sym);
    if (name == MKD_SESSION_ENTRY_SYMBOL) {
      entry = ELF64_ST_TYPE(sym.st_info) == STT_FUNC;
    } else if (name == MKD_SESSION_MARK_SYMBOL) {
      facts.mark = At<std::uint64_t>(so, value_of(sym, sizeof(std::uint64_t)));
      mark = true;
    } else if (name == MKD_SESSION_VERSION_SYMBOL) {
      facts.console_version = At<std::uint32_t>(so, value_of(sym, sizeof(std::uint32_t)));
    }
  }
  if (!entry) throw PackError("shared object does not export the function " MKD_SESSION_ENTRY_SYMBOL);
  if (!mark) throw PackError("shared object does not export " MKD_SESSION_MARK_SYMBOL " (use MKD_SESSION_MODULE)");
  return facts;
}

// The refusal of texts the console would refuse with 7 at the hand-off.
PackError TextsTooLarge(const std::string& path, const std::string& need) {
  return PackError(path + ": the texts and their index need " + need + " bytes; a module has room for " +
                   std::to_string(kTextRoomBytes) + " (the menu would refuse it with error 7)");
}

// One text per line, as bytes; LF ends a line and a CR before it is dropped,
// so a file saved with CR LF line ends gives the same texts. A last line
// without LF counts; a file ending in LF has no empty text after it. Every
// line takes at least its bytes of the texts' room, so a file larger than
// that room is refused unread.
std::vector<std::string> ReadTexts(const std::string& path) {
  const Bytes raw = ReadRegularFile(path, kTextRoomBytes);
  if (raw.size() > kTextRoomBytes) throw TextsTooLarge(path, "more than " + std::to_string(kTextRoomBytes));
  std::vector<std::string> texts;
  std::string line;
  std::size_t number = 0;
  const auto finish = [&] {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kModuleTextMax) {
      throw PackError(path + ":" + std::to_string(number) + ": text longer than 255 bytes");
    }
    texts.push_back(line);
    line.clear();
  };
  for (const std::uint8_t b : raw) {
    if (b == '\n') {
      finish();
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  if (!line.empty()) finish();
  ModuleHeader room;
  std::uint64_t section = 0;
  for (const std::string& text : texts) section += 1 + text.size();
  room.texts_size = static_cast<std::uint32_t>(section);
  room.texts_count = static_cast<std::uint32_t>(texts.size());
  if (CheckTextRoom(room) != 0) throw TextsTooLarge(path, std::to_string(TextRoomTaken(section, texts.size())));
  return texts;
}

std::uint16_t ParseVersion(const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 10);
  if (used != text.size() || value > UINT16_MAX) throw PackError("console version must be 0-65535");
  return static_cast<std::uint16_t>(value);
}

bool IsWasm(std::span<const std::uint8_t> code) {
  return code.size() >= 4 && std::memcmp(code.data(), "\0asm", 4) == 0;
}

// An unsigned LEB128 of at most 32 bits.
std::uint32_t Leb(const Bytes& code, std::size_t& at) {
  std::uint32_t value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    const auto b = At<std::uint8_t>(code, at++);
    value |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return value;
  }
  throw PackError("side module has a malformed number");
}

// What the header needs from a side module: the memory its code and data
// take (the code itself, and the data size dylink.0 declares), and that it
// exports the entry point and the mark.
SharedObjectFacts ReadSideModule(const Bytes& code) {
  if (!CodeIsOfForm(code, CodeForm::WasmSideModule)) throw PackError("not a WebAssembly side module");
  SharedObjectFacts facts;
  facts.mark = kConsoleApiMark;
  std::uint64_t data_size = 0;
  bool entry = false, mark = false;
  std::size_t at = 8;
  while (at < code.size()) {
    const auto id = At<std::uint8_t>(code, at++);
    const std::uint32_t size = Leb(code, at);
    if (size > code.size() - at) throw PackError("side module is truncated");
    const std::size_t end = at + size;
    std::size_t p = at;
    if (id == 0) {
      const std::uint32_t name_size = Leb(code, p);
      const std::string name(reinterpret_cast<const char*>(code.data() + p), std::min<std::size_t>(name_size, end - p));
      p += name_size;
      // Subsection 1 is the memory information: data size first.
      while (name == "dylink.0" && p < end) {
        const auto kind = At<std::uint8_t>(code, p++);
        const std::uint32_t length = Leb(code, p);
        std::size_t q = p;
        if (kind == 1) data_size = Leb(code, q);
        p += length;
      }
    } else if (id == 7) {  // exports
      const std::uint32_t count = Leb(code, p);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t name_size = Leb(code, p);
        if (name_size > end - p) throw PackError("side module is truncated");
        const std::string name(reinterpret_cast<const char*>(code.data() + p), name_size);
        p += name_size;
        const auto kind = At<std::uint8_t>(code, p++);
        Leb(code, p);
        if (name == MKD_SESSION_ENTRY_SYMBOL) entry = kind == 0;  // a function
        if (name == MKD_SESSION_MARK_SYMBOL) mark = kind == 3;    // a global: the address of the value
      }
    }
    at = end;
  }
  if (!entry) throw PackError("side module does not export the function " MKD_SESSION_ENTRY_SYMBOL);
  if (!mark) throw PackError("side module does not export " MKD_SESSION_MARK_SYMBOL " (use MKD_SESSION_MODULE)");
  const std::uint64_t image = code.size() + data_size;
  if (image > UINT32_MAX) throw PackError("side module too large");
  facts.image_size = static_cast<std::uint32_t>(image);
  return facts;
}

// The forms a module's codes are of, in their order: "x86-64 shared object
// and WebAssembly side module".
std::string FormsNamed(const std::vector<CodeForm>& forms) {
  std::string named;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (i != 0) named += i + 1 == forms.size() ? " and " : ", ";
    named += CodeFormName(forms[i]);
  }
  return named;
}

// What the hand-off's checks of the file say: those of CheckModule, then
// the room for the texts (a check of its memory step, which the header
// alone answers).
ModuleCheck ConsoleCheck(const Bytes& file, const ProcessorProbe& processor) {
  ModuleCheck check = CheckModule(file, ModuleExpectations{kConsoleServicesVersion, kConsoleApiMark, &processor});
  if (check.code == 0) check.code = CheckTextRoom(check.layout.header);
  return check;
}

// A path as this program prints it: its control bytes escaped.
std::string Shown(const std::string& path) { return EscapedForTerminal(path); }

bool InsideFile(const Bytes& file, const CodeSection& section) {
  return section.offset <= file.size() && section.size <= file.size() - section.offset;
}

int Show(const std::string& path) {
  const Bytes file = ReadFile(path);
  const HeaderCheck head = ReadModuleHeader(file);
  if (head.code != 0) {
    std::printf("%s: not a session module (206)\n", Shown(path).c_str());
    return 1;
  }
  const ModuleHeader& h = head.header;
  const HostProcessor processor;
  const ModuleCheck check = ConsoleCheck(file, processor);
  const std::string feature(h.Feature());
  std::printf("file            %s\n", Shown(path).c_str());
  std::printf("format version  %u\n", unsigned{h.format_version});
  std::printf("console version %u (this console: %u)\n", unsigned{h.console_version},
              unsigned{kConsoleServicesVersion});
  std::printf("needs feature   %s\n",
              h.NeedsProcessorFeature()
                  ? (feature + (processor.Supports(feature) ? " (this machine: yes)" : " (this machine: no)")).c_str()
                  : "none");
  std::printf("mark            %016llx (this console: %016llx)\n", static_cast<unsigned long long>(h.mark),
              static_cast<unsigned long long>(kConsoleApiMark));
  std::printf("file size       %u\n", h.file_size);
  for (const CodeSection& section : h.CodeSections()) {
    // A version-1 section names no form: its bytes tell it, when they can be read.
    std::optional<CodeForm> form = section.form;
    if (!form && InsideFile(file, section)) form = FormOfCode(std::span(file).subspan(section.offset, section.size));
    std::printf("code            %s, %u bytes at %u, %u bytes loaded%s\n",
                form ? std::string(CodeFormName(*form)).c_str() : "of no form this console knows", section.size,
                section.offset, section.image_size, form == kHostCodeForm ? " (this console's form)" : "");
  }
  std::printf("texts           %u texts, %u bytes at %u\n", h.texts_count, h.texts_size, h.texts_offset);
  std::printf("checksum        %08x\n", h.checksum);
  if (check.code == 0) {
    std::printf("check           ok: this console can start it\n");
  } else {
    std::printf("check           refused with %d\n", check.code);
  }
  return check.code == 0 ? 0 : 1;
}

// The slot the menu would start a module file as: 1 to 8 for MKD1.SMD to
// MKD8.SMD (the menu's own names, exactly), 0 for any other name.
int MenuSlot(const std::string& output) {
  const std::size_t slash = output.rfind('/');
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  if (name.size() != 8 || name.compare(0, 3, "MKD") != 0 || name.compare(4, 4, ".SMD") != 0) return 0;
  return name[3] >= '1' && name[3] <= '8' ? name[3] - '0' : 0;
}

// What was written, in one line: where, as which session, the code's forms,
// the texts, the size.
void ReportWritten(const std::string& output, bool pager, const ModuleContents& contents, std::size_t file_size) {
  const int slot = MenuSlot(output);
  const std::string as = slot != 0 ? "session " + std::to_string(slot) : std::string("no session of the menu");
  std::vector<CodeForm> forms;
  for (const ModuleCode& code : contents.code) forms.push_back(code.form);
  std::printf("smd-pack: wrote %s (%s): %s%s, %zu texts, %zu bytes\n", output.c_str(), as.c_str(),
              pager ? "the pager, " : "", FormsNamed(forms).c_str(), contents.texts.size(), file_size);
  std::fflush(stdout);  // before a warning on stderr, when both go to one file
}

// A name the menu never opens is not wrong (another module may hand off to
// it) but is most often a slip: said on stderr, the file written all the
// same.
void WarnAboutName(const std::string& output) {
  if (MenuSlot(output) != 0) return;
  std::fprintf(stderr,
               "smd-pack: warning: the menu opens only MKD1.SMD to MKD8.SMD, in upper case; it will not open %s "
               "(only a module's HandOffToModule can start it)\n",
               output.c_str());
}

// One code to pack: its bytes, its form and what the header takes from it.
struct CodeInput {
  std::string name;  // the file, or "the pager"
  Bytes bytes;
  CodeForm form = CodeForm::ElfSharedObject;
  SharedObjectFacts facts;
};

CodeInput ReadCode(std::string name, Bytes bytes) {
  CodeInput input;
  input.name = std::move(name);
  input.bytes = std::move(bytes);
  input.form = IsWasm(input.bytes) ? CodeForm::WasmSideModule : CodeForm::ElfSharedObject;
  try {
    input.facts = input.form == CodeForm::WasmSideModule ? ReadSideModule(input.bytes) : ReadSharedObject(input.bytes);
  } catch (const PackError& e) {
    throw PackError(input.name + ": " + e.what());
  }
  return input;
}

int Pack(const std::vector<std::string>& code_paths, const std::string& texts_path, const std::string& output,
         const std::optional<std::string>& needs, const std::optional<std::string>& version, bool quiet) {
  std::vector<CodeInput> codes;
  if (code_paths.empty()) {
    for (const std::span<const std::uint8_t> pager : PagerCodes()) {
      codes.push_back(ReadCode("the pager", Bytes(pager.begin(), pager.end())));
    }
  }
  for (const std::string& path : code_paths) {
    codes.push_back(ReadCode(path, ReadFile(path)));
    for (std::size_t i = 0; i + 1 < codes.size(); ++i) {
      if (codes[i].form == codes.back().form) {
        throw PackError(path + ": a second " + std::string(CodeFormName(codes.back().form)) + " (after " +
                        codes[i].name + "); a module carries one code of each form");
      }
    }
  }
  // The header's mark and console version are the shared object's, which
  // they can be read from; a side module alone has this packer's.
  const auto native =
      std::find_if(codes.begin(), codes.end(), [](const CodeInput& c) { return c.form == CodeForm::ElfSharedObject; });
  const SharedObjectFacts& facts = native != codes.end() ? native->facts : codes.front().facts;
  ModuleContents contents;
  contents.console_version = version                 ? ParseVersion(*version)
                             : facts.console_version ? static_cast<std::uint16_t>(*facts.console_version)
                                                     : kConsoleServicesVersion;
  if (needs) {
    if (!IsKnownProcessorFeature(*needs)) {
      std::string known;
      for (const std::string_view name : KnownProcessorFeatures()) {
        known += ' ';
        known += name;
      }
      throw PackError("unknown processor feature '" + *needs + "'; known:" + known);
    }
    contents.feature = *needs;
  }
  contents.mark = facts.mark;
  for (const CodeInput& code : codes) contents.code.push_back(ModuleCode{code.form, code.facts.image_size, code.bytes});
  contents.texts = ReadTexts(texts_path);
  const Bytes file = EncodeModule(contents);
  WriteFileReplacing(output, file);
  if (!quiet) {
    ReportWritten(output, code_paths.empty(), contents, file.size());
    WarnAboutName(output);
  }
  return 0;
}

int Usage(std::FILE* to = stderr) {
  std::fprintf(to,
               "usage: smd-pack [--code MODULE.so] [--code MODULE.wasm] --texts TEXTS.txt --output NAME.SMD\n"
               "                [--needs FEATURE] [--console-version N] [--quiet]\n"
               "       smd-pack --show NAME.SMD\n"
               "       smd-pack --version\n");
  return to == stderr ? 2 : 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> code;
  std::optional<std::string> texts, output, needs, version, show;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help") return Usage(stdout);
    if (option == "--version") {
      std::printf("smd-pack %s\n", MKD_VERSION);
      return 0;
    }
    if (option == "--quiet") {
      quiet = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--code") {
      code.push_back(value);
    } else if (option == "--texts") {
      texts = value;
    } else if (option == "--output") {
      output = value;
    } else if (option == "--needs") {
      needs = value;
    } else if (option == "--console-version") {
      version = value;
    } else if (option == "--show") {
      show = value;
    } else {
      return Usage();
    }
  }
  if (show) return !code.empty() || texts || output ? Usage() : Show(*show);
  // One of each form at most; a third is refused before anything is read.
  if (code.size() > kMaxCodeSections) return Usage();
  if (!texts || !output) return Usage();
  return Pack(code, *texts, *output, needs, version, quiet);
}

}  // namespace
}  // namespace mkd

int main(int argc, char** argv) {
  try {
    return mkd::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "smd-pack: %s\n", mkd::EscapedForTerminal(e.what()).c_str());
    return 1;
  }
}
