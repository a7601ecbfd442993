/*
 * Keeps a per-server cache of runtime items for installed agents and merges it into the runtime
 * list. A detection has two stages: a command lookup fills the cache with items marked "checking"
 * and returns them, then a background task checks the found commands in parallel and replaces
 * their cached items as answers arrive. Detached tasks share the State by pointer: mode_mu guards
 * the switches, cache_mu the cache and tasks_mu the task count. Destruction cancels the tasks'
 * context and waits for the count to reach zero.
 */
#include "modules/agent/runtime/local_agents.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "modules/agent/runtime/acp/detect.h"
#include "modules/agent/profiles/profiles.h"
#include "platform/core/time.h"

namespace orv::agent::runtime {

namespace {

using namespace std::chrono_literals;

constexpr auto kWarmupDelay = 6s;
// One deadline for all the checks of a detection together, counted from the start of the
// background stage.
constexpr auto kDetectionDeadline = 60s;

}  // namespace

// The detection state of one server. Background tasks (warm-up, detections) hold it too.
struct LocalAgentDetection::State {
  // Mode lock: whether detection runs at all (local-agent mode), the warm-up switch and the
  // pending warm-ups.
  std::mutex mode_mu;
  bool enabled = false;
  bool warmup = true;

  // Cache lock: the detection cache. Taken after the mode lock, never before it.
  std::mutex cache_mu;
  std::vector<Json> cached;
  // Set after the command lookup and again when the last full check is in. MergeCachedLocalAgents
  // writes it over the items' own "checked_at".
  std::optional<Time> last_detection;
  // Tested and set in one hold of the cache lock, so that of two simultaneous requests one starts
  // a detection and the other gets the cached items.
  bool in_progress = false;

