#pragma once
// Where a run's model comes from when nothing was chosen, and the remote-managed provider:
// the one provider record whose model list mirrors the models the model gateway offers. Its
// address and key are supplied at run time and never stored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/model/provider.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::modelsource {

inline constexpr std::string_view kRemoteManagedCatalogID = "tobrin-ai";
inline constexpr std::string_view kRemoteManagedName = "OrvaneAI";
inline constexpr std::string_view kRemoteManagedType = "remote-managed";

inline constexpr std::string_view kNotSynced = "OrvaneAI远程模型尚未同步";
inline constexpr std::string_view kNoSuchRemoteModel = "远程模型不存在";

bool IsRemoteManaged(const model::Provider& p);

// Makes the remote-managed provider (created on first call) hold exactly the given model names
// (trimmed, blanks and repeats dropped, first order kept); returns it with its models.
Result<model::Provider> SyncRemoteManaged(db::Database& db, const std::vector<std::string>& names,
                                          std::string_view initial_default_model);

// Sets whether the remote-managed provider is the default provider (when make_default is
// given) and which of its models is the default (when default_model is not blank). Fails with
// kNotSynced before the first sync, kNoSuchRemoteModel for a model it does not hold.
Result<model::Provider> SetRemoteManagedDefaults(db::Database& db, std::optional<bool> make_default,
                                                 std::string_view default_model);

// The enabled default provider with the lowest id, with its models.
std::optional<model::Provider> DefaultProvider(db::Executor& ex);
// The model id of the provider's first default model, else of its first model, else empty.
std::string DefaultModel(const model::Provider& p);

// The catalogue provider id and model id a session configuration refers to.
struct ModelRef {
  std::string provider;
  std::string model;
};
ModelRef ModelCatalogRef(db::Executor& ex, const Json& config);

// Adds the catalogue's default thinking settings of the configuration's model for every key the
// configuration does not hold yet.
void ApplyThinkingDefaults(db::Executor& ex, Json& config);

}  // namespace orv::agent::modelsource
