#pragma once
// Message boxes. A box blocks its caller until someone answers it, as a modal box waits
// for the user: each open box is a file under the platform root (title, text, flags, the
// process that shows it), and its answer is a file written beside it by whoever plays the
// user (a test).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::platform::msgbox {

inline constexpr uint32_t kOK = 0x0;
inline constexpr uint32_t kOKCancel = 0x1;
inline constexpr uint32_t kIconQuestion = 0x20;
inline constexpr uint32_t kIconInformation = 0x40;
inline constexpr int kIDOK = 1;
inline constexpr int kIDCancel = 2;

// MessageBoxW with no owner window: the button pressed. A title or text holding a NUL
// cannot be passed, and no box is shown (0).
int MessageBox(const std::string& title, const std::string& text, uint32_t flags);

struct Box {
  std::string ID;
  pid_t PID = 0;
  std::string Title;
  std::string Text;
  uint32_t Flags = 0;
};

// The boxes open now, oldest first. Each box listed was open at some moment during the call:
// a box answered before the call began is never listed, and one open throughout always is.
std::vector<Box> Open();
// Presses a button of an open box. A box takes one answer: pressing one already answered, or
// one closed, is refused ("no open box ...").
base::Error Answer(const std::string& id, int button);
// Every box shown so far on this machine, with the button that closed it (0 while open).
struct Shown {
  Box B;
  int Button = 0;
};
std::vector<Shown> History();

}  // namespace qv::platform::msgbox
