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
#include "zark_wake.h"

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

// A state change whose notification went astray is still seen this soon.
constexpr auto k_wake_fallback = std::chrono::seconds(1);

bool completed(zark_peer_juice &juice) { return juice.state() == ZARK_ICE_STATE_COMPLETED; }

// Waits for completed on the wake; true when it came.
bool wait_on_wake(zark_peer_juice &juice, const zark_peer_connect_plan &plan,
                  const std::function<bool()> &stopping) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + plan.interval * plan.readings;
  for (uint64_t seen = plan.wake->generation(); !stopping();) {
    if (completed(juice)) return true;
    if (clock::now() >= deadline) return false;
    seen = plan.wake->wait_until(seen, std::min(deadline, clock::now() + k_wake_fallback));
  }
  return false;
}

// Reads the state once per interval; true when completed came.
bool wait_by_readings(zark_peer_juice &juice, const zark_peer_connect_plan &plan,
                      const std::function<bool()> &stopping) {
  for (int i = 0; i < plan.readings && !stopping(); i++) {
    if (completed(juice)) return true;
    sleep_unless_stopping(plan.interval, stopping);
  }
  return false;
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
  const bool up = plan.wake != nullptr ? wait_on_wake(juice, plan, stopping)
                                       : wait_by_readings(juice, plan, stopping);
  if (!up || stopping()) return -1;
  juice.set_ready();
  juice.log_selected_pair();
  if (plan.keep_exchange != nullptr) *plan.keep_exchange = std::move(exchange);
  return 0;
}

}  // namespace vel
