#pragma once
#include "platform/core/core.h"
