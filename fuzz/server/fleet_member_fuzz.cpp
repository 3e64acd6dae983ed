// What a fleet server's credential command reads from standard input: any bytes are either
// refused whole or read as credentials whose ids have the one accepted form; what is accepted
// reads the same again once written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/json.h"
#include "server/srvshare/srvshare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto r = qv::srvshare::ParseFleetMemberInput(in);
  if (!r.ok()) {
    if (r.error().Message().empty()) std::abort();
    return 0;
  }
  if (r->Creds.empty()) std::abort();
  static const std::regex id("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  qv::base::Json again = qv::base::Json::array();
  for (const auto& c : r->Creds) {
    if (!std::regex_match(c.UUID, id)) std::abort();
    again.push_back({{"uuid", c.UUID}, {"hy2_password", c.Password}});
  }
  auto back = qv::srvshare::ParseFleetMemberInput(again.dump());
  if (!back.ok() || back->Creds.size() != r->Creds.size()) std::abort();
  for (size_t i = 0; i < r->Creds.size(); ++i)
    if (back->Creds[i].UUID != r->Creds[i].UUID || back->Creds[i].Password != r->Creds[i].Password)
      std::abort();
  return 0;
}
