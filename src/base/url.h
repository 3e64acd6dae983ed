#pragma once
// URLs: scheme:[//[user[:password]@]host[:port]]path[?query][#fragment], parsed and
// printed the way common HTTP tooling does (paths and fragments are kept unescaped,
// with the original escaping remembered when it was not the default one).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::base {

// Query parameters: keys sorted, values of one key in the order they came.
class Values {
 public:
  // The first value of key, "" when absent.
  std::string Get(const std::string& key) const;
  std::vector<std::string> GetAll(const std::string& key) const;
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  void Add(const std::string& key, const std::string& value) { m_.emplace(key, value); }
  void Set(const std::string& key, const std::string& value);
  void Del(const std::string& key) { m_.erase(key); }
  // "a=1&a=2&b=x+y", keys sorted.
  std::string Encode() const;

  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::multimap<std::string, std::string> m_;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "mailto:x@y" keeps "x@y" here
  std::string Username;
  std::string Password;
  bool HasUser = false;
  bool HasPassword = false;
  std::string Host;          // host or host:port, "[::1]:80" keeps its brackets
  std::string Path;          // unescaped
  std::string RawPath;      // the escaped path when it differs from the default escaping
  bool OmitHost = false;    // "file:/x": no "//" was present
  bool ForceQuery = false;  // a '?' with nothing after it
  std::string RawQuery;     // without '?', still escaped
  std::string Fragment;      // unescaped, without '#'
  std::string RawFragment;  // the escaped fragment when it differs from the default escaping

  // The host without port and brackets.
  std::string Hostname() const;
  // The port digits, "" when none.
  std::string Port() const;
  // The parsed query; malformed pairs are skipped.
  Values Query() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  std::string String() const;
  // String() with the password, if any, shown as "xxxxx"; for logs.
  std::string Redacted() const;
};

// Errors read `parse "<url>": <reason>`.
Result<URL> ParseURL(std::string_view raw);
// Strict query parsing: the first malformed pair is reported, the others still parsed
// when the caller takes the values via Query().
Result<Values> ParseQuery(std::string_view query);

// '+' becomes a space; %XX decoded. Errors read `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Spaces become '+', everything but letters, digits and -_.~ escaped.
std::string QueryEscape(std::string_view s);
// Escapes so the text can be one path segment ('/' escaped too).
std::string PathEscape(std::string_view s);

}  // namespace qv::base
