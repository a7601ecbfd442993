#pragma once
// One benchmark thread: one kept-open connection, one request after the other.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/http/http_fixture.h"

namespace orv::bench {

inline void RunKeepAliveRequests(benchmark::State& state, uint16_t port, const std::string& request) {
  http::test::RawClient client(port);
  for (auto _ : state) {
    if (!client.Send(request)) {
      state.SkipWithError("send failed");
      break;
    }
    auto resp = client.ReadResponse();
    if (!resp || resp->status != 200) {
      state.SkipWithError("bad answer");
      break;
    }
    benchmark::DoNotOptimize(resp->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace orv::bench