  // Background tasks run under this context and are counted, so that the end of the server
  // can end them and wait.
  ContextPtr tasks = Context::WithCancel(Context::Background());
  // Derived from tasks, so the end of the server ends warm-ups too. Cancelling this one alone
  // leaves running detections untouched, as they derive from tasks directly.
  ContextPtr warmups = Context::WithCancel(tasks);  // pending warm-ups; under the mode lock
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  int running = 0;
};

namespace {

using State = LocalAgentDetection::State;

std::shared_ptr<State> StateOf(const ::orv::contract::ModuleContext& ctx) {
  return ctx.Service<LocalAgentDetection>().state();
}

// Runs fn in a background task counted on the state.
void StartTask(const std::shared_ptr<State>& state, std::function<void()> fn) {
  {
    // Counted before the thread exists. If the thread counted itself, the destructor could see
    // zero and return while a task was about to start.
    std::lock_guard lock(state->tasks_mu);
    ++state->running;
  }
  // Nobody joins the detached thread. Its own shared_ptr keeps the mutex and the condition
  // variable alive until it has left them, even when the destructor has stopped waiting.
  std::thread([state, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(state->tasks_mu);
    if (--state->running == 0) state->tasks_cv.notify_all();
  }).detach();
}

bool FlagOf(State& state) {
  std::lock_guard lock(state.mode_mu);
  return state.enabled;
}

// ---- runtime items ----

Json BuiltinItem() {
  return Json{{"name", kBuiltinName}, {"label", "Zede"}, {"description", "系统内置 Agent"}, {"is_default", true},
              {"checked", true},      {"available", true}, {"capabilities", Json::object()}};
}

// With checked false the item carries no "available", "checking", "status" or "error", so a client
// can tell an agent not looked for from one that is unavailable.
Json ProfileItem(const acp::Profile& p, bool checked) {
  Json item{{"name", p.ID},
            {"label", p.Name},
            {"description", p.Description},
            {"is_default", false},
            {"checked", checked}};
  if (checked) item["available"] = p.Available;
  item["capabilities"] = p.AgentCapabilities ? *p.AgentCapabilities : Json(nullptr);
  item["logo"] = p.Logo;
  item["install_guide"] = p.InstallGuide;
  item["homepage"] = p.Homepage;
  if (!checked) return item;
  item["checking"] = false;
  item["status"] = p.Available ? "available" : "unavailable";
  if (!p.Version.empty()) item["version"] = p.Version;
  if (p.ProtocolVersion) item["protocol_version"] = *p.ProtocolVersion;
  if (p.AgentInfo) item["agent_info"] = *p.AgentInfo;
  item["error"] = p.Error;
  return item;
}

std::string NameOf(const Json& item) { return json::GetString(item, "name"); }

// Runtime items are maps: their keys go out in ascending order.
std::vector<Json> AsMaps(std::vector<Json> items) {
  for (auto& item : items) item = json::SortedKeys(item);
  return items;
}

// Copies the cache under the lock and merges without it. An empty cache during a detection means
// the command lookup is still going on, so every external item becomes "checking". Otherwise
// cached keys overwrite those of the item with the same name, and cached entries without such an
// item are ignored.
void MergeCachedLocalAgents(State& state, std::vector<Json>& items) {
  std::vector<Json> copies;
  std::optional<Time> last;
  bool in_progress;
  {
    std::lock_guard lock(state.cache_mu);
    copies = state.cached;
    last = state.last_detection;
    in_progress = state.in_progress;
  }
  if (copies.empty()) {
    if (!in_progress) return;
    for (auto& item : items)
      if (NameOf(item) != kBuiltinName) item["checking"] = true;
    return;
  }
  for (auto& copy : copies) {
    if (last) copy["checked_at"] = last->RFC3339();
    for (auto& item : items) {
      if (NameOf(item) != NameOf(copy)) continue;
      for (auto& [key, value] : copy.items()) item[key] = value;
    }
  }
}

// ---- detection ----

// Keys of a previous result kept while the profile's new check runs.
bool Keepable(const Json& value) {
  if (value.is_null()) return false;
  return !value.is_string() || !value.get<std::string>().empty();
}

// Replaces an existing entry whole and adds none, so a check that ends after the cache was cleared
// does not bring its item back.
void UpdateCachedRuntimeProfile(State& state, const Json& item) {
  std::lock_guard lock(state.cache_mu);
  for (auto& cached : state.cached)
    if (NameOf(cached) == NameOf(item)) cached = item;
}

void CompleteLocalAgentDetection(const std::shared_ptr<State>& state, const std::vector<acp::Profile>& profiles) {
  auto deadline = Context::WithTimeout(state->tasks, kDetectionDeadline);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<acp::Profile> answers;
  std::vector<std::thread> checks;
  for (const auto& p : profiles) {
    if (!p.Available) continue;
    // The profile is copied, but the deadline, mutex, queue and condition variable are captured by
    // reference: the threads must be joined before this function returns.
    checks.emplace_back([&, p] {
      acp::Profile checked = acp::Detect(deadline, p);
      std::lock_guard lock(mu);
      answers.push_back(std::move(checked));
      cv.notify_one();
    });
  }
  // Takes one answer per started thread in order of completion, so a fast agent's result shows
  // while slow ones still run. The wait has no timeout of its own and relies on acp::Detect
  // returning.
  for (size_t received = 0; received < checks.size(); ++received) {
    acp::Profile checked;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !answers.empty(); });
      checked = std::move(answers.front());
      answers.pop_front();
    }
    Json item = ProfileItem(checked, true);
    item["checked_at"] = Time::Now().RFC3339();
    UpdateCachedRuntimeProfile(*state, item);
  }
  for (auto& t : checks) t.join();
  std::lock_guard lock(state->cache_mu);
  state->in_progress = false;
  state->last_detection = Time::Now();
}

