#pragma once
// The clipboard: one item at a time, in one format, as another program left it. Its bytes
// live in a file under the platform root; CF_UNICODETEXT is UTF-16LE with its terminating
// NUL, as Windows hands out the global memory of that format.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform::clipboard {

inline constexpr uint32_t kFormatBitmap = 2;
inline constexpr uint32_t kFormatUnicodeText = 13;

// IsClipboardFormatAvailable.
bool IsFormatAvailable(uint32_t format);
// OpenClipboard with no owner window, then GetClipboardData: the handle's bytes, none when
// the clipboard holds nothing in that format. Opening fails while the clipboard cannot be read.
base::Result<std::optional<std::string>> Data(uint32_t format);

// What other programs do: put text (stored as UTF-16LE with its NUL), raw bytes in a format,
// or nothing on the clipboard.
base::Error SetText(std::string_view utf8);
base::Error SetData(uint32_t format, std::string_view bytes);
base::Error Clear();

// UTF-8 and UTF-16LE (bytes) into each other; invalid input becomes U+FFFD.
std::string UTF16FromUTF8(std::string_view utf8);
std::string UTF8FromUTF16(std::string_view utf16le);

}  // namespace qv::platform::clipboard
