#pragma once
#include "modules/agent/runtime/acp/acp.h"
