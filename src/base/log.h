#pragma once
// The process logger: one line per event, prefixed "YYYY/MM/DD HH:MM:SS " (local time),
// written whole with one write so lines of several threads never interleave.
#include <string>
#include <string_view>

#include "base/format.h"

namespace qv::base {

// Sends the log to stderr (the default).
void LogToStderr();
// Appends the log to a file (created with mode 0600). Returns an error when it cannot be opened.
Error LogToFile(const std::string& path);
// Writes one line; a trailing newline in the text is not doubled.
void LogLine(std::string_view text);
// Every line passes through shape before it is written or captured; null (the default) leaves
// lines as they are. The platform layer sets it as the program loads, so that whatever a line
// names under the stand-ins' root is named as the machine it stands in for names it.
using LogShaper = std::string (*)(std::string_view);
void SetLogShaper(LogShaper shape);
// Captures log lines in memory instead of writing them (tests); returns the previous capture, if any.
void LogCaptureStart();
std::string LogCaptureTake();
// The lines captured so far; the capture goes on.
std::string LogCapturePeek();

template <class... A>
void Logf(FormatFor<A...> format, A&&... args) {
  LogLine(Sprintf<A...>(format, std::forward<A>(args)...));
}

// Debug lines of the dialer and DNS appear only when QV_DEBUG is non-empty.
bool DebugEnabled();
template <class... A>
void Debugf(FormatFor<A...> format, A&&... args) {
  if (DebugEnabled()) LogLine(Sprintf<A...>(format, std::forward<A>(args)...));
}

}  // namespace qv::base
