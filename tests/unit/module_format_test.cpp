// The module file reader: every kind of bad file, its code, and the order in
// which the codes win.
#include "core/module_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "feature_set.h"
#include "module_files.h"
#include "modules/module_api.h"

namespace mkd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The default Fixture writes this version and kExpect asks for it, so an unchanged fixture passes
// the version check. The tests that need another console's file pass 9 instead.
constexpr std::uint16_t kVersion = 1;
// Its eight bytes all differ, so bytes read back in another order give another value. The wrong
// mark in the tests below is ~kMark, which differs from it in every bit.
constexpr std::uint64_t kMark = 0x0123456789ABCDEFull;

// Offsets in FakeSharedObject: its two program headers and its dynamic
// section.
constexpr std::size_t kLoadHeaderAt = 64, kDynamicHeaderAt = 120, kDynamicAt = 176;
// Program header fields, from the start of a header.
constexpr std::size_t kPhOffset = 8, kPhVaddr = 16, kPhFilesz = 32, kPhMemsz = 40;

// Writes v low byte first, the byte order of the module header and of the ELF fields set here:
// Put16(code, 18, 62) writes 0x3E, then 0x00. Nothing checks the range, so at + 1 has to lie
// inside b, as do at + 3 for Put32 and at + 7 for Put64.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// v is 64 bits wide, so the largest shift, 56, stays within its width.
void Put64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The smallest code section the reader takes: the ELF header of a 64-bit
// x86-64 shared object, one loadable segment holding the whole object, and
// a dynamic section of one DT_NULL inside it.
Bytes FakeSharedObject() {
  // 192 bytes: the ELF header at 0 to 63, two program headers of 56 bytes at 64 and 120, and one
  // dynamic entry at 176 to 191. The zero fill does part of the work: the dynamic entry's tag 0 is
  // DT_NULL, and the loadable segment's offset and address are both 0, so they agree modulo its
  // alignment.
  Bytes code(kDynamicAt + 16, 0);
  // After the four magic bytes: 2 for 64-bit objects, 1 for little-endian, 1 for the ELF version
  // and 0 for the System V ABI.
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  std::copy(std::begin(ident), std::end(ident), code.begin());
  Put16(code, 16, 3);   // ET_DYN
  Put16(code, 18, 62);  // EM_X86_64
  Put32(code, 20, 1);   // EV_CURRENT
  // e_phoff. The table is walked in steps of e_phentsize, so the second header has to start
  // exactly 56 bytes after the first: 64 + 56 = 120.
  Put64(code, 32, kLoadHeaderAt);
  Put16(code, 52, 64);            // e_ehsize
  Put16(code, 54, 56);            // e_phentsize
  Put16(code, 56, 2);             // e_phnum
  Put32(code, kLoadHeaderAt, 1);  // PT_LOAD
  // File size and memory size are both the whole 192 bytes, so the headers and the dynamic section
  // lie inside the segment.
  Put64(code, kLoadHeaderAt + kPhFilesz, code.size());
  Put64(code, kLoadHeaderAt + kPhMemsz, code.size());
  // p_align: a power of two, and the modulus by which the segment's address and offset must agree.
  Put64(code, kLoadHeaderAt + 48, 0x1000);
  Put32(code, kDynamicHeaderAt, 2);  // PT_DYNAMIC
  // The segment maps offset 0 to address 0, so the dynamic section's offset and address are the
  // same number. Changing only one of them makes the two disagree.
  Put64(code, kDynamicHeaderAt + kPhOffset, kDynamicAt);
  Put64(code, kDynamicHeaderAt + kPhVaddr, kDynamicAt);
  // One Elf64_Dyn: an 8-byte tag and an 8-byte value.
  Put64(code, kDynamicHeaderAt + kPhFilesz, 16);
  Put64(code, kDynamicHeaderAt + kPhMemsz, 16);
  return code;
}

