#pragma once
#include "modules/a/a.h"
