#pragma once
// Reading and writing the helper connection: lines one way, JSON values the other.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::leakhelper {

// Requests are a few dozen bytes; anything longer is not one of ours.
inline constexpr size_t kMaxRequestLine = 64 << 10;
// A reply may carry a whole capture's packets.
inline constexpr size_t kMaxReply = 80 << 20;

class LineReader {
 public:
  LineReader(int fd, size_t maxLine) : fd_(fd), max_(maxLine) {}
  // The next line without its "\n"; an error at the end of the stream, on a read error or
  // for a line longer than the bound.
  base::Result<std::string> ReadLine();

 private:
  int fd_;
  size_t max_;
  std::string buf_;
};

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // The text and a "\n", written whole or not at all as far as the caller can tell.
  base::Error WriteLine(const std::string& text);

 private:
  int fd_;
};

// Splits a byte stream into JSON values, as a streaming decoder reads them.
class ValueReader {
 public:
  ValueReader(int fd, size_t maxValue) : fd_(fd), max_(maxValue) {}
  // The next value's text; an error at the end of the stream or when the bytes are no value.
  base::Result<std::string> Next();

 private:
  int fd_;
  size_t max_;
  std::string buf_;
};

// Waits until one of the contexts has ended and returns the lowest index of those ended.
int WaitAny(const std::vector<base::Context>& ctxs);

}  // namespace qv::leakhelper
