/*
 * Definitions of SleepLog's shared mutex, recorded waits and hook, which starts null.
 */
#include "store_fixture.h"

namespace vexa::testkit {

std::mutex SleepLog::lock;
std::vector<platform::Dword> SleepLog::waits;
void (*SleepLog::hook)() = nullptr;

}  // namespace vexa::testkit
