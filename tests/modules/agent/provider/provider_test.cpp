/*
 * Exercises the model provider routes end to end, then the catalogue sync that fills their tables.
 * The route tests change a provider by request and check the answer, a fresh listing, or the
 * stored row where the answer hides a value, as with keys. Built-in, custom and remote-managed
 * providers follow different rules on what a request may change, but share one default flag, which
 * moves from one to another. The sync tests call the sync directly on a seeded database, with SQL
 * edits standing for what users changed.
 */
#include <gtest/gtest.h>

#include "common/secret/secret.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/provider/provider.h"
#include "support/backoffice_fixture.h"
#include "support/seeded_db.h"

namespace orv::test {
namespace {

namespace catalog = agent::modelcatalog;
using agent::model::Provider;

class ProviderRoutesTest : public BackofficeTest {
 protected:
  Json List() { return Ok("GET", "/api/agent/providers"); }

  // Fetches the list anew on each call, so it shows the state after the latest change. A miss
  // records a failure without stopping the test and gives an empty object.
  Json ByCatalogID(const std::string& catalog_id) {
    for (const auto& p : List()) {
      if (p["catalog_id"] == catalog_id) return p;
    }
    ADD_FAILURE() << "no provider " << catalog_id;
    return Json::object();
  }

  std::string Path(const Json& provider) { return "/api/agent/providers/" + std::to_string(provider["id"].get<int64_t>()); }

  // Reads the row past the routes, which give out only a mask in place of a key.
  Provider Stored(int64_t id) {
    auto p = db::FindById(DB(), agent::model::ProviderModel(), id);
    EXPECT_TRUE(p);
    return p.value_or(Provider{});
  }

  std::string OpenedKey(int64_t id) {
    auto key = agent::provider::OpenAPIKey(server_.server().Context().Service<secret::KeyCache>(), Stored(id));
    EXPECT_TRUE(key) << key.error().message;
    return key.value_or("");
  }

  // "a*,b": the model ids of an answered provider, the default ones starred.
  static std::string Models(const Json& provider) {
    std::string out;
    for (const auto& m : provider["models"])
      out += (out.empty() ? "" : ",") + m["model_id"].get<std::string>() + (m["is_default"] == true ? "*" : "");
    return out;
  }

