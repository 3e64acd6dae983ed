#pragma once
// Operating-system error numbers as error values: the one type every package uses for
// them. Two number spaces share it: the POSIX errno of the calls this machine really
// makes (files, sockets), and the Windows system error codes that the stand-in
// facilities answer where Windows would (platform/syserr names those). Callers compare
// numbers, never texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

// Reached through any error made from ENOENT.
inline const Error ErrNotExist = New("file does not exist");

enum class ErrSpace { kErrno, kWindows };

struct SysError : ErrorRep {
  ErrSpace Space;
  uint32_t Number;
  SysError(ErrSpace s, uint32_t n, std::string text) : ErrorRep(std::move(text)), Space(s), Number(n) {}
};

// The system's text for errnum with its first letter in lower case unless it starts an
// abbreviation: "no such file or directory".
std::string ErrnoText(int errnum);

// "op path: no such file or directory" (an empty op or path is left out), carrying errnum.
Error ErrnoError(int errnum, std::string_view op = {}, std::string_view path = {});
// The same for a caller that has its own wording: the text as given, carrying errnum.
Error ErrnoErrorText(int errnum, std::string text);

// The number carried anywhere in err's chain in the given space.
std::optional<uint32_t> SysErrorNumber(const Error& err, ErrSpace space);
// The errno carried anywhere in err's chain.
std::optional<uint32_t> ErrnoOf(const Error& err);

}  // namespace qv::base
