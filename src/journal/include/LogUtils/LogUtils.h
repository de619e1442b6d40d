// Everything a deliverable needs to log.
#pragma once

#include "LogUtils/Configuration.h"
#include "LogUtils/Filter.h"
#include "LogUtils/Formatter.h"
#include "LogUtils/Log.h"
#include "LogUtils/LogConfig.h"
#include "LogUtils/LogEvent.h"
#include "LogUtils/ScopeTimer.h"
