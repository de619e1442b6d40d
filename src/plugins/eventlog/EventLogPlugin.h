// Private header of the event-log plug-in: its log component.
#pragma once

#include "LogUtils/LogUtils.h"

#define VEXA_LOG_COMPONENT "SystemEventsPlugin"
#include "LogUtils/Log.h"