// A module's contents with working defaults, which a test damages in one place before or after
// Encode. The code section in contents is only a view of the bytes in `code`, so the fixture must
// outlive its use, and a copied Fixture would still view the bytes of the one it was copied from.
// The image size, 8192, differs from the 192 bytes of code so that the two cannot be mistaken for
// each other. The texts include both extremes of length, 0 and 255 bytes.
struct Fixture {
  Bytes code = FakeSharedObject();
  ModuleContents contents;
  Fixture(std::string feature = "avx2", std::uint16_t version = kVersion, std::uint64_t mark = kMark) {
    contents.console_version = version;
    contents.feature = std::move(feature);
    contents.mark = mark;
    contents.code = {ModuleCode{CodeForm::ElfSharedObject, 8192, code}};
    contents.texts = {"3", "The Three Gates", "", std::string(255, 'x')};
  }
  // Builds the file anew from contents on each call, checksum included, so damage done to contents
  // beforehand is covered by a matching checksum and needs no Reseal.
  Bytes Encode() const { return EncodeModule(contents); }
};

const FeatureSet kHasAvx2({"avx2"});
const FeatureSet kHasNothing({});
// Holds a pointer to kHasAvx2, not a copy. code_form is left at its default, the shared object;
// tests of the browser's side copy these expectations and set the form.
const ModuleExpectations kExpect{kVersion, kMark, &kHasAvx2};

// The inverse of Put32. The top byte is widened to unsigned before its shift: as a promoted int, a
// value from 0x80 up would be shifted into the sign bit.
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// After a deliberate change, the checksum made right again, so that only the
// change itself can be what the reader refuses.
void Reseal(Bytes& file) { Put32(file, module_field::kChecksum, ModuleChecksum(file)); }

TEST(ModuleFormat, AWellFormedModuleGivesItsLayout) {
  const Fixture fx;
  const Bytes file = fx.Encode();
  const ModuleCheck check = CheckModule(file, kExpect);
  ASSERT_EQ(check.code, 0);
  const ModuleHeader& h = check.layout.header;
  EXPECT_EQ(h.console_version, kVersion);
  EXPECT_EQ(h.mark, kMark);
  EXPECT_TRUE(h.NeedsProcessorFeature());
  EXPECT_EQ(h.Feature(), "avx2");
  // Fixture never sets format_version, so this also fixes what the encoder picks by itself:
  // version 1 for a single code section. With two sections it picks version 2, as the last check
  // on DualFixture's file shows.
  EXPECT_EQ(h.format_version, kModuleFormatOneCode) << "one form: the layout every reader reads";
  EXPECT_EQ(check.layout.code_section.image_size, 8192u);
  EXPECT_EQ(h.file_size, file.size());
  EXPECT_TRUE(std::equal(check.layout.code.begin(), check.layout.code.end(), fx.code.begin(), fx.code.end()));
  std::vector<std::string> texts;
  // The texts are collected in order and compared as a whole list, so a lost empty text or a cut
  // 255-byte one shows up.
  check.layout.texts.ForEach([&](std::string_view t) { texts.emplace_back(t); });
  EXPECT_EQ(texts, fx.contents.texts);
}

TEST(ModuleFormat, EveryTruncationIsNotAModule) {
  const Bytes file = Fixture().Encode();
  for (std::size_t n = 0; n < file.size(); ++n) {
    const std::span<const std::uint8_t> cut(file.data(), n);
    EXPECT_EQ(CheckModule(cut, kExpect).code, kErrorNotASessionModule) << "length " << n;
    // From kModuleHeaderSize bytes on, the header is complete and may read well by itself; only
    // CheckModule, which sees the whole file, must still refuse the cut.
    if (n < kModuleHeaderSize) {
      EXPECT_EQ(ReadModuleHeader(cut).code, kErrorNotASessionModule) << "length " << n;
    }
  }
  Bytes longer = file;
  longer.push_back(0);
  EXPECT_EQ(CheckModule(longer, kExpect).code, kErrorNotASessionModule) << "a byte the header does not declare";
}

// CRC-32 finds every single-byte error, so no byte of a module can change
// unnoticed: not in the header, the code or the texts.
TEST(ModuleFormat, EveryChangedByteIsNotAModule) {
  const Bytes file = Fixture().Encode();
  for (std::size_t i = 0; i < file.size(); ++i) {
    Bytes changed = file;
    // XOR with a nonzero value changes the byte whatever it holds, while a fixed value would leave
    // it as it was wherever it was already there.
    changed[i] ^= 0x20;
    EXPECT_EQ(CheckModule(changed, kExpect).code, kErrorNotASessionModule) << "byte " << i;
  }
}

