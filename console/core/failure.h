// How a console operation that fails leaves its caller, and the codes a
// failure report can carry.
//
// Console operations return no error codes: a failure goes to the program's
// error report, which ends the program. The report lives above the screen and
// keyboard layers, so they reach it through this callback. In the running
// program the callback never returns; a test's callback may throw to observe
// the failure, and an operation whose callback does return changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mkd {

// Error 5's handler; the screen and the keyboard keep the failed call's
// description (FailedCall()) for the report's words.
using FailureHandler = std::function<void(int code)>;

// "MoveCursor(1, 81)": an operation and its numeric arguments as the words of
// an error 5 name them (a text argument is left out).
inline std::string CallText(std::string_view operation, std::initializer_list<std::int16_t> values) {
  std::string text(operation);
  text += '(';
  const char* separator = "";
  for (const std::int16_t v : values) {
    text += separator;
    text += std::to_string(v);
    separator = ", ";
  }
  return text + ')';
}

// Every code a report can carry. The numbers are the PC program's own.
enum FailureCode : int {
  kErrorIllegalCall = 5,            // an operation was given a value out of range
  kErrorOutOfMemory = 7,            // also: no room for texts and tables
  kErrorOutOfPaper = 27,            //
  kErrorOtherRefusal = 51,          // any other refusal by the system
  kErrorFileNotFound = 53,          //
  kErrorDeviceUnavailable = 57,     //
  kErrorTooManyFiles = 67,          //
  kErrorWriteProtected = 70,        //
  kErrorDriveNotReady = 71,         //
  kErrorDeviceIo = 72,              //
  kErrorAccessDenied = 75,          //
  kErrorPathNotFound = 76,          //
  kErrorMarkDiffers = 203,          // the module's compatibility mark is not the console's
  kErrorNoCoprocessor = 204,        // the module needs a processor feature
  kErrorOtherConsoleVersion = 205,  // the module is made for other console services
  kErrorNotASessionModule = 206,    //
  kErrorModuleTooLarge = 258,       // code and data do not fit
};

// A code below this one is reported with the position of the failing step
// ("Error 53  at pgm-ctr: 624 "); this one and those above it without.
inline constexpr int kFirstCodeWithoutPosition = 256;

// What stands at a module's path, as the hand-off saw it. Code 75 (access
// denied) covers a directory, a device or FIFO and a real refusal; the
// report's words tell them apart.
enum class PathKind { Unknown, Directory, RegularFile, Other };

// What a step of the hand-off learned when it failed; the report's words and
// the diagnostic log read it as the step left it.
struct StepFailure {
  int code = 0;  // 0: the step did not fail
  // The system's errno behind `code`; 0 when a check of the file gave it.
  int error_number = 0;
  // The loader's own words for a cause the code would misname (kCauseNoProc,
  // kCauseHandOffChainFull); null otherwise.
  const char* cause = nullptr;
};

// Where a code comes from; the manual lists the codes in these groups.
enum class FailureStage {
  FindFile,     // finding and reading the module file
  CheckModule,  // checking and loading the module
  SessionCall,  // a running session's call to the console
  Unused,       // nothing gives it (27: no printer lies on the path of a read)
};

// The loader's own words for a cause that its code alone would misname
// (FailureSubject::cause); they stand in place of the code's words.
inline constexpr char kCauseNoProc[] = "/proc is not mounted: the code cannot be loaded";
inline constexpr char kCauseHandOffChainFull[] = "32 modules handed off to one another are loaded";

