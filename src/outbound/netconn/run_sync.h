#pragma once
// Runs one coroutine to its end on a private io_context, for callers (and tests) that
// are not themselves on an executor. Other work on the io_context runs meanwhile and
// stays suspended once op is done.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "outbound/netconn/conn.h"

namespace qv::netconn {

template <class T>
T RunSync(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr ex;
  // co_spawn itself wants a default-constructible result; Result<T> is not.
  auto body = [](asio::awaitable<T> inner, std::optional<T>* dst) -> asio::awaitable<void> {
    dst->emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, body(std::move(op), &out), [&](std::exception_ptr e) {
    ex = e;
    io.stop();  // other work on io (servers of a test, say) waits for the next run
  });
  io.restart();
  io.run();
  if (ex) std::rethrow_exception(ex);
  return std::move(*out);
}

}  // namespace qv::netconn
