// SOCKS5 replies and UDP datagrams from a proxy are outside input: they must parse or
// fail cleanly, never read past what was received.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "outbound/netconn/run_sync.h"
#include "outbound/socks5/socks5.h"
#include "outbound/socks5/socks5_testing.h"

namespace {

// Serves the fuzz input as the proxy's side of the stream.
class MemConn : public qv::netconn::Conn {
 public:
  MemConn(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  boost::asio::awaitable<qv::base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (off_ == n_) co_return qv::netconn::ErrEOF;
    size_t k = std::min(buf.size(), n_ - off_);
    std::memcpy(buf.data(), d_ + off_, k);
    off_ += k;
    co_return k;
  }
  boost::asio::awaitable<qv::base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    co_return buf.size();
  }
  qv::base::Error CloseWrite() override { return {}; }
  qv::base::Error Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  const uint8_t* d_;
  size_t n_, off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  MemConn c(data, size);
  auto r = qv::netconn::RunSync(io, qv::socks5::ReadReply(c));
  if (r.ok() && r->Host.size() > 255) abort();  // a name is one length byte long at most
  auto off = qv::socks5::ParseUDPDatagram(std::string_view(reinterpret_cast<const char*>(data), size));
  if (off.ok() && *off > size) abort();
  return 0;
}
