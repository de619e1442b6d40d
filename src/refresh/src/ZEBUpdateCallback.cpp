/*
 * Receives update notices from the agent and turns two states into local effects: state 9 is
 * remembered as the last update state, and state 26 sets the event installed by
 * setUpdateCompleteEvent. Once setRunningSoftwareId names the running update, 9 and 26 notices
 * that carry the other listed product identifier are ignored. eventMu_ guards the event and the
 * running identifier. The product-info callbacks only log or look values up, and always answer 0.
 */
#include "refresh/ZEBUpdateCallback.h"

#include "UpdaterLog.h"
#include "common/product_info.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace Telemetry {

// Only logs the notice; the unnamed arguments are ignored and the result is always true.
bool ZEBUpdateCallback::setUpdateStateEvent(std::int32_t, std::int32_t,
                                            const std::wstring& productId, const std::wstring&,
                                            const std::wstring& updateType,
                                            std::int32_t updateState, std::int32_t updateError,
                                            const std::wstring& newVersion, const std::wstring&) {
  VEXA_LOG(Debug, nullptr,
           L"productId:%s updateType:%s updateState:%d updateError:%d newVersion:%s",
           productId.c_str(), updateType.c_str(), updateState, updateError, newVersion.c_str());
  return true;
}

std::int32_t ZEBUpdateCallback::UpdateNotify(const std::wstring& updateType,
                                             const std::wstring& extraInfo,
                                             const std::wstring& message, std::int32_t& state) {
  VEXA_LOG(Debug, nullptr, L"Inside UpdateNotify ");
  VEXA_LOG(Debug, nullptr, L"UpdateType :%s", updateType.c_str());
  VEXA_LOG(Debug, nullptr, L"ExtraInfo :%s", extraInfo.c_str());
  VEXA_LOG(Debug, nullptr, L"Message :%s", message.c_str());
  VEXA_LOG(Debug, nullptr, L"CurrentState :%d", state);
  // Only the two tracked states are filtered here; any other state falls through the checks below
  // without effect.
  if ((state == 9 || state == 26) && NamesAnotherUpdate(updateType)) {
    VEXA_LOG(Debug, nullptr, L"State %d of %s is not this update's: ignored", state,
             updateType.c_str());
    return 0;
  }
  // lastState_ only ever moves to 9; no other state overwrites it.
  if (state == 9) lastState_ = 9;
  if (state == 26) {
    // Locked so a concurrent setUpdateCompleteEvent cannot swap the handle while it is being set.
    // With no event installed, nothing happens.
    vexa::platform::MutexLock lock(eventMu_);
    if (event_) event_->Set();
  }
  return 0;
}

void ZEBUpdateCallback::setUpdateCompleteEvent(vexa::platform::EventHandle event) {
  vexa::platform::MutexLock lock(eventMu_);
  event_ = std::move(event);
}

void ZEBUpdateCallback::setRunningSoftwareId(const std::string& softwareId) {
  vexa::platform::MutexLock lock(eventMu_);
  runningSoftwareId_ = vexa::platform::Utf8ToWide(softwareId);
}

// True only when a running identifier is known, it differs from updateType, and updateType is one
// of the listed product identifiers. Any other update type counts as this update's, including one
// that names no identifier.
bool ZEBUpdateCallback::NamesAnotherUpdate(const std::wstring& updateType) {
  static const wchar_t* const kProductSoftwareIds[] = {L"VEXAPROD1000", L"VEXACONT1000"};
  vexa::platform::MutexLock lock(eventMu_);
  if (runningSoftwareId_.empty() || updateType == runningSoftwareId_) return false;
  for (const wchar_t* id : kProductSoftwareIds) {
    if (updateType == id) return true;
  }
  return false;
}

std::int32_t ZEBUpdateCallback::GetProductInfo(const std::wstring& updateType,
                                               const std::wstring& infoType, std::wstring& value) {
  // The lookup's own result is discarded; the callback always returns 0.
  Telemetry::GetProductInfo(updateType, infoType, value, kUpdaterComponent);
  return 0;
}

std::int32_t ZEBUpdateCallback::SetProductInfo(const std::wstring& updateType,
                                               const std::wstring& infoType,
                                               const std::wstring& value) {
  // Logs the request and stores nothing, so a later GetProductInfo gives the same answer as
  // before.
  VEXA_LOG(Debug, nullptr, L"Inside SetProductInfo");
  VEXA_LOG(Debug, nullptr, L"UpdateType :%s", updateType.c_str());
  VEXA_LOG(Debug, nullptr, L"InfoType :%s", infoType.c_str());
  VEXA_LOG(Debug, nullptr, L"val:%s", value.c_str());
  return 0;
}

}  // namespace Telemetry