std::vector<Json> StartDetection(const std::shared_ptr<State>& state) {
  if (!FlagOf(*state)) return {};
  std::vector<Json> previous;
  {
    std::lock_guard lock(state->cache_mu);
    if (state->in_progress) return AsMaps(state->cached);
    previous = state->cached;
    state->in_progress = true;
  }
  std::map<std::string, Json> by_name;
  for (auto& item : previous) by_name[NameOf(item)] = item;

  // Runs without a lock, so the runtime list stays readable during the lookup.
  std::vector<acp::Profile> profiles = acp::DetectCommands();
  Time now = Time::Now();
  std::vector<Json> items;
  for (const auto& p : profiles) {
    Json item = ProfileItem(p, true);
    if (p.Available) {
      if (auto prev = by_name.find(p.ID); prev != by_name.end()) {
        // Shows what the last check learned until the new one answers: a cached version "1.2"
        // stays visible while the item reads "checking".
        for (const char* key : {"version", "protocol_version", "agent_info", "capabilities"})
          if (auto v = prev->second.find(key); v != prev->second.end() && Keepable(*v)) item[key] = *v;
      }
      item["checking"] = true;
      item["status"] = "checking";
    }
    item["checked_at"] = now.RFC3339();
    items.push_back(std::move(item));
  }
  {
    std::lock_guard lock(state->cache_mu);
    // The cache must be filled before the task starts, because the task's updates find their items
    // by name in it.
    state->cached = items;
    state->last_detection = now;
  }
  StartTask(state, [state, profiles] { CompleteLocalAgentDetection(state, profiles); });
  return AsMaps(std::move(items));
}

void ClearLocalAgentCache(State& state) {
  std::lock_guard lock(state.cache_mu);
  state.cached.clear();
  state.last_detection.reset();
  state.in_progress = false;
}

// Called under the mode lock.
void StartWarmup(const std::shared_ptr<State>& state) {
  // Holds the context current at the start, since CancelLocalAgentWarmup puts a new one in the
  // member. StartDetection tests the mode again, so a warm-up whose mode was switched off
  // meanwhile does nothing.
  StartTask(state, [state, cancelled = state->warmups] {
    if (cancelled->WaitFor(kWarmupDelay)) return;
    StartDetection(state);
  });
}

}  // namespace

// ---- the server's detection ----

LocalAgentDetection::LocalAgentDetection() : state_(std::make_shared<State>()) {}

LocalAgentDetection::~LocalAgentDetection() {
  state_->tasks->Cancel();
  std::unique_lock lock(state_->tasks_mu);
  state_->tasks_cv.wait(lock, [&] { return state_->running == 0; });
}

std::vector<Json> RuntimeList(const ::orv::contract::ModuleContext& ctx) {
  auto state = StateOf(ctx);
  std::vector<Json> items{BuiltinItem()};
  if (ctx.Service<kit::RuntimeRegistry>().LocalAgents())
    for (const auto& p : acp::Profiles()) items.push_back(ProfileItem(p, false));
  MergeCachedLocalAgents(*state, items);
  std::stable_partition(items.begin(), items.end(), [](const Json& item) { return NameOf(item) == kBuiltinName; });
  return AsMaps(std::move(items));
}

// Each call with enabled true schedules a warm-up, even if the mode was on already. The mode lock
// is held throughout, so the flag and the cleared cache change as one step for others taking it.
void ConfigureLocalAgents(const ::orv::contract::ModuleContext& ctx, bool enabled) {
  ctx.Service<kit::RuntimeRegistry>().SetLocalAgents(enabled);
  auto state = StateOf(ctx);
  std::lock_guard lock(state->mode_mu);
  state->enabled = enabled;
  if (!enabled) return ClearLocalAgentCache(*state);  // mode lock, then cache lock
  if (state->warmup) StartWarmup(state);
}

bool LocalAgentsAvailable(const ::orv::contract::ModuleContext& ctx) {
  return ctx.Service<kit::RuntimeRegistry>().LocalAgents();
}

std::vector<Json> StartLocalAgentDetection(const ::orv::contract::ModuleContext& ctx) {
  return StartDetection(StateOf(ctx));
}

// Takes effect at the next ConfigureLocalAgents call; a warm-up already pending is not withdrawn.
void SetLocalAgentWarmup(const ::orv::contract::ModuleContext& ctx, bool enabled) {
  auto state = StateOf(ctx);
  std::lock_guard lock(state->mode_mu);
  state->warmup = enabled;
}

void CancelLocalAgentWarmup(const ::orv::contract::ModuleContext& ctx) {
  auto state = StateOf(ctx);
  std::lock_guard lock(state->mode_mu);
  state->warmups->Cancel();
  // A cancelled context stays cancelled, so later warm-ups need a new one or they would end at
  // once.
  state->warmups = Context::WithCancel(state->tasks);
}

}  // namespace orv::agent::runtime