TEST(ModuleFormat, MalformedHeadersAreNotModulesEvenWithAGoodChecksum) {
  namespace f = module_field;
  const Bytes good = Fixture().Encode();
  // The first byte here is the length of the first text, "3", so it holds 1; one case below raises
  // it to 200. The offset is taken from the good file and captured by value, since the change gets
  // nothing but the bytes.
  const std::size_t texts_at = Get32(good, f::kTextsOffset);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  // Fields are little-endian, so setting one byte at a field's start changes its low byte: format
  // version 1 becomes 3. The sizes of 0xFFFFFFFF are there for the arithmetic: added to an offset
  // in 32 bits, such a size wraps to one less than the offset and would look as if it fitted.
  const Case cases[] = {
      {"magic", [](Bytes& b) { b[f::kMagic + 1] = 'X'; }},
      {"format version 3", [](Bytes& b) { b[f::kFormatVersion] = 3; }},
      {"format version 2 on a version-1 header", [](Bytes& b) { b[f::kFormatVersion] = 2; }},
      {"header size", [](Bytes& b) { b[f::kHeaderSize] = 81; }},
      {"unknown flag", [](Bytes& b) { b[f::kFlags] |= 0x02; }},
      {"feature without its flag", [](Bytes& b) { b[f::kFlags] = 0; }},
      {"flag without a feature", [](Bytes& b) { std::fill_n(b.begin() + f::kFeature, kFeatureFieldSize, 0); }},
      {"feature in capitals", [](Bytes& b) { b[f::kFeature] = 'A'; }},
      {"feature field not NUL-terminated",
       [](Bytes& b) { std::fill_n(b.begin() + f::kFeature, kFeatureFieldSize, 'a'); }},
      {"bytes after the feature's NUL", [](Bytes& b) { b[f::kFeature + 10] = 'x'; }},
      {"reserved bytes", [](Bytes& b) { b[f::kReserved + 7] = 1; }},
      {"code offset", [](Bytes& b) { Put32(b, f::kCodeOffset, kModuleHeaderSize + 1); }},
      {"code size larger", [](Bytes& b) { Put32(b, f::kCodeSize, Get32(b, f::kCodeSize) + 1); }},
      {"code size at the 32-bit limit", [](Bytes& b) { Put32(b, f::kCodeSize, 0xFFFFFFFFu); }},
      {"code shorter than an ELF header", [](Bytes& b) { Put32(b, f::kCodeSize, 63); }},
      {"texts offset", [](Bytes& b) { Put32(b, f::kTextsOffset, Get32(b, f::kTextsOffset) - 1); }},
      {"texts size", [](Bytes& b) { Put32(b, f::kTextsSize, Get32(b, f::kTextsSize) - 1); }},
      {"file size", [](Bytes& b) { Put32(b, f::kFileSize, Get32(b, f::kFileSize) + 1); }},
      {"image size zero", [](Bytes& b) { Put32(b, f::kImageSize, 0); }},
      {"one text more", [](Bytes& b) { Put32(b, f::kTextsCount, Get32(b, f::kTextsCount) + 1); }},
      {"one text fewer", [](Bytes& b) { Put32(b, f::kTextsCount, Get32(b, f::kTextsCount) - 1); }},
      {"more texts than bytes", [](Bytes& b) { Put32(b, f::kTextsCount, 0xFFFFFFFFu); }},
      {"a text running past the section", [texts_at](Bytes& b) { b[texts_at] = 200; }},
      {"code not ELF", [](Bytes& b) { b[kModuleHeaderSize + 1] = 'X'; }},
      {"code for 32 bits", [](Bytes& b) { b[kModuleHeaderSize + 4] = 1; }},
      {"code an executable, not a shared object", [](Bytes& b) { b[kModuleHeaderSize + 16] = 2; }},
      {"code for another machine", [](Bytes& b) { b[kModuleHeaderSize + 18] = 183; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so no change carries over into the next one.
    Bytes file = good;
    c.change(file);
    Reseal(file);
    EXPECT_EQ(CheckModule(file, kExpect).code, kErrorNotASessionModule) << c.what;
  }
}

// A code section with a whole ELF header whose program headers do not fit
// it: the dynamic loader would map past the end of the object or read a
// dynamic section that is not there, and fault inside itself.
TEST(ModuleFormat, ProgramHeadersThatDoNotFitTheCodeAreNotAModule) {
  const Fixture fx;
  ASSERT_EQ(CheckModule(fx.Encode(), kExpect).code, 0);
  // Both are constants, so the lambdas below can use them without a capture; a value known only at
  // run time, such as texts_at above, has to be captured.
  const std::size_t load = kLoadHeaderAt, dynamic = kDynamicHeaderAt;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  // Several offsets are chosen to wrap in 64 bits. A table offset of 2^64 - 9 plus two headers,
  // 112 bytes, comes to 103, and a segment offset of 2^64 - 16 plus 192 comes to 176; both sums
  // lie inside the 192 bytes, so comparing the sum alone would let them pass. Without wrapping, a
  // table at 192 - 56 = 136 has room for one header but not for two.
  const Case cases[] = {
      {"no program headers", [](Bytes& c) { Put16(c, 56, 0); }},
      {"program headers past the end", [](Bytes& c) { Put64(c, 32, c.size() - 56); }},
      {"program header table offset wraps", [](Bytes& c) { Put64(c, 32, ~std::uint64_t{0} - 8); }},
      {"odd program header size", [](Bytes& c) { Put16(c, 54, 64); }},
      {"odd ELF header size", [](Bytes& c) { Put16(c, 52, 52); }},
      {"ELF version 0", [](Bytes& c) { Put32(c, 20, 0); }},
      {"loadable segment one byte past the code", [](Bytes& c) { Put64(c, load + kPhFilesz, c.size() + 1); }},
      {"loadable segment of 256 MB",
       [](Bytes& c) {
         // File and memory size are raised together, so the file part is still no larger than the
         // memory and the segment's reach past the code is what is wrong.
         Put64(c, load + kPhFilesz, std::uint64_t{256} << 20);
         Put64(c, load + kPhMemsz, std::uint64_t{256} << 20);
       }},
      {"loadable segment starting past the code", [](Bytes& c) { Put64(c, load + kPhOffset, c.size() + 4096); }},
      {"loadable segment offset wraps its size", [](Bytes& c) { Put64(c, load + kPhOffset, ~std::uint64_t{0} - 15); }},
      {"file part larger than the memory", [](Bytes& c) { Put64(c, load + kPhMemsz, 16); }},
      {"alignment not a power of two", [](Bytes& c) { Put64(c, load + 48, 0x1800); }},
      {"address and offset disagree modulo the alignment", [](Bytes& c) { Put64(c, load + kPhVaddr, 8); }},
      {"no loadable segment", [](Bytes& c) { Put32(c, load, 6); }},
      {"dynamic section outside the file", [](Bytes& c) { Put64(c, dynamic + kPhOffset, c.size() + 64); }},
      {"dynamic section running past the segment", [](Bytes& c) { Put64(c, dynamic + kPhFilesz, 32); }},
      {"dynamic section at another address", [](Bytes& c) { Put64(c, dynamic + kPhVaddr, 0x100000); }},
      {"dynamic section without DT_NULL", [](Bytes& c) { Put64(c, kDynamicAt, 5); }},
      {"no dynamic section", [](Bytes& c) { Put32(c, dynamic, 4); }},
  };
  for (const Case& c : cases) {
    Fixture broken;
    // The damage goes into a separate copy that contents then views, so this copy has to live
    // until Encode has run. It is done before encoding, so the checksum matches, and the encoder
    // takes the bytes without judging their program headers: that is left to CheckModule.
    Bytes code = broken.code;
    c.change(code);
    broken.contents.code[0].bytes = code;
    EXPECT_EQ(CheckModule(broken.Encode(), kExpect).code, kErrorNotASessionModule) << c.what;
  }
}

TEST(ModuleFormat, CodesComeInTheHandOffsOrder) {
  struct Case {
    const char* what;
    // Built in place by the rows below, not copied in, so the view in its contents stays on its
    // own `code`.
    Fixture fixture;
    const ProcessorProbe* processor;
    bool break_checksum;
    int code;
  };
  // The first rows stack up faults and take them away one by one, so each expected code shows
  // which fault wins: a bad checksum first, then the console version, then the processor feature,
  // then the mark. A null probe counts as lacking whatever feature the file names, but does no
  // harm when it names none.
  const Case cases[] = {
      {"all wrong, checksum too", Fixture("avx2", 9, ~kMark), &kHasNothing, true, kErrorNotASessionModule},
      {"version, feature and mark wrong", Fixture("avx2", 9, ~kMark), &kHasNothing, false, kErrorOtherConsoleVersion},
      {"feature and mark wrong", Fixture("avx2", kVersion, ~kMark), &kHasNothing, false, kErrorNoCoprocessor},
      {"feature asked of no probe", Fixture("avx2", kVersion, ~kMark), nullptr, false, kErrorNoCoprocessor},
      {"mark wrong", Fixture("avx2", kVersion, ~kMark), &kHasAvx2, false, kErrorMarkDiffers},
      {"no feature needed, no probe", Fixture("", kVersion, kMark), nullptr, false, 0},
      {"feature present", Fixture("avx2", kVersion, kMark), &kHasAvx2, false, 0},
  };
  for (const Case& c : cases) {
    Bytes file = c.fixture.Encode();
    // Done after Encode and not resealed, since here the wrong checksum is itself the fault.
    if (c.break_checksum) file[module_field::kChecksum] ^= 1;
    EXPECT_EQ(CheckModule(file, ModuleExpectations{kVersion, kMark, c.processor}).code, c.code) << c.what;
  }
}

TEST(ModuleFormat, TheProbeIsAskedForTheNamedFeature) {
  struct Recorder final : ProcessorProbe {
    // Supports is const in the interface, so the record has to be mutable to be written from it.
    mutable std::vector<std::string> asked;
    bool Supports(std::string_view feature) const override {
      asked.emplace_back(feature);
      return true;
    }
  } recorder;
  const Bytes file = Fixture("x86-64-v3").Encode();
  EXPECT_EQ(CheckModule(file, ModuleExpectations{kVersion, kMark, &recorder}).code, 0);
  EXPECT_THAT(recorder.asked, testing::ElementsAre("x86-64-v3"));
}

TEST(ModuleFormat, PlainTextIsNotAModule) {
  // The blanks bring the text to 230 bytes, so it is refused for what it says and not for being
  // too short to hold a header.
  const std::string text = "10 PRINT \"HELLO\"\r\n20 GOTO 10\r\n" + std::string(200, ' ');
  const Bytes file(text.begin(), text.end());
  EXPECT_EQ(ReadModuleHeader(file).code, kErrorNotASessionModule);
  EXPECT_EQ(CheckModule(file, kExpect).code, kErrorNotASessionModule);
  EXPECT_EQ(CheckModule({}, kExpect).code, kErrorNotASessionModule);
}

// Each build takes only its own form of code; the other one, and near
// misses of a side module, are not session modules to it.
TEST(ModuleFormat, EachBuildTakesOnlyItsOwnFormOfCode) {
  const Bytes elf = FakeSharedObject();
  const Bytes wasm = FakeWasmSideModule();
  // A wasm file starts with four magic bytes and a four-byte version; byte 8 is then the first
  // section's id, 0 for a custom one, and byte 9 begins its size in LEB128. So 0x7F at byte 9 is a
  // complete size of 127, and 0x80 means that another byte follows, which repeated to the end
  // gives a size that never finishes.
  Bytes wasm_program = wasm;  // a module's first section is not custom
  wasm_program[8] = 0x01;
  Bytes long_section = wasm;  // declares more than the code holds
  long_section[9] = 0x7F;
  Bytes version_2 = wasm;
  version_2[4] = 0x02;
  Bytes cut_leb = wasm;  // a size that never ends
  for (std::size_t i = 9; i < cut_leb.size(); ++i) cut_leb[i] = 0x80;
  struct Case {
    const char* what;
    Bytes code;
    CodeForm form;
    int code_wanted;
  };
  const Case cases[] = {
      {"shared object, native", elf, CodeForm::ElfSharedObject, 0},
      {"side module, native", wasm, CodeForm::ElfSharedObject, kErrorNotASessionModule},
      {"side module, browser", wasm, CodeForm::WasmSideModule, 0},
      {"shared object, browser", elf, CodeForm::WasmSideModule, kErrorNotASessionModule},
      {"wasm program", wasm_program, CodeForm::WasmSideModule, kErrorNotASessionModule},
      {"older dylink section", FakeWasmSideModule("dylink"), CodeForm::WasmSideModule, kErrorNotASessionModule},
      {"section past the end", long_section, CodeForm::WasmSideModule, kErrorNotASessionModule},
      {"wasm version 2", version_2, CodeForm::WasmSideModule, kErrorNotASessionModule},
      {"endless size", cut_leb, CodeForm::WasmSideModule, kErrorNotASessionModule},
  };
  for (const Case& c : cases) {
    Fixture fx;
    // Only the bytes are replaced; contents still names the form ElfSharedObject. The browser's
    // expectation takes the side module all the same, so in a file with one section the bytes
    // decide the form, not what the contents called it.
    fx.contents.code[0].bytes = c.code;
    ModuleExpectations expect = kExpect;
    expect.code_form = c.form;
    EXPECT_EQ(CheckModule(fx.Encode(), expect).code, c.code_wanted) << c.what;
  }
  // kExpect and the other expectations in these tests that name no form depend on this default.
  EXPECT_EQ(ModuleExpectations{}.code_form, CodeForm::ElfSharedObject) << "a native build loads shared objects";
}

// Both forms in one file: a fixture with the shared object and a side
// module, in the order given.
struct DualFixture : Fixture {
  Bytes wasm = FakeWasmSideModule();
  explicit DualFixture(bool wasm_first = false) {
    const ModuleCode side{CodeForm::WasmSideModule, 4096, wasm};
    contents.code.insert(wasm_first ? contents.code.begin() : contents.code.end(), side);
  }
};

// Each build takes the form it runs from a file of either version, and
// refuses one that carries only the other, as it refused such a file before
// files carried two.
TEST(ModuleFormat, EachBuildTakesItsFormFromOneOrBothForms) {
  const Bytes elf = FakeSharedObject();
  const Bytes wasm = FakeWasmSideModule();
  const ModuleCode native{CodeForm::ElfSharedObject, 8192, elf};
  const ModuleCode side{CodeForm::WasmSideModule, 4096, wasm};
  struct Case {
    const char* what;
    std::uint16_t version;
    std::vector<ModuleCode> code;
    int native_build;
    int browser_build;
  };
  const Case cases[] = {
      {"shared object alone, version 1", 1, {native}, 0, kErrorNotASessionModule},
      {"side module alone, version 1", 1, {side}, kErrorNotASessionModule, 0},
      {"shared object alone, version 2", 2, {native}, 0, kErrorNotASessionModule},
      {"side module alone, version 2", 2, {side}, kErrorNotASessionModule, 0},
      {"both, shared object first", 2, {native, side}, 0, 0},
      {"both, side module first", 2, {side, native}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    fx.contents.code = c.code;
    fx.contents.format_version = c.version;
    const Bytes file = fx.Encode();
    // The format version and the header size share one 32-bit word, the version in the low half,
    // so the mask drops the header size.
    EXPECT_EQ(Get32(file, module_field::kFormatVersion) & 0xFFFF, c.version);
    // The braced list needs all its tuples to be of one type, hence the matching unsigned image
    // sizes; the code goes in by pointer so that the vectors are not copied. The two image sizes
    // differ, so a reader that took the other form's entry would be caught by its size as well as
    // its bytes.
    for (const auto& [form, wanted, bytes, image] :
         {std::tuple{CodeForm::ElfSharedObject, c.native_build, &elf, 8192u},
          std::tuple{CodeForm::WasmSideModule, c.browser_build, &wasm, 4096u}}) {
      ModuleExpectations expect = kExpect;
      expect.code_form = form;
      const ModuleCheck check = CheckModule(file, expect);
      EXPECT_EQ(check.code, wanted) << CodeFormName(form);
      if (check.code != 0) continue;
      EXPECT_TRUE(std::equal(check.layout.code.begin(), check.layout.code.end(), bytes->begin(), bytes->end()))
          << CodeFormName(form) << ": the code of its own form";
      EXPECT_EQ(check.layout.code_section.image_size, image) << CodeFormName(form);
    }
    // The header alone is read from its first kModuleHeaderMaxSize bytes.
    EXPECT_EQ(ReadModuleHeader(std::span(file).first(kModuleHeaderMaxSize)).code, 0);
    // Holds for a single section in a version-2 file too, so ContentsOf has to bring back the
    // version: left to choose, the encoder would write one section as version 1. The order of two
    // sections has to survive as well.
    EXPECT_EQ(EncodeModule(ContentsOf(file)), file) << "read back, written again";
  }
  // What a reader of version 1 alone reads of a file with both: a version
  // and a header size that are not its own, so it refuses the file (206)
  // before it reads anything else.
  const Bytes both = DualFixture().Encode();
  EXPECT_EQ(Get32(both, module_field::kFormatVersion), 2u | (kModuleHeaderSizeWithTable << 16));
}

TEST(ModuleFormat, ABrokenCodeTableIsNotAModule) {
  namespace f = module_field;
  const Bytes good = DualFixture().Encode();
  ASSERT_EQ(CheckModule(good, kExpect).code, 0);
  // Where the two table entries start. The shared object comes first in this file, as form 1, and
  // the side module second, as form 2. Their sections must follow the header and each other
  // without gap or overlap, up to the texts, which is why moving an offset by one in either
  // direction is enough to spoil the file.
  const std::size_t first = f::kCodeTable, second = f::kCodeTable + kCodeEntrySize;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"both of one form", [=](Bytes& b) { Put32(b, second + f::kEntryForm, 1); }},
      {"an unknown form", [=](Bytes& b) { Put32(b, second + f::kEntryForm, 3); }},
      {"form 0 in a used entry", [=](Bytes& b) { Put32(b, first + f::kEntryForm, 0); }},
      {"the forms swapped: each section's bytes of the other form",
       [=](Bytes& b) {
         Put32(b, first + f::kEntryForm, 2);
         Put32(b, second + f::kEntryForm, 1);
       }},
      {"no code", [](Bytes& b) { Put32(b, f::kCodeCount, 0); }},
      {"three codes", [](Bytes& b) { Put32(b, f::kCodeCount, 3); }},
      {"one code counted, a second entry filled", [](Bytes& b) { Put32(b, f::kCodeCount, 1); }},
      {"bytes after the count", [](Bytes& b) { b[f::kCodeCountReserved + 3] = 1; }},
      {"the second section overlapping the first",
       [=](Bytes& b) { Put32(b, second + f::kEntryOffset, Get32(b, second + f::kEntryOffset) - 1); }},
      {"a gap between the sections",
       [=](Bytes& b) { Put32(b, second + f::kEntryOffset, Get32(b, second + f::kEntryOffset) + 1); }},
      {"the first section at the table, not after it", [=](Bytes& b) { Put32(b, first + f::kEntryOffset, 80); }},
      {"the second section running into the texts",
       [=](Bytes& b) { Put32(b, second + f::kEntrySize, Get32(b, second + f::kEntrySize) + 1); }},
      {"a section shorter than an ELF header", [=](Bytes& b) { Put32(b, second + f::kEntrySize, 63); }},
      {"a section of the 32-bit limit", [=](Bytes& b) { Put32(b, second + f::kEntrySize, 0xFFFFFFFFu); }},
      {"no image", [=](Bytes& b) { Put32(b, first + f::kEntryImageSize, 0); }},
      {"a version-1 header size", [](Bytes& b) { Put16(b, f::kHeaderSize, kModuleHeaderSize); }},
  };
  for (const Case& c : cases) {
    Bytes file = good;
    c.change(file);
    Reseal(file);
    // Both builds must refuse each file, even when the damage is in the entry of the form they do
    // not run. An image size of zero for the shared object, for one, stops the browser build as
    // well, so the whole table has to be checked and not just the entry that is picked.
    for (const CodeForm form : {CodeForm::ElfSharedObject, CodeForm::WasmSideModule}) {
      ModuleExpectations expect = kExpect;
      expect.code_form = form;
      EXPECT_EQ(CheckModule(file, expect).code, kErrorNotASessionModule) << c.what << ", " << CodeFormName(form);
    }
  }
  // Cut anywhere, or changed in any byte: not a module, to either build.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(CheckModule(std::span(good).first(n), kExpect).code, kErrorNotASessionModule) << "length " << n;
    Bytes changed = good;
    // Not resealed: here the checksum is what has to notice the change.
    changed[n] ^= 0x20;
    EXPECT_EQ(CheckModule(changed, kExpect).code, kErrorNotASessionModule) << "byte " << n;
  }
  // A file with a table needs its whole longer header; one byte short is refused, though a
  // version-1 header would already be complete at that length.
  EXPECT_EQ(ReadModuleHeader(std::span(good).first(kModuleHeaderMaxSize - 1)).code, kErrorNotASessionModule);
}

