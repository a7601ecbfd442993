#pragma once
// The agent kit's names that the built-in runtime and its tools use as their own.
#include "modules/agent/kit/contract.h"
#include "modules/agent/kit/events.h"
#include "modules/agent/kit/model_gateway.h"
#include "modules/agent/kit/prompt_sources.h"
#include "modules/agent/kit/tools.h"

namespace orv::agent::zede {

using kit::AskUserQuestionTool;
using kit::ArgBool;
using kit::ArgFloat;
using kit::ArgInt;
using kit::ArgString;
using kit::Claim;
using kit::ClaimedProvider;
using kit::EmitFunc;
using kit::Event;
using kit::EventQueue;
using kit::GatewayStep;
using kit::IsDone;
using kit::IsExternalChannelSession;
using kit::IsFeishuSession;
using kit::IsGenericChannelSession;
using kit::IsGroupFlowSession;
using kit::IsWeComSession;
using kit::JsonStringSlice;
using kit::JsonToolResult;
using kit::kEventBufferLimit;
using kit::kFollowerQueueLimit;
using kit::kStoredEventLimit;
using kit::ModelGatewaySlot;
using kit::KnowledgeRoots;
using kit::KnowledgeRootSlot;
using kit::PromptSource;
using kit::PromptSources;
using kit::RunEvents;
using kit::StampedEvent;
using kit::ToolDefinition;
using kit::ToolExecutionResult;
using kit::ToolRank;
using kit::ToolRegistry;
using kit::ToolResultEnvelope;
using kit::UnknownToolResult;

}  // namespace orv::agent::zede
