// Log lines of the product-log search carry this component.
#pragma once

#include "LogUtils/LogUtils.h"

#define VEXA_LOG_COMPONENT "PPLogParserPlugin"
#include "LogUtils/Log.h"
