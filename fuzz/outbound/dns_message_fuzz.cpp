// DNS messages come from any application on the machine (queries into the TUN and to the
// listener) and from the resolvers queries are forwarded to (their answers). Whatever the
// bytes: a query parses or is refused, every answer built for it carries its ID and its
// question back, and the A records of any message are read without reading past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "outbound/dns/message.h"
#include "outbound/dns/server.h"

namespace {

namespace msg = qv::dns::msg;
using qv::base::IPAddr;

class Pool final : public qv::dns::FakePool {
 public:
  IPAddr Alloc(std::string_view name) override {
    // A bounded table, as the Core's pool is: once full it starts over, so the address is
    // taken before the entry may go.
    auto [it, added] = names_.emplace(std::string(name), next_);
    if (added) ++next_;
    const uint32_t addr = it->second;
    if (names_.size() > 4096) names_.clear();
    return IPAddr::FromV4(addr);
  }

 private:
  std::map<std::string, uint32_t> names_;
  uint32_t next_ = 0xC6120001;  // 198.18.0.1
};

qv::dns::Server& Responder() {
  static qv::dns::Server* s = [] {
    auto* srv = new qv::dns::Server(std::make_shared<Pool>());
    srv->SetStaticA({{"static.test", {"192.0.2.1", "::ffff:192.0.2.2", "2001:db8::1", "not an address"}}},
                    nullptr);
    return srv;
  }();
  return *s;
}

// The answer's header and first question are the query's.
void CheckAnswer(const msg::Query& q, std::span<const uint8_t> answer) {
  auto back = msg::ParseQuery(answer);
  if (!back.ok() || back->ID != q.ID || back->QuestionWire != q.QuestionWire || !(back->Flags & 0x8000))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // A forwarded answer: any bytes.
  for (const auto& ip : msg::AnswerARecords(in))
    if (!ip.Is4()) std::abort();

  auto q = msg::ParseQuery(in);
  auto now = Responder().RespondNow(in);
  if (!q.ok()) {
    // What does not parse is refused, never answered.
    if (!now || now->ok()) std::abort();
    return 0;
  }
  if (q->QuestionWire.size() < 5 || q->QuestionWire.size() > 255 + 4) std::abort();

  const std::vector<IPAddr> addrs = {IPAddr::FromV4(0x0A000001), IPAddr::FromV4(0xC0000202)};
  auto built = msg::BuildAnswer(*q, 3, addrs, 60);
  CheckAnswer(*q, built);
  if (msg::AnswerARecords(built) != addrs) std::abort();

  // Nothing is forwarded in this set-up: every query has an answer at once.
  if (!now || !now->ok()) std::abort();
  CheckAnswer(*q, **now);
  return 0;
}
