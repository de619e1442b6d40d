#include "refresh/ZEBUpdateCallback.h"

#include "UpdaterLog.h"
#include "common/product_info.h"
#include "platform/sync.h"

namespace Telemetry {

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
  if (state == 9) lastState_ = 9;
  if (state == 26) {
    vexa::platform::MutexLock lock(eventMu_);
    if (event_) event_->Set();
  }
  return 0;
}

void ZEBUpdateCallback::setUpdateCompleteEvent(vexa::platform::EventHandle event) {
  vexa::platform::MutexLock lock(eventMu_);
  event_ = std::move(event);
}

std::int32_t ZEBUpdateCallback::GetProductInfo(const std::wstring& updateType,
                                               const std::wstring& infoType, std::wstring& value) {
  Telemetry::GetProductInfo(updateType, infoType, value, kUpdaterComponent);
  return 0;
}

std::int32_t ZEBUpdateCallback::SetProductInfo(const std::wstring& updateType,
                                               const std::wstring& infoType,
                                               const std::wstring& value) {
  VEXA_LOG(Debug, nullptr, L"Inside SetProductInfo");
  VEXA_LOG(Debug, nullptr, L"UpdateType :%s", updateType.c_str());
  VEXA_LOG(Debug, nullptr, L"InfoType :%s", infoType.c_str());
  VEXA_LOG(Debug, nullptr, L"val:%s", value.c_str());
  return 0;
}

}  // namespace Telemetry
