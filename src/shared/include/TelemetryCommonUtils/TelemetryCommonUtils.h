// Everything a caller of the common utilities library includes.
#pragma once

#include "TelemetryCommonUtils/ConfigAccess.h"
#include "TelemetryCommonUtils/ITelemetryCommonUtils.h"
