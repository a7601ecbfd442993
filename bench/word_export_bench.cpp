// The Word export of an answer with many inline formulas (600 by default, about 8 KB of
// Markdown) through POST /api/agent/md2word/export with LibreOffice and pandoc, against the
// baseline of the same export of an answer with a single formula, in the same run. Goal: the
// many formulas at most 10 times the single one (x_baseline <= 10).
//
//   word_export_bench [--formulas=N] [benchmark flags]
//
// Without LibreOffice (soffice) or pandoc on the PATH, or with --formulas=0, nothing runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "bench_app.h"
#include "common/auth/auth.h"
#include "platform/json/json.h"
#include "platform/process/process.h"
#include "size_options.h"
#include "support/test_support.h"

namespace {

int64_t g_formulas = 600;

using Clock = std::chrono::steady_clock;

struct ExportUnderTest : orv::bench::BenchApp {
  std::string token;

  ExportUnderTest() {
    StartOrAbort("office_convert_timeout_seconds = 600\noffice_export_timeout_seconds = 1200\n");
    auto admin = server->Database()->Query("SELECT id FROM users WHERE username = 'admin'");
    if (!admin || admin->empty()) std::abort();
    auto made = orv::auth::CreateToken(server->Settings().Sys.SecretKey,
                                       static_cast<uint64_t>(admin->front().Int("id")), "admin", std::chrono::hours(4));
    if (!made) std::abort();
    token = *made;
  }

  // One export of the Markdown; false when it did not answer a .docx.
  bool Export(const std::string& markdown) {
    orv::test::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/agent/md2word/export";
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = orv::json::Dump(orv::Json{{"title", "bench"}, {"markdown", markdown}});
    req.timeout_ms = 1200 * 1000;
    auto r = orv::test::Fetch(req);
    return r.status == 200 && r.body.starts_with("PK");
  }
};

ExportUnderTest& Under() {
  static auto* under = new ExportUnderTest();  // lives until the process ends
  return *under;
}

// An answer of n sentences, each with its own inline formula.
std::string Answer(int64_t n) {
  std::string md = "# Results\n\n";
  for (int64_t i = 0; i < n; ++i) md += "See $x_{" + std::to_string(i) + "}$.\n";
  return md;
}

// Milliseconds per export of the Markdown, over the benchmark's iterations.
double TimeExports(benchmark::State& state, const std::string& markdown) {
  auto& u = Under();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!u.Export(markdown)) {
      state.SkipWithError("the export failed");
      break;
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
         static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

double g_baseline_ms = 0;

// The baseline: an answer with one formula.
void BM_BaselineOneFormula(benchmark::State& state) {
  g_baseline_ms = TimeExports(state, Answer(1));
  state.counters["ms"] = g_baseline_ms;
}

void BM_ManyFormulas(benchmark::State& state) {
  const std::string markdown = Answer(g_formulas);
  const double ms = TimeExports(state, markdown);
  state.counters["ms"] = ms;
  state.counters["formulas"] = static_cast<double>(g_formulas);
  state.counters["markdown_bytes"] = static_cast<double>(markdown.size());
  state.counters["goal_x"] = 10;
  if (g_baseline_ms > 0) state.counters["x_baseline"] = ms / g_baseline_ms;
}

}  // namespace

int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"formulas", &g_formulas}});
  if (g_formulas <= 0) return 0;
  if (!orv::process::LookPath("soffice") || !orv::process::LookPath("pandoc")) return 0;
  // Each export takes seconds: a few of each, the office program warmed by a first one.
  benchmark::RegisterBenchmark("BM_BaselineOneFormula", BM_BaselineOneFormula)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_ManyFormulas", BM_ManyFormulas)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::Initialize(&argc, argv);
  if (!Under().Export(Answer(1))) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
