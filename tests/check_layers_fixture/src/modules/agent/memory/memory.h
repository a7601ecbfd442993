#pragma once
#include "modules/agent/runtime/zede/zede.h"