TEST(ModuleFormat, EncoderRefusesWhatCannotBeAModule) {
  struct Case {
    const char* what;
    std::function<void(ModuleContents&)> change;
  };
  // The limits are tried one step beyond what is allowed: Fixture's longest text has 255 bytes and
  // is taken, 256 is not; an ELF header is 64 bytes, so 63 bytes of code cannot hold one.
  const Case cases[] = {
      {"text of 256 bytes", [](ModuleContents& c) { c.texts.push_back(std::string(256, 'x')); }},
      {"feature of 16 characters", [](ModuleContents& c) { c.feature = std::string(16, 'a'); }},
      {"feature with a blank", [](ModuleContents& c) { c.feature = "avx 2"; }},
      {"code of 63 bytes", [](ModuleContents& c) { c.code[0].bytes = c.code[0].bytes.first(63); }},
      {"no image", [](ModuleContents& c) { c.code[0].image_size = 0; }},
      {"no code", [](ModuleContents& c) { c.code.clear(); }},
      {"two codes of one form", [](ModuleContents& c) { c.code.push_back(c.code[0]); }},
      {"two codes in version 1",
       [](ModuleContents& c) {
         // Adding a vector's own element is allowed even when the vector has to grow for it.
         c.code.push_back(c.code[0]);
         // The forms are made different so that the pair is not refused as two codes of one form,
         // which is the case before this one; what remains wrong is two sections in version 1.
         c.code[1].form = CodeForm::WasmSideModule;
         c.format_version = kModuleFormatOneCode;
       }},
      {"format version 3", [](ModuleContents& c) { c.format_version = 3; }},
  };
  for (const Case& c : cases) {
    Fixture fx;
    c.change(fx.contents);
    EXPECT_THROW(EncodeModule(fx.contents), std::invalid_argument) << c.what;
  }
}

