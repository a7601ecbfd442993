#pragma once
// One benchmark thread: one kept-open connection, one request after the other.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/http/http_fixture.h"

namespace orv::bench {

// One request on the open connection and its whole answer; false (and the benchmark marked
// failed) when it could not be sent or did not answer 200.
inline bool RequestOnce(benchmark::State& state, http::test::RawClient& client, const std::string& request) {
  if (!client.Send(request)) {
    state.SkipWithError("send failed");
    return false;
  }
  auto resp = client.ReadResponse();
  if (!resp || resp->status != 200) {
    state.SkipWithError("bad answer");
    return false;
  }
  benchmark::DoNotOptimize(resp->body.data());
  return true;
}

inline void RunKeepAliveRequests(benchmark::State& state, uint16_t port, const std::string& request) {
  http::test::RawClient client(port);
  for (auto _ : state) {
    if (!RequestOnce(state, client, request)) break;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace orv::bench
