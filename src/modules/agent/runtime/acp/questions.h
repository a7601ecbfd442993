#pragma once
// Questions that agents put to the user: permission requests that are really questions and
// elicitation forms, shown as one list of questions; and the user's answers mapped back onto
// the agent's permission options or onto the types the form asks for. Pure functions.
#include <optional>
#include <string>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::acp {

// A value as text: a string unchanged, booleans as true/false, numbers in their shortest form
// (an exponent below 1e-4 and from 1e6 on), null as "", anything else as compact JSON.
std::string TextForm(const Json& value);

// The question list {"questions": [...]} of a permission request whose tool call asks the user
// something; nullopt for a plain permission request.
std::optional<Json> NormalizePermissionQuestion(const Json& tool_call, const Json& options);

// The question list {"message", "questions"} of an elicitation form. Fails for a schema that
// is not an object form or has no fields.
Result<Json> NormalizeElicitationQuestions(const Json& params, const Json& schema);

// The first option whose kind begins with "allow" (approved) or "reject"; "" when none.
std::string ChoosePermissionOption(const Json& options, bool approved);

// The permission option an approved question's answers choose; "" when nothing matches.
// question_id: the first question's id ("" to take the first question).
std::string ChooseQuestionOption(const Json& questions, const std::string& question_id, const Json& options,
                                 const Json& answers);

// A form's content: each answer converted to the type its schema property asks for; answers
// that do not convert, and keys that name no property, stay as they were.
Json CoerceElicitationAnswers(const Json& schema, const Json& answers);

}  // namespace orv::agent::acp