// Check values published with the algorithms.
TEST(ModuleFormat, ChecksumAndMarkHashAreTheStandardOnes) {
  const std::string nine = "123456789";
  EXPECT_EQ(Crc32({reinterpret_cast<const std::uint8_t*>(nine.data()), nine.size()}), 0xCBF43926u);
  // Checked while compiling, so a changed hash stops the build of this test before it can run.
  static_assert(Fnv1a64("", 0) == 0xCBF29CE484222325ull);
  static_assert(Fnv1a64("a", 1) == 0xAF63DC4C8601EC8Cull);
  // The - 1 leaves out the literal's closing NUL; hashing it too would give a different mark.
  static_assert(kConsoleApiMark == Fnv1a64(MKD_CONSOLE_API_LAYOUT, sizeof(MKD_CONSOLE_API_LAYOUT) - 1));
  // The layout text carries every entry, so an entry added, removed or
  // changed gives another mark.
  const std::string layout = kConsoleApiLayout;
  // A sample of entries, looked up by their exact text, so a changed parameter name or type in one
  // of them fails here too.
  for (const char* entry : {"void SetColour(void* ctx, int16_t foreground);", "void EndProgram(void* ctx);",
                            "const char* TextAt(void* ctx, size_t index, size_t* length);"}) {
    EXPECT_NE(layout.find(entry), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace mkd
