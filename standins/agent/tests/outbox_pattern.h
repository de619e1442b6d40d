// The bytes of the i-th hand-over of the outbox tests, the same in the test
// and in its writer process: 1 byte to 64 KiB, their content fixed by i.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace vexa::agenttest {

inline std::string OutboxPattern(std::uint32_t i) {
  std::mt19937 random(i);
  std::string bytes(1 + random() % 65536, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace vexa::agenttest
