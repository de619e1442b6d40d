// The registry keys of the product below HKEY_LOCAL_MACHINE, defined once for
// every deliverable (header-only, so the logging library can use them without
// linking the helpers).
#pragma once

// The product key's path as a literal, for paths built from it at compile time.
#define VEXA_PRODUCT_KEY_PATH L"SOFTWARE\\Corvane\\Telemetry"

namespace TelemetryCommonUtils {

// The product key.
inline constexpr wchar_t kProductKeyPath[] = VEXA_PRODUCT_KEY_PATH;
// The logging configuration below it.
inline constexpr wchar_t kLogKeyPath[] = VEXA_PRODUCT_KEY_PATH L"\\Log";
// The agent's key for the product.
inline constexpr wchar_t kAgentProductKeyPath[] =
    L"SOFTWARE\\Halbrook\\Keystane\\Application Plugins\\VEXAPROD1000";

}  // namespace TelemetryCommonUtils
