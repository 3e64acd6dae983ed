// What a VPS prints back to a deployment (the probe, the survey, the install output, any error
// text): the readers never crash, and what they take from it keeps its shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "server/deploy/deploy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto s = qv::deploy::ParseSurvey(in);
  for (const auto& h : s.Holders)
    if (h.empty() || h.find(',') != std::string::npos || h != qv::base::TrimSpace(h)) std::abort();
  if (s.Existing.find('\n') != std::string::npos) std::abort();
  if (auto l = qv::deploy::ClientLinksFromInstallOutput(in); l.ok()) {
    if (!qv::base::HasPrefix(l->Main, "qv://")) std::abort();
    if (!l->UDP.empty() && !qv::base::HasPrefix(l->UDP, "qv://")) std::abort();
  }
  if (auto u = qv::deploy::NeedsSudo(in); u.ok() && *u == (qv::base::TrimSpace(in) == "0")) std::abort();
  if (auto a = qv::deploy::ArchFromUname(in); a.ok() && *a != "amd64" && *a != "arm64") std::abort();
  if (qv::deploy::Classify(in).empty()) std::abort();
  // A quoted value is one word for sh: it opens and closes with a quote, and every quote
  // inside belongs to an escape.
  std::string q = qv::deploy::Quote(in);
  if (q.size() < 2 || q.front() != '\'' || q.back() != '\'') std::abort();
  std::string body = q.substr(1, q.size() - 2);
  for (size_t i = 0; (i = body.find('\'', i)) != std::string::npos; i += 4)
    if (body.compare(i, 4, "'\\''") != 0) std::abort();
  return 0;
}