// A code's row: the README's table and the manual's list of codes are
// printed from these rows (tools/failure_table.cpp; `make failure-docs`).
struct FailureCodeRow {
  FailureCode code;
  FailureStage stage;
  // The plain words: a hand-off's report puts the file's name before them
  // ("MKD3.SMD: no such file") and, for 53, 75 and 76, what the directory
  // or the path's kind tells (failure_message.cpp).
  std::string_view words;
  // What causes it, as a phrase (the manual starts it with a capital and
  // ends it with a full stop); a command or a path in it stands between
  // backquotes, as `ulimit -f`.
  std::string_view cause;
  // The loader's words for one of its causes, or null.
  const char* loader_words = nullptr;
};
// In the order the documents list them. Each file has its own copy, as
// pc_keys.h's table.
// clang-format off
constexpr FailureCodeRow kFailureCodes[] = {
    {kErrorFileNotFound, FailureStage::FindFile,
     "no such file",
     "the module file is not in the current directory"},
    {kErrorPathNotFound, FailureStage::FindFile,
     "a directory on its path does not exist",
     "a directory named in the path does not exist, or a part of it is not a directory"},
    {kErrorAccessDenied, FailureStage::FindFile,
     "permission denied",
     "access is denied: no permission to read the file, or the name is that of a directory or of something "
     "else that is not a regular file"},
    {kErrorTooManyFiles, FailureStage::FindFile,
     "cannot be opened: too many files are open",
     "too many files are open, in the program or in the system"},
    {kErrorOutOfMemory, FailureStage::FindFile,
     "not enough memory to load it",
     "the system lacks memory for the request, or there is not enough room for the module's texts and tables"},
    {kErrorDriveNotReady, FailureStage::FindFile,
     "its device or the file is busy, or not ready",
     "the device is not ready: no medium, the device is busy, or the file is locked"},
    {kErrorDeviceIo, FailureStage::FindFile,
     "read error on its device",
     "the data cannot be read: a read error of the medium, or a medium of an unknown type"},
    {kErrorWriteProtected, FailureStage::FindFile,
     "its medium is write-protected",
     "the medium is write-protected"},
    {kErrorDeviceUnavailable, FailureStage::FindFile,
     "its device failed or does not exist",
     "a device that does not exist or is not recognised, or a network file system that lost the file"},
    {kErrorOtherRefusal, FailureStage::FindFile,
     "the system refused to open or read it",
     "any other refusal by the system; also a module that is good but cannot be loaded because `/proc` is "
     "not mounted",
     kCauseNoProc},
    {kErrorNotASessionModule, FailureStage::CheckModule,
     "not a session module",
     "the file is not a session module: not one at all, damaged, shorter or longer than it says, code "
     "that the system cannot load, or code only of a form this build does not run (the terminal menu runs "
     "a module's x86-64 shared object, the browser build its WebAssembly side module)"},
    {kErrorOtherConsoleVersion, FailureStage::CheckModule,
     "made for another version of this program",
     "the module was made for another version of the console services"},
    {kErrorNoCoprocessor, FailureStage::CheckModule,
     "needs a processor feature this machine does not have",
     "the module needs a processor feature this machine does not have"},
    {kErrorMarkDiffers, FailureStage::CheckModule,
     "built against another module interface (its compatibility mark differs)",
     "the module was built against another interface table than this menu's; rebuild it with this "
     "version's module SDK"},
    {kErrorModuleTooLarge, FailureStage::CheckModule,
     "too large for the memory this program may use",
     "not enough memory to hold the module's code (see `ulimit -v`), a file-size limit below the code's "
     "size (see `ulimit -f`), or 32 modules that handed off to one another are loaded already (written "
     "without a step)",
     kCauseHandOffChainFull},
    {kErrorIllegalCall, FailureStage::SessionCall,
     "an operation was given a value out of range",
     "a session module passed the console an argument out of range"},
    {kErrorOutOfPaper, FailureStage::Unused,
     "the printer is out of paper",
     ""},
};
// clang-format on

constexpr bool FailureTableIsWhole() {
  for (const FailureCodeRow& a : kFailureCodes) {
    int rows = 0;
    for (const FailureCodeRow& b : kFailureCodes) rows += a.code == b.code ? 1 : 0;
    if (rows != 1 || a.words.empty() || a.cause.empty() != (a.stage == FailureStage::Unused)) return false;
  }
  return true;
}
static_assert(FailureTableIsWhole(), "a code has two rows, no words, or (unless unused) no cause");

// The words of `code`; empty for a code not in the table.
constexpr std::string_view WordsOfFailure(int code) {
  for (const FailureCodeRow& row : kFailureCodes) {
    if (row.code == code) return row.words;
  }
  return {};
}

}  // namespace mkd
