// What the agent's updater asks a program about the product's files while it
// updates them: the version and the location of a content file or a plug-in
// library. The service's update endpoint and the updater's callback give the
// same answers; each logs under its own component.
#pragma once

#include <cstdint>
#include <string>

namespace Telemetry {

// The folder a plug-in file lives in: the agent key's "Install Path" (the
// program folder when the key does not open or the value cannot be read or
// is empty), followed by "extensions" for a name containing "extn.so" (any
// case). False only for a null or empty name.
bool getPluginPath(const wchar_t* fileName, std::wstring& out);

// The four parts of a module's file version. A name without a folder part is
// looked for in its plug-in folder. False (parts 0 where the file does not
// exist or carries no readable version) for an empty name, a missing file or a
// file without a version stamp.
bool getFileVersion(const std::wstring& fileName, std::uint32_t& major, std::uint32_t& minor,
                    std::uint32_t& build, std::uint32_t& revision, const char* component);

// Answers the agent's question for `updateType` ("<kind>:<file name>") and
// `infoType` ("version" or "location", any case) in `value`; any other
// information type leaves `value` as it is.
void GetProductInfo(const std::wstring& updateType, const std::wstring& infoType,
                    std::wstring& value, const char* component);

}  // namespace Telemetry
