// What one request costs the server, by the size of what it sends: for each costly input
// beside a plain input of the same size, a fresh server program per run, one request, and the
// server's peak resident memory (VmHWM, reset just before the request) and CPU time for that
// request, the least of three runs, with their ratio (goal: under 4x each). An input the
// server now refuses with 400 is reported the same way: refused early, it costs what a plain
// request costs.
//
// Then a short soak of the assembled server in this process (sessions with streamed turns
// against a fake provider, memories with attachments, chat imports, lists, bad requests) from
// several client threads, printing the heap in use, resident memory, threads, descriptors and
// memory attachment folders at idle before and after (goal: within 10 MB, and back to the
// idle counts).
//
//   request_cost_bench [--only=N] [--soak-seconds=S]
//     --only=N          only the cases numbered N in the table (1-7, 9-13, 20-25); 0 runs them all (0)
//     --soak-seconds=S  how long the soak loads the server; 0 skips it (120)
// ORV_BENCH_SERVER=<path> measures another build's orvane-server.
//
// The costly inputs take a server as it was past a gigabyte and tens of seconds each: run
// them on a machine with a few GB to spare, or one at a time with --only.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "common/auth/auth.h"
#include "modules/agent/model/session.h"
#include "platform/core/memory.h"
#include "platform/http/server.h"
#include "platform/db/db.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "process_start.h"
#include "size_options.h"
#include "support/test_support.h"

