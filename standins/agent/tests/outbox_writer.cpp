// The other process of the outbox's kill tests: opens the agent's state in
// $VEXA_ROOT (restoring the outbox from its journal), says "ready", waits for
// a line on its standard input (the test checks the outbox meanwhile), then hands
// over OutboxPattern(i) for i = <first>, <first>+1, ... with correlation id i
// and says "acked <seq> <i>" once each hand-over is acknowledged, until it is
// killed. With <keep> above 1 it also takes out, as a reader does, the
// entries whose i is not a multiple of <keep>: each one right after its
// acknowledgement, and at start those a kill brought back.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_state.h"
#include "outbox_pattern.h"

namespace as = vexa::agentstandin;
namespace aw = vexa::agentwire;

namespace {

void TakeOut(const as::AgentState& state, std::uint64_t seq) {
  const std::string base = state.OutboxFolder() + "/" + std::to_string(seq);
  (void)::unlink((base + ".json").c_str());  // the record first: the entry is gone with it
  (void)::unlink((base + ".bin").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: outbox_writer <first> <keep>\n");
    return 2;
  }
  const auto first = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto keep = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  as::AgentState state;
  std::string error;
  if (keep == 0 || !state.Open(error) || !state.OpenOutbox(error)) {
    std::fprintf(stderr, "outbox_writer: %s\n", error.c_str());
    return 1;
  }
  for (const aw::JsonPtr& record : state.ListOutbox()) {
    if (aw::JsonInt(record.get(), "correlationId") % keep != 0)
      TakeOut(state, static_cast<std::uint64_t>(aw::JsonInt(record.get(), "seq")));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char go[8];
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 0;
  as::OutboxRecord record;
  record.type = "VEXAPROD1000_telemetryData";
  record.processName = "outbox_writer";
  for (std::uint32_t i = first;; ++i) {
    record.correlationId = i;
    std::uint64_t seq = 0;
    if (!state.AddOutbox(record, vexa::agenttest::OutboxPattern(i), seq)) {
      std::fprintf(stderr, "outbox_writer: hand-over %u refused\n", i);
      return 1;
    }
    std::printf("acked %llu %u\n", static_cast<unsigned long long>(seq), i);
    std::fflush(stdout);
    if (i % keep != 0) TakeOut(state, seq);
  }
}
