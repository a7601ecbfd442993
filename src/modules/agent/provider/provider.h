#pragma once
// Model providers under /api/agent: the providers the built-in runtime talks to and their
// models. Three kinds live side by side: custom providers (no catalogue id), built-in ones
// copied from the model catalogue at start (only key, flags and default model are the user's),
// and the remote-managed provider fed from the model gateway's list.
#include <string>

#include "common/contract/routes.h"
#include "common/secret/secret.h"
#include "modules/agent/model/provider.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::provider {

// Mounts the routes.
void Register(orv::contract::Group group, const orv::contract::ModuleContext& ctx);

// Inserts catalogue providers and models the tables lack and refreshes the catalogue's names,
// addresses and types; the user's keys, flags and default models are kept. One transaction.
// The database's migrations run it (app/schema.h), so it runs when the program changed.
Result<> SyncCatalogProviders(db::Database& db);

// One provider as the routes answer it, its key masked.
Json ToResponse(const model::Provider& p);

// The provider's API key in the clear (keys are stored sealed; older rows may be clear).
Result<std::string> OpenAPIKey(secret::KeyCache& keys, const model::Provider& p);

}  // namespace orv::agent::provider
