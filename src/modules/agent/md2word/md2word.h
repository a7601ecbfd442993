#pragma once
// Word export: answers of the assistant (Markdown, or the HTML the front end rendered from it)
// become .docx or PDF files styled by a stored template, under /api/agent/md2word.
#include "common/contract/routes.h"

namespace orv::agent::md2word {

// Migrates the template table, makes sure a default template exists and mounts the routes.
// Failures are logged; the routes are mounted all the same.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::md2word
