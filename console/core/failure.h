// How a console operation that fails leaves its caller, and the codes a
// failure report can carry.
//
// Console operations return no error codes: a failure goes to the program's
// error report, which ends the program. The report lives above the screen and
// keyboard layers, so they reach it through this callback. In the running
// program the callback never returns; a test's callback may throw to observe
// the failure, and an operation whose callback does return changes nothing.
#pragma once

#include <functional>
#include <string_view>

namespace mkd {

using FailureHandler = std::function<void(int code)>;

// Every code a report can carry. The numbers are the PC program's own; the
// README and the manual list them with the same words.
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

// The plain words of each code; a hand-off's report puts the file's name
// before them ("MKD3.SMD: no such file") and, for 53, 75 and 76, what the
// directory or the path's kind tells.
struct FailureWords {
  FailureCode code;
  std::string_view words;
};
// Each file has its own copy, as pc_keys.h's table.
// clang-format off
constexpr FailureWords kFailureWords[] = {
    {kErrorIllegalCall,         "an operation was given a value out of range"},
    {kErrorOutOfMemory,         "not enough memory to load it"},
    {kErrorOutOfPaper,          "the printer is out of paper"},
    {kErrorOtherRefusal,        "the system refused to open or read it"},
    {kErrorFileNotFound,        "no such file"},
    {kErrorDeviceUnavailable,   "its device failed or does not exist"},
    {kErrorTooManyFiles,        "cannot be opened: too many files are open"},
    {kErrorWriteProtected,      "its medium is write-protected"},
    {kErrorDriveNotReady,       "its device or the file is busy, or not ready"},
    {kErrorDeviceIo,            "read error on its device"},
    {kErrorAccessDenied,        "permission denied"},
    {kErrorPathNotFound,        "a directory on its path does not exist"},
    {kErrorMarkDiffers,         "built against another module interface (its compatibility mark differs)"},
    {kErrorNoCoprocessor,       "needs a processor feature this machine does not have"},
    {kErrorOtherConsoleVersion, "made for another version of this program"},
    {kErrorNotASessionModule,   "not a session module"},
    {kErrorModuleTooLarge,      "too large for the memory this program may use"},
};
// clang-format on

// The words of `code`; empty for a code not in the table.
constexpr std::string_view WordsOfFailure(int code) {
  for (const FailureWords& row : kFailureWords) {
    if (row.code == code) return row.words;
  }
  return {};
}

}  // namespace mkd
