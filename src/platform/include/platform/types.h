// Basic types of the platform layer: 32-bit result codes, DWORD, Win32 error
// numbers, local time records and the per-thread last-error value.
#pragma once

#include <cstdint>

namespace vexa::platform {

// A result code the product declares as `long`: always 32 bits, whatever the
// width of the host's long.
using Result = std::int32_t;
using Dword = std::uint32_t;
using Qword = std::uint64_t;

// Win32 error numbers used by the product.
enum Win32Error : Dword {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidData = 13,
  kErrorOutOfMemory = 14,
  kErrorNoMoreFiles = 18,
  kErrorWriteFault = 29,
  kErrorReadFault = 30,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorCallNotImplemented = 120,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
  kErrorDirNotEmpty = 145,
  kErrorBadPathname = 161,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorFileTooLarge = 223,
  kErrorBadExeFormat = 193,
  kErrorFilenameExceedRange = 206,
  kErrorMoreData = 234,
  kErrorWaitTimeout = 258,
  kErrorNoMoreItems = 259,
  kErrorDirectory = 267,
  kErrorNotOwner = 288,
  kErrorNoToken = 1008,
  kErrorBadDbDatabase = 1009,
  kErrorKeyDeleted = 1018,
  kErrorServiceAlreadyRunning = 1056,
  kErrorServiceDisabled = 1058,
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceNotActive = 1062,
  kErrorFailedServiceControllerConnect = 1063,
  kErrorServiceSpecificError = 1066,
  kErrorProcessAborted = 1067,
  kErrorNotFound = 1168,
  kErrorTimeout = 1460,
};

// Wait results and the infinite time-out, as the Windows wait functions give them.
constexpr Dword kWaitObject0 = 0;
constexpr Dword kWaitTimeout = 258;
constexpr Dword kWaitFailed = 0xFFFFFFFFu;
constexpr Dword kInfinite = 0xFFFFFFFFu;

// A broken-down local time as SYSTEMTIME holds it.
struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;      // 1..12
  std::uint16_t dayOfWeek = 0;  // 0 = Sunday
  std::uint16_t day = 0;        // 1..31
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
};

// The calling thread's last-error value (GetLastError / SetLastError).
Dword GetLastError();
void SetLastError(Dword error);

// Converts a Win32 error to an HRESULT (HRESULT_FROM_WIN32).
constexpr std::int32_t HresultFromWin32(Dword error) {
  return static_cast<std::int32_t>(error) <= 0
             ? static_cast<std::int32_t>(error)
             : static_cast<std::int32_t>((error & 0xFFFFu) | 0x80070000u);
}

// Maps an errno value to the nearest Win32 error.
Dword Win32ErrorFromErrno(int err);

}  // namespace vexa::platform