  // A key in extra replaces the default value as a whole; nested values are not merged. The
  // defaults alone make a valid provider without models. Ok acts as administrator, since a plain
  // user may not create one.
  Json Custom(const Json& extra = Json::object()) {
    Json body = {{"name", "Mine"}, {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", "sk-mine"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return Ok("POST", "/api/agent/providers", body);
  }
};

TEST_F(ProviderRoutesTest, FirstStartCopiesTheCatalogue) {
  auto r = Call("GET", "/api/agent/providers", user_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json list = Parse(r);
  const auto providers = catalog::Providers();
  ASSERT_EQ(list.size(), providers.size());
  for (size_t i = 0; i < providers.size(); ++i) {
    const Json& p = list[i];
    SCOPED_TRACE(providers[i].id);
    EXPECT_EQ(p["catalog_id"], providers[i].id);
    EXPECT_EQ(p["name"], providers[i].name);
    EXPECT_EQ(p["base_url"], providers[i].api);
    EXPECT_EQ(p["provider_type"], providers[i].protocol);
    // On first start deepseek carries the default flag, although like the others it is disabled
    // and has no key.
    EXPECT_EQ(p["is_default"], providers[i].id == "deepseek");
    EXPECT_EQ(p["is_enabled"], false);
    EXPECT_EQ(p["api_key"], "");
    EXPECT_EQ(p["configured"], false);
    EXPECT_EQ(p["is_builtin"], true);
    EXPECT_EQ(p["is_remote_managed"], false);
    ASSERT_EQ(p["models"].size(), providers[i].models.size());
    for (size_t k = 0; k < providers[i].models.size(); ++k) {
      const Json& m = p["models"][k];
      EXPECT_EQ(m["model_id"], providers[i].models[k].id);
      EXPECT_EQ(m["is_default"], providers[i].models[k].id == providers[i].default_model);
      EXPECT_EQ(m["extra"], Json({{"catalog_provider_id", providers[i].id}}));
    }
    // Pins the shape of the answer: a field added or dropped fails here, even one that is not
    // checked by name above.
    EXPECT_EQ(p.size(), 14u);
  }
}

TEST_F(ProviderRoutesTest, KeyIsSealedMaskedAndKeptWhenTheMaskComesBack) {
  Json deepseek = ByCatalogID("deepseek");
  Json body = {{"api_key", "sk-test"}, {"is_enabled", true}};
  // The role is checked before the body: the create request below lacks a base URL and a key, yet
  // a plain user gets 403 and not the 400 an administrator would see.
  EXPECT_EQ(Call("PUT", Path(deepseek), user_, body).status, 403);
  EXPECT_EQ(Call("POST", "/api/agent/providers", user_, Json{{"name", "x"}}).status, 403);
  EXPECT_EQ(Call("DELETE", Path(deepseek), user_).status, 403);

  Json saved = Ok("PUT", Path(deepseek), body);
  EXPECT_EQ(saved["is_enabled"], true);
  // The mask is eight asterisks for the seven characters of sk-test and also for the six of sk-old
  // below, so it gives away no length.
  EXPECT_EQ(saved["api_key"], "********");
  EXPECT_EQ(saved["configured"], true);
  const int64_t id = deepseek["id"];
  EXPECT_TRUE(secret::IsSealed(Stored(id).api_key)) << Stored(id).api_key;
  EXPECT_EQ(OpenedKey(id), "sk-test");

  // The edit dialog sends the mask back: the stored key stays.
  Json again = Ok("PUT", Path(deepseek), {{"api_key", "********"}, {"is_enabled", false}});
  EXPECT_EQ(again["is_enabled"], false);
  EXPECT_EQ(OpenedKey(id), "sk-test");

  // A key stored in the clear by an older version reads back and is sealed on its next save.
  ASSERT_TRUE(DB().Exec("UPDATE agent_model_providers SET api_key = 'sk-old' WHERE id = ?", {db::V(id)}));
  EXPECT_EQ(ByCatalogID("deepseek")["api_key"], "********");
  Ok("PUT", Path(deepseek), {{"is_enabled", true}});
  EXPECT_TRUE(secret::IsSealed(Stored(id).api_key));
  EXPECT_EQ(OpenedKey(id), "sk-old");
}

TEST_F(ProviderRoutesTest, CreateChecksItsFields) {
  struct Case {
    Json body;
    std::string detail;
  };
  // Name and base URL are checked before the key: the first case lacks a key as well but is told
  // only about the other two. The mask counts as no key here, since a new provider has no stored
  // key it could stand for.
  const Case refused[] = {
      {{{"base_url", "http://h"}}, "供应商名称和 Base URL 不能为空"},
      {{{"name", "n"}, {"base_url", "http://h"}}, "API Key 不能为空"},
      {{{"name", "n"}, {"base_url", "http://h"}, {"api_key", ""}}, "API Key 不能为空"},
      {{{"name", "n"}, {"base_url", "http://h"}, {"api_key", "********"}}, "API Key 不能为空"},
      {{{"name", 5}, {"base_url", "http://h"}, {"api_key", "k"}}, "请求参数错误：字段 \"name\" 应为 string"},
  };
  for (const auto& c : refused) {
    auto r = Call("POST", "/api/agent/providers", admin_, c.body);
    EXPECT_EQ(r.status, 400) << json::Dump(c.body);
    EXPECT_EQ(Detail(r), c.detail) << json::Dump(c.body);
  }
  EXPECT_EQ(Detail(Call("POST", "/api/agent/providers", admin_, std::string("[1]"))), "请求参数错误");

  // An empty provider_type becomes openai-compatible, and the sent catalog_id is dropped, so a
  // custom provider cannot pass for the built-in deepseek. With no model flagged, the first one
  // becomes the default.
  Json made = Custom({{"is_enabled", false},
                      {"provider_type", ""},
                      {"catalog_id", "deepseek"},
                      {"models", {{{"name", "A"}, {"model_id", "a"}, {"extra", {{"temperature", 0.2}}}},
                                  {{"name", "B"}, {"model_id", "b"}},
                                  {{"name", "C"}, {"model_id", "c"}}}}});
  EXPECT_EQ(made["is_enabled"], false);
  EXPECT_EQ(made["provider_type"], "openai-compatible");
  EXPECT_EQ(made["catalog_id"], "");
  EXPECT_EQ(made["is_builtin"], false);
  EXPECT_EQ(Models(made), "a*,b,c");
  EXPECT_EQ(made["models"][0]["extra"], Json({{"temperature", 0.2}}));
  EXPECT_EQ(made["models"][1]["extra"], nullptr);
  EXPECT_EQ(Stored(made["id"]).is_enabled, false);

  // A new default provider takes the flag from every other.
  Json flagged = Custom({{"is_default", true}});
  int defaults = 0;
  // Each comparison adds 0 or 1, so this counts the flagged providers.
  for (const auto& p : List()) defaults += p["is_default"] == true;
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(ByCatalogID("deepseek")["is_default"], false);
  EXPECT_EQ(flagged["is_default"], true);
}

TEST_F(ProviderRoutesTest, BuiltinProvidersFollowTheCatalogue) {
  Json deepseek = ByCatalogID("deepseek");
  // Enabling a built-in provider needs a key; none is stored yet and the request sends an empty
  // one.
  auto keyless = Call("PUT", Path(deepseek), admin_, Json{{"is_enabled", true}, {"api_key", ""}});
  EXPECT_EQ(keyless.status, 400);
  EXPECT_EQ(Detail(keyless), "API Key 不能为空");

  // Name and base URL belong to the catalogue, so the sent ones are ignored without an error. The
  // one-entry models list does not replace the stored list; it only moves the default flag to
  // deepseek-chat.
  Json saved = Ok("PUT", Path(deepseek), {{"name", "Renamed"}, {"base_url", "http://elsewhere"}, {"api_key", "k"},
                                          {"models", {{{"model_id", "deepseek-chat"}, {"is_default", true}}}}});
  EXPECT_EQ(saved["name"], deepseek["name"]);
  EXPECT_EQ(saved["base_url"], deepseek["base_url"]);
  EXPECT_EQ(saved["models"].size(), deepseek["models"].size()) << "the list itself is never edited";
  for (const auto& m : saved["models"]) EXPECT_EQ(m["is_default"], m["model_id"] == "deepseek-chat");

  // A flagged id the provider lacks leaves it without a default model; no flag changes nothing.
  Ok("PUT", Path(deepseek), {{"models", {{{"model_id", "nope"}, {"is_default", true}}}}});
  EXPECT_EQ(Models(ByCatalogID("deepseek")).find('*'), std::string::npos);
  Ok("PUT", Path(deepseek), {{"models", {{{"model_id", "deepseek-chat"}}}}});
  EXPECT_EQ(Models(ByCatalogID("deepseek")).find('*'), std::string::npos);

  // Refused for the kind of provider and not for the role: even the administrator cannot delete
  // it.
  auto gone = Call("DELETE", Path(deepseek), admin_);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(Detail(gone), "内置供应商不能删除");
}

TEST_F(ProviderRoutesTest, CustomModelsAreReplacedKeepingTheirRows) {
  Json made = Custom({{"models", {{{"name", "A"}, {"model_id", "a"}}, {{"name", "B"}, {"model_id", "b"}}}}});
  // Kept to show that b's row survives the replacement below, where it is matched by model_id
  // although its name and position change.
  const int64_t b_id = made["models"][1]["id"];

  Json renamed = Ok("PUT", Path(made), {{"name", "Renamed"}, {"base_url", ""}});
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["base_url"], made["base_url"]) << "an empty text keeps the stored value";
  EXPECT_EQ(Models(renamed), "a*,b") << "no models key: untouched";

  // The list goes from a, b to b, c: a is removed, b keeps its row but is renamed and comes first,
  // and c is added. The flag follows the request, so b takes over from a as default.
  Json replaced = Ok("PUT", Path(made), {{"models", {{{"name", "B2"}, {"model_id", "b"}, {"is_default", true}},
                                                     {{"name", "C"}, {"model_id", "c"}}}}});
  EXPECT_EQ(Models(replaced), "b*,c");
  EXPECT_EQ(replaced["models"][0]["id"], b_id);
  EXPECT_EQ(replaced["models"][0]["name"], "B2");

  // An empty array is a real value and removes the models, unlike a missing key, which leaves them
  // alone.
  EXPECT_EQ(Models(Ok("PUT", Path(made), {{"models", Json::array()}})), "");

  Custom({{"models", {{{"model_id", "x"}}}}});
  EXPECT_EQ(Ok("DELETE", Path(made)), Json({{"success", true}}));
  auto orphans = DB().Query("SELECT id FROM agent_model_configs WHERE provider_id = ?", {db::V(made["id"].get<int64_t>())});
  ASSERT_TRUE(orphans);
  EXPECT_TRUE(orphans->empty());
}

TEST_F(ProviderRoutesTest, AProviderTakesAtMostAThousandModels) {
  auto models = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"name", "m"}, {"model_id", "m" + std::to_string(i)}});
    return list;
  };
  Json made = Custom({{"models", models(1000)}});
  EXPECT_EQ(made["models"].size(), 1000u);
  // The other fields would do for a create, so the count, one above the 1000 accepted before, is
  // the only reason left to refuse.
  const Json over = {{"name", "More"}, {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", "sk"}, {"models", models(1001)}};
  for (const std::string method : {"POST", "PUT"}) {
    auto r = Call(method, method == "POST" ? "/api/agent/providers" : Path(made), admin_, over);
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(Detail(r), "模型数量超过上限：最多 1000 个") << method;
  }
  for (const auto& p : List()) {
    if (p["id"] == made["id"]) {
      EXPECT_EQ(p["models"].size(), 1000u) << "the refused update changed nothing";
    }
  }
}

TEST_F(ProviderRoutesTest, UnknownProviderIds) {
  // Malformed ids and well-formed ones without a row give the same 404, so a bad id is not
  // answered as a bad request.
  for (const std::string id : {"abc", "999999", "1.5", "-1"}) {
    for (const std::string method : {"PUT", "DELETE"}) {
      auto r = Call(method, "/api/agent/providers/" + id, admin_, Json::object());
      EXPECT_EQ(r.status, 404) << method << " " << id;
      EXPECT_EQ(Detail(r), "模型供应商不存在");
    }
  }
}

TEST_F(ProviderRoutesTest, RemoteManagedProvider) {
  // This route takes model ids as plain strings, not as objects, and needs no name, URL or key.
  // The call makes m1 the default, which the next steps depend on.
  auto early = Call("PUT", "/api/agent/providers/remote-managed", admin_,
                    Json{{"models", {"m1"}}, {"default_model", "m1"}});
  ASSERT_EQ(early.status, 200) << early.body;

  auto mixed = Call("PUT", "/api/agent/providers/remote-managed", admin_,
                    Json{{"models", {"m1", "", 5, "m2"}}, {"initial_default_model", "m2"}});
  EXPECT_EQ(mixed.status, 400);
  // The position counts from zero and includes the empty string: 5 is the third entry, so
  // models[2].
  EXPECT_EQ(Detail(mixed), "请求参数错误：字段 \"models[2]\" 应为 string");
  // The empty id is skipped, which leaves m1 and m2, and initial_default_model does not override a
  // default that already exists. The provider counts as configured even though its api_key is
  // empty.
  Json fed = Ok("PUT", "/api/agent/providers/remote-managed",
                {{"models", {"m1", "", "m2"}}, {"initial_default_model", "m2"}});
  EXPECT_EQ(Models(fed), "m1*,m2") << "the default chosen earlier stays";
  EXPECT_EQ(fed["configured"], true);
  EXPECT_EQ(fed["is_remote_managed"], true);
  EXPECT_EQ(fed["is_builtin"], true);
  EXPECT_EQ(fed["api_key"], "");
  EXPECT_EQ(fed["provider_type"], "remote-managed");

  // The ordinary route can choose the default provider and model here too, while the sent name is
  // ignored as for a catalogue provider.
  Json chosen = Ok("PUT", Path(fed), {{"is_default", true}, {"name", "ignored"},
                                      {"models", {{{"model_id", "m2"}, {"is_default", true}}}}});
  EXPECT_EQ(Models(chosen), "m1,m2*");
  EXPECT_EQ(chosen["is_default"], true);
  EXPECT_EQ(chosen["name"], "OrvaneAI");
  EXPECT_EQ(ByCatalogID("deepseek")["is_default"], false);

  // A flagged id the provider lacks is an error here, whereas a catalogue provider accepts it and
  // ends up without a default. The feed below is as strict: m7 is not among the models sent with
  // it.
  auto unknown = Call("PUT", Path(fed), admin_, Json{{"models", {{{"model_id", "m9"}, {"is_default", true}}}}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Detail(unknown), "远程模型不存在");
  auto bad_default = Call("PUT", "/api/agent/providers/remote-managed", admin_,
                          Json{{"models", {"m1"}}, {"default_model", "m7"}});
  EXPECT_EQ(Detail(bad_default), "远程模型不存在");

  EXPECT_EQ(Detail(Call("DELETE", Path(fed), admin_)), "内置供应商不能删除");
}

// The start-up sync on its own database: what a user changed survives the next start.
TEST(CatalogSyncTest, SecondStartKeepsTheUsersChoices) {
  SeededDB seeded;
  auto& db = seeded.Open();
  ASSERT_TRUE(agent::provider::SyncCatalogProviders(db));
  auto deepseek = db::Query(db, agent::model::ProviderModel()).Where("catalog_id = ?", {db::V("deepseek")}).First();
  ASSERT_TRUE(deepseek);
  const auto catalog_deepseek = *catalog::ProviderByID("deepseek");
  // Picks a model that is not the catalogue's default: the first one, or the last when the first
  // is the default. This needs at least two models in the entry.
  const std::string other_model = catalog_deepseek.models.front().id == catalog_deepseek.default_model
                                      ? catalog_deepseek.models.back().id
                                      : catalog_deepseek.models.front().id;
  seeded.Exec("UPDATE agent_model_providers SET api_key = 'enc:v1:x', is_enabled = 1, name = 'Old', base_url = 'http://old' "
              "WHERE catalog_id = 'deepseek'");
  // The comparison gives 1 for the chosen model and 0 for the provider's others, so one statement
  // moves the flag.
  ASSERT_TRUE(db.Exec("UPDATE agent_model_configs SET is_default = (model_id = ?) WHERE provider_id = ?",
                      {db::V(other_model), db::V(deepseek->id)}));
  // A model the catalogue has and the database lost comes back (flagged: it is the default one).
  ASSERT_TRUE(db.Exec("DELETE FROM agent_model_configs WHERE provider_id = ? AND model_id = ?",
                      {db::V(deepseek->id), db::V(catalog_deepseek.default_model)}));
  // A model the catalogue does not know. The sync adds what is missing but must not delete what it
  // does not recognise, as the last check confirms.
  seeded.Exec("INSERT INTO agent_model_configs (provider_id, name, model_id, is_default) "
              "SELECT id, 'Gone', 'gone-model', 0 FROM agent_model_providers WHERE catalog_id = 'deepseek'");
  const size_t providers_before = seeded.Rows("SELECT id FROM agent_model_providers").size();

  ASSERT_TRUE(agent::provider::SyncCatalogProviders(db));
  auto after = db::FindById(db, agent::model::ProviderModel(), deepseek->id);
  ASSERT_TRUE(after);
  // The key and both provider flags stay as they were, while name and base URL belong to the
  // catalogue and are written back over the edits.
  EXPECT_EQ(after->api_key, "enc:v1:x");
  EXPECT_TRUE(after->is_enabled);
  EXPECT_TRUE(after->is_default);
  EXPECT_EQ(after->name, catalog_deepseek.name);
  EXPECT_EQ(after->base_url, catalog_deepseek.api);
  EXPECT_EQ(seeded.Rows("SELECT id FROM agent_model_providers").size(), providers_before);
  std::string defaults;
  for (const auto& row : seeded.Rows("SELECT model_id FROM agent_model_configs WHERE is_default = 1 AND provider_id = " +
                                     std::to_string(deepseek->id) + " ORDER BY id"))
    defaults += row.Text("model_id") + ";";
  // The user's choice keeps its flag and the restored model brings its own, so two rows are
  // flagged. Ordered by id, the re-added row comes last.
  EXPECT_EQ(defaults, other_model + ";" + catalog_deepseek.default_model + ";");
  EXPECT_EQ(seeded.Rows("SELECT id FROM agent_model_configs WHERE model_id = 'gone-model'").size(), 1u);
}

TEST(CatalogSyncTest, AnExistingDefaultProviderKeepsTheFlag) {
  SeededDB seeded;
  auto& db = seeded.Open();
  // Tables the catalogue has not reached yet, with a default provider of their own.
  seeded.Exec("DELETE FROM agent_model_configs");
  seeded.Exec("DELETE FROM agent_model_providers");
  seeded.Exec("INSERT INTO agent_model_providers (catalog_id, name, base_url, api_key, is_default, is_enabled) "
              "VALUES ('tobrin-ai', 'OrvaneAI', '', '', 1, 1)");
  // With no default in the tables the sync would flag deepseek; here the flag is already taken, so
  // deepseek has to arrive without it and the row inserted above stays the only default.
  ASSERT_TRUE(agent::provider::SyncCatalogProviders(db));
  auto defaults = seeded.Rows("SELECT catalog_id FROM agent_model_providers WHERE is_default = 1");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].Text("catalog_id"), "tobrin-ai");
}

}  // namespace
}  // namespace orv::test