namespace {

using orv::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "request-cost-bench-signing-key-0123456789";

struct Answer {
  long status = 0;
  std::string body;
};

// A multipart form of one file and the Content-Type that names its boundary.
std::pair<std::string, std::string> FileForm(const std::string& field, const std::string& filename,
                                             const std::string& data) {
  const std::string boundary = "----requestcostbench7MA4YWxk";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
                     filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary +
                     "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// One signed-in client of a server on a port.
struct Client {
  int port = 0;
  std::string token;
  std::string db_path;  // the server's database, for rows no route writes

  Answer Send(const std::string& method, const std::string& path, std::string body = "",
              const std::string& type = "application/json") const {
    orv::test::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", type);
    req.body = std::move(body);
    req.timeout_ms = 15 * 60 * 1000;
    auto r = orv::test::Fetch(req);
    return {r.status, std::move(r.body)};
  }
  Answer Post(const std::string& path, const Json& body) const { return Send("POST", path, orv::json::Dump(body)); }
  Answer Upload(const std::string& path, const std::string& filename, const std::string& data) const {
    auto [type, body] = FileForm("file", filename, data);
    return Send("POST", path, std::move(body), type);
  }
};

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A text of about `size` bytes of plain words.
std::string Words(size_t size) {
  std::string out;
  out.reserve(size + 8);
  while (out.size() < size) out += "plain ";
  out.resize(size);
  return out;
}

// --- the cases -----------------------------------------------------------------------------------

// One input: files written into the data folder before the start, requests that store what the
// measured request then reads, and the measured request itself.
struct Input {
  std::function<void(orv::test::TempDir&)> before_start;
  std::function<void(const Client&)> setup;
  std::function<Answer(const Client&)> request;
};

struct Case {
  int item;
  std::string what;
  Input costly, plain;
};

Answer ExportHtml(const Client& c, const std::string& html) {
  return c.Post("/api/agent/md2word/export", Json{{"title", "bench"}, {"html", html}});
}

// A skill folder of the library with its SKILL.md, written before the server starts.
std::function<void(orv::test::TempDir&)> SkillFile(std::string skill_md) {
  return [skill_md = std::move(skill_md)](orv::test::TempDir& dir) {
    dir.Write("TobrinAI/static/agent/skills/bench/SKILL.md", skill_md);
  };
}

Answer ListSkills(const Client& c) { return c.Send("GET", "/api/agent/skills/global"); }

// A session of the client's for the requests that need one; its id.
std::string NewSession(const Client& c) {
  auto r = c.Post("/api/agent/sessions", Json::object());
  auto j = orv::json::Parse(r.body);
  return j ? orv::json::GetString(*j, "session_id") : "";
}

std::vector<Case> Cases() {
  std::vector<Case> cases;

  // 1. Word export of HTML with many distinct open formatting elements, then paragraphs.
  {
    std::string costly = "<p>";
    for (int i = 0; i < 500; ++i) costly += "<b class=" + std::to_string(i) + ">";
    costly += "</p>" + Repeat("<p>x</p>", 6000);
    const size_t size = costly.size();
    std::string plain = Repeat("<p>x</p>", size / 8);
    cases.push_back({1, "Word HTML: 500 open formatting elements, 6,000 paragraphs",
                     {nullptr, nullptr, [costly](const Client& c) { return ExportHtml(c, costly); }},
                     {nullptr, nullptr, [plain](const Client& c) { return ExportHtml(c, plain); }}});
  }
  // 2. A default template whose paragraph rule holds a 1 MiB declaration, then 1,000 paragraphs.
  {
    const std::string value = std::string(1 << 20, 'a');
    const std::string html = Repeat("<p>x", 1000);
    auto with_css = [html](std::string css) {
      return Input{nullptr,
                   [css](const Client& c) {
                     c.Post("/api/agent/md2word/templates", Json{{"name", "bench"}, {"css", css}, {"is_default", true}});
                   },
                   [html](const Client& c) { return ExportHtml(c, html); }};
    };
    cases.push_back({2, "Word template: a 1 MiB paragraph declaration, 1,000 paragraphs",
                     with_css("p { font-family: " + value + "; }"), with_css(".nothing { font-family: " + value + "; }")});
  }
  // 3. Skills whose SKILL.md is 32 MiB of line breaks, or holds a 12 MiB front-matter list.
  {
    const std::string head = "---\nname: bench\ndescription: a skill\n---\n";
    cases.push_back({3, "skills list: SKILL.md of 32 MiB of line breaks",
                     {SkillFile(head + std::string(32 << 20, '\n')), nullptr, ListSkills},
                     {SkillFile(head + std::string(32 << 20, 'a')), nullptr, ListSkills}});
    std::string list = "[a";
    while (list.size() < (12u << 20)) list += ",a";
    list += "]";
    cases.push_back({3, "skills list: a 12 MiB front-matter list",
                     {SkillFile("---\nname: bench\ndescription: a skill\nlist: " + list + "\n---\nbody\n"), nullptr,
                      ListSkills},
                     {SkillFile("---\nname: bench\ndescription: a skill\nnote: " + std::string(list.size(), 'a') +
                                "\n---\nbody\n"),
                      nullptr, ListSkills}});
  }
  // 4. A cron expression of 6M items, beside a plain expression with the same bytes in the message.
  {
    std::string items = "*";
    items.reserve(12u << 20);
    for (int i = 1; i < 6'000'000; ++i) items += ",*";
    const std::string costly = items + " * * * *";
    const std::string filler = Words(costly.size());
    auto task = [](std::string cron, std::string message) {
      return [cron, message](const Client& c) {
        const std::string id = NewSession(c);
        return c.Post("/api/agent/sessions/" + id + "/scheduled-tasks",
                      Json{{"trigger_message", message}, {"cron_expression", cron}});
      };
    };
    cases.push_back({4, "scheduled task: a cron expression of 6M items",
                     {nullptr, nullptr, task(costly, "bench")},
                     {nullptr, nullptr, task("* * * * *", filler)}});
  }
  // 5. A memory whose content holds 200,000 distinct tags, beside the same words without '#'.
  {
    std::string tags, words;
    for (int i = 0; i < 200'000; ++i) {
      tags += "#t" + std::to_string(i) + " ";
      words += "wt" + std::to_string(i) + " ";
    }
    auto memory = [](std::string content) {
      return [content](const Client& c) { return c.Post("/api/agent/memories", Json{{"content", content}}); };
    };
    cases.push_back({5, "memory: 200,000 distinct #tags", {nullptr, nullptr, memory(tags)},
                     {nullptr, nullptr, memory(words)}});
  }
  // 6. A Markdown export with a 100 KB reference address used 3,000 times.
  {
    const std::string costly = "[r]: http://x/" + std::string(100'000, 'a') + "\n\n" + Repeat("[a][r] ", 3000);
    const std::string plain = Words(costly.size());
    auto markdown = [](std::string md) {
      return [md](const Client& c) {
        return c.Post("/api/agent/md2word/export", Json{{"title", "bench"}, {"markdown", md}, {"html", ""}});
      };
    };
    cases.push_back({6, "Markdown export: a 100 KB address used 3,000 times", {nullptr, nullptr, markdown(costly)},
                     {nullptr, nullptr, markdown(plain)}});
  }
  // 7. A 40 MiB chat import of empty messages, beside one message of a 40 MiB text.
  {
    std::string costly = "{\"messages\":[{}";
    while (costly.size() < (40u << 20)) costly += ",{}";
    costly += "]}";
    const std::string head = R"({"messages":[{"localType":1,"senderUsername":"a","content":")";
    const std::string plain = head + std::string(costly.size() - head.size() - 4, 'a') + "\"}]}";
    auto preview = [](std::string file) {
      return [file](const Client& c) { return c.Upload("/api/agent/sessions/import/preview", "chat.json", file); };
    };
    cases.push_back({7, "chat import: 40 MiB of empty messages", {nullptr, nullptr, preview(costly)},
                     {nullptr, nullptr, preview(plain)}});
  }
  // 9. The list of 20 MCP servers with 1 MiB descriptions, beside 20 with ordinary ones.
  {
    auto servers = [](size_t description) {
      return Input{nullptr,
                   [description](const Client& c) {
                     for (int i = 0; i < 20; ++i)
                       c.Post("/api/agent/mcp-servers", Json{{"name", "server" + std::to_string(i)},
                                                              {"description", std::string(description, 'd')},
                                                              {"server_type", "stdio"},
                                                              {"command", "true"}});
                   },
                   [](const Client& c) { return c.Send("GET", "/api/agent/mcp-servers"); }};
    };
    cases.push_back({9, "MCP servers list: 20 records with 1 MiB descriptions", servers(1 << 20), servers(1024)});
  }
  // 10. A session created with a config of 40,000 and of 80,000 members, beside one member of
  // the same bytes; then the same config as a change of an existing session.
  for (const int count : {40'000, 80'000}) {
    Json members = Json::object();
    for (int i = 0; i < count; ++i) members["k" + std::to_string(i)] = i;
    const Json crowded = Json{{"config", members}};
    const Json single = Json{{"config", {{"k", std::string(orv::json::Dump(crowded).size() - 20, 'a')}}}};
    const std::string members_text = count == 40'000 ? "40,000" : "80,000";
    auto create = [](Json body) {
      return [body](const Client& c) { return c.Post("/api/agent/sessions", body); };
    };
    cases.push_back({10, "session create: a config of " + members_text + " members",
                     {nullptr, nullptr, create(crowded)}, {nullptr, nullptr, create(single)}});
    auto change = [](Json body) {
      return [body](const Client& c) {
        return c.Send("PUT", "/api/agent/sessions/" + NewSession(c), orv::json::Dump(body));
      };
    };
    cases.push_back({10, "session change: a config of " + members_text + " members",
                     {nullptr, nullptr, change(crowded)}, {nullptr, nullptr, change(single)}});
  }
  // 11. A memory of 1,048,576 repeated "#a" (2 MiB, the content limit), beside plain letters.
  {
    const std::string tags = Repeat("#a", 1 << 20);
    auto memory = [](std::string content) {
      return [content](const Client& c) { return c.Post("/api/agent/memories", Json{{"content", content}}); };
    };
    cases.push_back({11, "memory: #a repeated 1,048,576 times", {nullptr, nullptr, memory(tags)},
                     {nullptr, nullptr, memory(std::string(tags.size(), 'a'))}});
  }
  // 12. The session list of 20 sessions whose last message is a 420 KB text, beside 20 whose last
  // message holds the same bytes in a block the preview only names. The messages go straight
  // into the database: no route stores a text that long.
  {
    auto sessions = [](std::string block_type) {
      return Input{nullptr,
                   [block_type](const Client& c) {
                     auto db = orv::db::Database::Open(c.db_path);
                     if (!db) return;
                     const Json content =
                         Json::array({{{"type", block_type}, {"text", std::string(420 * 1024, 'w')}}});
                     for (int i = 0; i < 20; ++i) {
                       orv::agent::model::Message m;
                       m.message_id = "bench-" + std::to_string(i);
                       m.session_id = NewSession(c);
                       m.role = "assistant";
                       m.content_json = orv::json::Dump(content);
                       (void)orv::db::Insert(**db, orv::agent::model::MessageModel(), m);
                     }
                   },
                   [](const Client& c) { return c.Send("GET", "/api/agent/sessions"); }};
    };
    cases.push_back({12, "session list: 20 last messages of 420 KB of text", sessions("text"),
                     sessions("tool_result")});
  }
  // 13. A 15.6 MB session body whose config holds 5.2 million empty arrays, beside one text.
  {
    std::string arrays = "{\"config\":{\"a\":[[]";
    while (arrays.size() < 15'600'000) arrays += ",[]";
    arrays += "]}}";
    const std::string text = "{\"config\":{\"a\":\"" + std::string(arrays.size() - 20, 'a') + "\"}}";
    auto create = [](std::string body) {
      return [body](const Client& c) { return c.Send("POST", "/api/agent/sessions", body); };
    };
    cases.push_back({13, "session create: 15.6 MB of empty arrays", {nullptr, nullptr, create(arrays)},
                     {nullptr, nullptr, create(text)}});
  }
  // 20-25. Word export shapes whose cost grew faster than their size.
  {
    auto markdown = [](std::string md) {
      return Input{nullptr, nullptr, [md](const Client& c) {
                     return c.Post("/api/agent/md2word/export", Json{{"title", "bench"}, {"markdown", md}, {"html", ""}});
                   }};
    };
    auto html = [](std::string h) { return Input{nullptr, nullptr, [h](const Client& c) { return ExportHtml(c, h); }}; };
    std::string formulas, footnotes, refs;
    for (int i = 0; i < 20'000; ++i) formulas += "$x_{" + std::to_string(i) + "}^2$ ";
    for (int i = 1; i <= 20'000; ++i) {
      refs += "text[^" + std::to_string(i) + "] ";
      footnotes += "[^" + std::to_string(i) + "]: note " + std::to_string(i) + "\n\n";
    }
    footnotes = refs + "\n\n" + footnotes;
    std::string no_dollars = formulas;
    std::replace(no_dollars.begin(), no_dollars.end(), '$', 'x');
    cases.push_back({20, "Word Markdown: 20,000 formulas", markdown(formulas), markdown(no_dollars)});
    std::string attributes = "<p";
    for (int i = 0; i < 60'000; ++i) attributes += " a" + std::to_string(i);
    attributes += ">x</p>";
    cases.push_back({21, "Word HTML: one tag of 60,000 attributes", html(attributes),
                     html("<p>" + Words(attributes.size() - 7) + "</p>")});
    const std::string nested = Repeat("<table><tr><td>", 170) + "x" + Repeat("</td></tr></table>", 170);
    cases.push_back({22, "Word HTML: 170 nested tables", html(nested), html("<p>" + Words(nested.size() - 7) + "</p>")});
    const std::string cells = "<table><tr>" + Repeat("<td>x", 1'000'000);
    cases.push_back({23, "Word HTML: a million cells", html(cells), html("<p>" + Words(cells.size() - 7) + "</p>")});
    const std::string unclosed = "<table><tr>" + Repeat("<td><b>x</td>", 600) + "</tr></table>";
    cases.push_back({24, "Word HTML: 600 cells each with an unclosed b", html(unclosed),
                     html("<p>" + Words(unclosed.size() - 7) + "</p>")});
    cases.push_back({25, "Word Markdown: 20,000 footnotes", markdown(footnotes), markdown(Words(footnotes.size()))});
  }
  return cases;
}

// --- one server program per case -------------------------------------------------------------------

struct CpuAndPeak {
  double cpu_s = 0;
  double peak_mb = 0;
};

// User and system CPU of a process, in seconds.
double CpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts the peak resident memory of a process again from its present size.
void ResetPeak(int pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

struct Measured {
  long status = 0;
  CpuAndPeak cost;
  bool ok = false;
};

// A fresh server program over a fresh data folder, the input's setup, then its request alone.
Measured RunOnce(const Input& input) {
  orv::test::TempDir dir;
  const int port = orv::test::FreePort();
  dir.Write("TobrinAI/static/conf/default.ini",
            "[sys]\nport = " + std::to_string(port) + "\nsecret_key = " + std::string(kSecret) +
                "\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
  if (input.before_start) input.before_start(dir);
  const char* other = std::getenv("ORV_BENCH_SERVER");
  const orv::process::Options options{.program = other && *other ? other : ORV_SERVER_PROGRAM,
                                      .env = {"LOCALAPPDATA=" + dir.path(), "XDG_CACHE_HOME=" + dir.Join("cache")}};
  auto server = orv::bench::StartAndAwaitHealth(options, port);
  if (!server) return {};
  int64_t admin = 1;
  if (auto db = orv::db::Database::Open(dir.Join("TobrinAI/static/sqlite.db"))) {
    auto rows = (*db)->Query("SELECT id FROM users WHERE username = 'admin'");
    if (rows && !rows->empty()) admin = rows->front().Int("id");
  }
  auto token = orv::auth::CreateToken(std::string(kSecret), static_cast<uint64_t>(admin), "admin",
                                      std::chrono::hours(4));
  Measured out;
  if (token) {
    const Client client{port, *token, dir.Join("TobrinAI/static/sqlite.db")};
    if (input.setup) input.setup(client);
    const int pid = server->process->Pid();
    ResetPeak(pid);
    const double cpu_before = CpuSeconds(pid);
    const Answer answer = input.request(client);
    out.status = answer.status;
    out.cost.cpu_s = CpuSeconds(pid) - cpu_before;
    out.cost.peak_mb = static_cast<double>(orv::bench::StatusField(pid, "VmHWM")) / 1024.0;
    out.ok = answer.status != 0;
  }
  orv::bench::Stop(*server);
  return out;
}

// CPU figures of one request on a shared machine only ever come out too high: each input is
// measured kRuns times and its least CPU and least peak kept.
constexpr int kRuns = 3;

Measured LeastOf(const Input& input) {
  Measured least = RunOnce(input);
  for (int i = 1; i < kRuns; ++i) {
    const Measured again = RunOnce(input);
    if (!again.ok) continue;
    least.cost.cpu_s = std::min(least.cost.cpu_s, again.cost.cpu_s);
    least.cost.peak_mb = std::min(least.cost.peak_mb, again.cost.peak_mb);
  }
  return least;
}

std::string StatusText(const Measured& m) { return m.ok ? std::to_string(m.status) : "none"; }

// Ratios of small CPU figures are noise: below 10 ms a figure counts as 10 ms.
double Ratio(double costly, double plain, double floor) { return std::max(costly, floor) / std::max(plain, floor); }

void ReportCases(int64_t only) {
  std::printf("request cost: one request on a fresh server, peak resident memory (VmHWM) and CPU\n");
  std::printf("%-58s %6s %9s %8s | %6s %9s %8s | %6s %6s\n", "input (beside a plain input of the same size)", "status",
              "peak MB", "CPU s", "plain", "peak MB", "CPU s", "x mem", "x CPU");
  for (const Case& c : Cases()) {
    if (only != 0 && c.item != only) continue;
    const Measured costly = LeastOf(c.costly);
    const Measured plain = LeastOf(c.plain);
    std::printf("%d. %-55s %6s %9.1f %8.2f | %6s %9.1f %8.2f | %5.1fx %5.1fx\n", c.item, c.what.c_str(),
                StatusText(costly).c_str(), costly.cost.peak_mb, costly.cost.cpu_s, StatusText(plain).c_str(),
                plain.cost.peak_mb, plain.cost.cpu_s, Ratio(costly.cost.peak_mb, plain.cost.peak_mb, 1),
                Ratio(costly.cost.cpu_s, plain.cost.cpu_s, 0.01));
    std::fflush(stdout);
  }
}

// --- the soak ----------------------------------------------------------------------------------------

struct IdleFigures {
  double heap_mb = 0, rss_mb = 0;
  int threads = 0, descriptors = 0, memory_folders = 0;
};

int CountEntries(const std::string& folder, bool folders_only, int depth) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() == depth && (!folders_only || it->is_directory())) ++n;
  }
  return n;
}

IdleFigures Idle(const std::string& memory_store) {
  IdleFigures f;
  f.heap_mb = static_cast<double>(orv::mem::Heap().in_use) / (1 << 20);
  f.rss_mb = static_cast<double>(orv::bench::ResidentBytes()) / (1 << 20);
  f.threads = orv::bench::ThreadCount();
  f.descriptors = CountEntries("/proc/self/fd", false, 0);
  f.memory_folders = CountEntries(memory_store, true, 1);  // <user>/<memory>
  return f;
}

// A chat provider that answers every completion with the same short stream and keeps nothing,
// so that what the soak finds grown in this process is the server's.
class StreamingProvider {
 public:
  StreamingProvider() {
    orv::http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = orv::Context::Background();
    server_ = std::make_unique<orv::http::Server>(options, [](orv::http::ResponseWriter& w, orv::http::Request&) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      w.Write(R"(data: {"choices":[{"index":0,"delta":{"content":"Hello"}}]})" "\n\n"
              R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n"
              "data: [DONE]\n\n");
    });
    if (server_->Listen()) server_->ServeInBackground();
  }
  ~StreamingProvider() { (void)server_->Shutdown(orv::Context::WithTimeout(orv::Context::Background(), std::chrono::seconds(5))); }
  std::string BaseURL() const { return "http://" + server_->BoundAddress() + "/v1"; }

 private:
  std::unique_ptr<orv::http::Server> server_;
};

struct SoakServer : orv::bench::BenchApp {
  StreamingProvider provider;
  Client client;

  bool Begin() {
    if (!Start()) return false;
    auto admin = server->Database()->Query("SELECT id FROM users WHERE username = 'admin'");
    if (!admin || admin->empty()) return false;
    auto token = orv::auth::CreateToken(server->Settings().Sys.SecretKey,
                                        static_cast<uint64_t>(admin->front().Int("id")), "admin", std::chrono::hours(4));
    if (!token) return false;
    client = {port, *token};
    auto made = client.Post("/api/agent/providers",
                            Json{{"name", "Fake"},
                                 {"base_url", provider.BaseURL()},
                                 {"api_key", "sk-fake"},
                                 {"is_default", true},
                                 {"models", {{{"name", "M1"}, {"model_id", "m1"}, {"is_default", true}}}}});
    return made.status == 200;
  }
  std::string MemoryStore() const { return dir.Join("TobrinAI/static/uploads/memories"); }
};

// One round of the mixed load; the number of requests it sent.
int SoakRound(const Client& c, int round) {
  int n = 0;
  auto count = [&](const Answer&) { ++n; };
  // A session that runs a turn and is deleted.
  const std::string session = NewSession(c);
  ++n;
  count(c.Post("/api/agent/sessions/" + session + "/messages/stream", Json{{"content", "hi"}}));
  count(c.Send("GET", "/api/agent/sessions/" + session + "/messages"));
  count(c.Send("DELETE", "/api/agent/sessions/" + session));
  // A memory with two attachments, one deleted, then the memory.
  auto memory = orv::json::Parse(c.Post("/api/agent/memories", Json{{"content", "soak #t" + std::to_string(round % 50)}}).body);
  ++n;
  const int64_t memory_id = memory ? orv::json::GetInt(*memory, "id") : 0;
  if (memory_id > 0) {
    const std::string path = "/api/agent/memories/" + std::to_string(memory_id);
    auto [type, body] = FileForm("files", "note.txt", std::string(4096, 'n'));
    count(c.Send("POST", path + "/attachments", body, type));
    count(c.Send("POST", path + "/attachments", body, type));
    count(c.Send("GET", "/api/agent/memories?tags=t1"));
    count(c.Send("DELETE", path));
  }
  // A small chat import preview, lists, and requests the server refuses.
  count(c.Upload("/api/agent/sessions/import/preview", "chat.json",
                 R"({"messages":[{"localType":1,"senderUsername":"a","content":"hello"},{"type":"图片消息"}]})"));
  count(c.Send("GET", "/api/agent/mcp-servers"));
  count(c.Send("GET", "/api/agent/sessions"));
  count(c.Send("POST", "/api/agent/memories", "{not json"));
  count(c.Send("GET", "/api/agent/sessions/no-such-session/messages"));
  count(c.Send("GET", "/health"));
  return n;
}

void PrintIdle(const char* when, const IdleFigures& f) {
  std::printf("  %-7s heap in use %7.1f MB  resident %7.1f MB  threads %3d  descriptors %3d  memory folders %d\n",
              when, f.heap_mb, f.rss_mb, f.threads, f.descriptors, f.memory_folders);
}

bool Soak(int64_t seconds) {
  auto* app = new SoakServer();  // lives until the process ends, as the benchmarks' servers do
  if (!app->Begin()) return false;
  const orv::mem::FreedMemoryReturner returner;  // as the server's own main runs it
  constexpr int kClients = 4;
  std::atomic<int64_t> requests{0};
  auto load = [&](std::chrono::seconds length) {
    const auto end = Clock::now() + length;
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        for (int round = t; Clock::now() < end; round += kClients) requests += SoakRound(app->client, round);
      });
    }
    for (auto& t : clients) t.join();
  };
  // A few seconds of the same load first, so that every lazy part (the database's reader
  // connections, the clients' pools) is made before the idle figures are taken.
  load(std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::seconds(12));
  const IdleFigures before = Idle(app->MemoryStore());
  requests = 0;
  load(std::chrono::seconds(seconds));
  // Idle long enough for the returner to look twice.
  std::this_thread::sleep_for(std::chrono::seconds(25));
  const IdleFigures after = Idle(app->MemoryStore());

  std::printf("soak: %lld s of mixed load from %d clients, %lld requests; at idle before and after\n",
              static_cast<long long>(seconds), kClients, static_cast<long long>(requests.load()));
  PrintIdle("before", before);
  PrintIdle("after", after);
  std::printf("  change  heap %+.1f MB, resident %+.1f MB, threads %+d, descriptors %+d, memory folders %+d"
              "  (goal: within 10 MB, counts back to idle)\n",
              after.heap_mb - before.heap_mb, after.rss_mb - before.rss_mb, after.threads - before.threads,
              after.descriptors - before.descriptors, after.memory_folders - before.memory_folders);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t only = 0, soak_seconds = 120;
  orv::bench::TakeSizeOptions(argc, argv, {{"only", &only, 0}, {"soak-seconds", &soak_seconds, 0}});
  std::signal(SIGPIPE, SIG_IGN);
  ReportCases(only);
  if (soak_seconds > 0 && !Soak(soak_seconds)) {
    std::fprintf(stderr, "request_cost_bench: the soak's server did not start\n");
    return 1;
  }
  return 0;
}
