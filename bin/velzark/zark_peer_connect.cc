/*
 * zark_peer_connect: exchange, gathering and the wait for completed (see
 * zark_peer_connect.h).
 * Threads: the role's thread; the exchange's own thread.
 */
#include "zark_peer_connect.h"

#include <memory>
#include <thread>

#include "zark_ice.h"
#include "zark_peer_juice.h"

namespace vel {

namespace {

// Sleeps for interval, in slices short enough to see a stop within a tenth
// of it, or within 100 ms (a short interval is slept in one piece).
void sleep_unless_stopping(std::chrono::milliseconds interval,
                           const std::function<bool()> &stopping) {
  const auto slice = std::min(interval, std::max(interval / 10, std::chrono::milliseconds(100)));
  const auto end = std::chrono::steady_clock::now() + interval;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping && stopping()) return;
    std::this_thread::sleep_for(slice);
  }
}

}  // namespace

int zark_peer_connect(zark_peer_juice &juice, const zark_peer_connect_plan &plan) {
  // By value: a kept exchange outlives the plan.
  auto stopping = [fn = plan.stopping] { return fn && fn(); };
  // Both descriptions and the session are known now, and no datagram can
  // come before gathering: the channel is settled before the first one.
  if (juice.start_channel(plan.role) != 0) return -1;
  // The exchange must run before gathering starts: the peer's candidates may
  // already wait at the signalling server.
  std::unique_ptr<zark_candidate_exchange> exchange =
      juice.start_candidate_exchange(plan.role, plan.ipv6, stopping, plan.log);
  if (juice.gather() != 0) return -1;  // logged; the exchange is joined on the way out
  if (plan.keep_exchange == nullptr) exchange->join();
  for (int i = 0; i < plan.readings && !stopping(); i++) {
    if (juice.state() == ZARK_ICE_STATE_COMPLETED) {
      juice.set_ready();
      juice.log_selected_pair();
      if (plan.keep_exchange != nullptr) *plan.keep_exchange = std::move(exchange);
      return 0;
    }
    sleep_unless_stopping(plan.interval, stopping);
  }
  return -1;
}

}  // namespace vel
