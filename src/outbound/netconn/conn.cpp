/*
 * Holds the default Conn operations and the two loops that turn partial reads and writes into
 * whole-buffer transfers; an empty buffer succeeds without touching the connection.
 */
#include "outbound/netconn/conn.h"

namespace qv::netconn {

asio::awaitable<base::Error> Conn::WaitReadable() {
  co_return ErrNotSupported;
}

asio::awaitable<base::Error> ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    if (!r.ok()) {
      // For a 4-byte buffer, an end of stream after 0 bytes gives ErrEOF and after 3 bytes
      // ErrUnexpectedEOF.
      if (base::Is(r.error(), ErrEOF)) co_return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      co_return r.error();
    }
    if (*r == 0) co_return ErrUnexpectedEOF;  // a stream that answers nothing would spin
    got += *r;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Conn::ReadExactly(std::span<uint8_t> buf) {
  co_return co_await ReadFull(*this, buf);
}

asio::awaitable<base::Error> WriteAll(Conn& c, std::span<const uint8_t> buf) {
  size_t put = 0;
  while (put < buf.size()) {
    auto r = co_await c.Write(buf.subspan(put));
    if (!r.ok()) co_return r.error();
    // A zero-byte success would leave put unchanged and repeat this write forever.
    if (*r == 0) co_return base::New("short write");
    put += *r;
  }
  co_return base::Error();
}

}  // namespace qv::netconn
