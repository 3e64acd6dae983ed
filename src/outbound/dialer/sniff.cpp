#include "outbound/dialer/sniff.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace qv::dialer {

namespace {

uint8_t B(std::string_view b, size_t i) {
  return static_cast<uint8_t>(b[i]);
}
size_t U16(std::string_view b, size_t i) {
  return (size_t{B(b, i)} << 8) | B(b, i + 1);
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 literal (an IPv6 zone, as in fe80::1%eth0, counts as a literal too).
bool IsIPLiteral(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  std::string text(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  auto pct = text.find('%');
  if (pct != std::string::npos) {
    if (pct + 1 == text.size()) return false;
    text.resize(pct);
  }
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

constexpr std::array<std::string_view, 8> kMethods = {"GET",   "PUT",    "HEAD",    "POST",
                                                      "PATCH", "DELETE", "CONNECT", "OPTIONS"};

// The first host_name of a server_name extension's data.
std::string ParseServerNameExtension(std::string_view d) {
  if (d.size() < 2) return {};
  size_t q = U16(d, 0);
  if (q + 2 > d.size()) return {};
  std::string_view list = d.substr(2, q);
  while (list.size() >= 3) {
    uint8_t type = B(list, 0);
    size_t n = U16(list, 1);
    if (list.size() < n + 3) return {};
    if (type == 0) return ToLower(list.substr(3, n));
    list.remove_prefix(n + 3);
  }
  return {};
}

}  // namespace

std::string SniffDomain(std::string_view bytes) {
  std::string name = SniffTLSClientHelloSNI(bytes);
  if (!name.empty()) return name;
  return SniffHTTPHost(bytes);
}

std::string SniffTLSClientHelloSNI(std::string_view b) {
  if (b.size() < 5 || B(b, 0) != 22) return {};
  size_t rec = U16(b, 3);
  if (rec < 42 || b.size() < rec + 5) return {};
  if (B(b, 5) != 1) return {};
  size_t hs = (size_t{B(b, 6)} << 16) | (size_t{B(b, 7)} << 8) | B(b, 8);
  if (hs + 4 > rec || hs < 35) return {};
  // Offsets below are within the handshake body, which starts at byte 9 and is hs bytes long.
  size_t sid = B(b, 43);
  if (sid + 3 > hs - 34) return {};
  size_t pos = 44 + sid;
  size_t suites = U16(b, pos);
  if (suites + 3 > hs - sid - 35) return {};
  pos += 2 + suites;
  size_t comp = B(b, pos);
  if (comp + 3 > hs - sid - suites - 37) return {};
  pos += 1 + comp;
  size_t ext_len = U16(b, pos);
  if (ext_len + 2 > hs - sid - suites - comp - 38) return {};
  pos += 2;
  std::string_view ext = b.substr(pos, ext_len);
  while (ext.size() >= 4) {
    size_t type = U16(ext, 0);
    size_t n = U16(ext, 2);
    if (ext.size() < n + 4) return {};
    if (type == 0) return ParseServerNameExtension(ext.substr(4, n));
    ext.remove_prefix(n + 4);
  }
  return {};
}

std::string SniffHTTPHost(std::string_view b) {
  if (b.size() < 16) return {};
  size_t eol = b.find("\r\n");
  if (eol == std::string_view::npos || eol == 0) return {};
  std::string_view line = b.substr(0, eol);
  size_t start = 0;
  while (start < line.size() && IsSpace(line[start])) start++;
  size_t end = start;
  while (end < line.size() && !IsSpace(line[end])) end++;
  std::string method(line.substr(start, end - start));
  for (char& c : method) c = Upper(c);
  bool known = false;
  for (auto m : kMethods) known = known || method == m;
  if (!known) return {};

  std::string_view rest = b.substr(eol + 2);
  while (true) {
    size_t next = rest.find("\r\n");
    std::string_view hl = rest.substr(0, next);
    if (hl.empty()) return {};
    size_t colon = hl.find(':');
    if (colon != std::string_view::npos && EqualFold(hl.substr(0, colon), "host")) {
      std::string host = HostWithoutPort(Trim(hl.substr(colon + 1)));
      if (IsIPLiteral(host)) return {};
      return ToLower(host);
    }
    if (next == std::string_view::npos) return {};
    rest.remove_prefix(next + 2);
  }
}

std::string HostWithoutPort(std::string_view v) {
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
    while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
    return std::string(v);
  }
  size_t first = v.find(':');
  if (first != std::string_view::npos && v.find(':', first + 1) == std::string_view::npos)
    return std::string(v.substr(0, first));
  return std::string(v);
}

}  // namespace qv::dialer
