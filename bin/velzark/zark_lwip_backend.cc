/*
 * zark_lwip back-end: the loop that waits on every proxy socket and runs the
 * timer wheel with the statistics and access-log jobs.
 * Threads: the back-end thread only (g_role_backend: run_backend_event and
 * the two jobs, which the wheel fires on it). Stack work found here is posted by the
 * proxies to the stack thread.
 */
#include <errno.h>
#include <string.h>

#include "vtc_log.h"
#include "vtim.h"
#include "zark_lwip.h"
#include "zark_lwip_jobs.h"
#include "zark_lwip_pollset.h"

namespace vel {

namespace {

// Longest wait of one pass: bounds how late the wheel runs and how late the
// stop flag is seen.
constexpr int k_poll_timeout_ms = 200;
// The wheel's clock moves a tick every 10 ms: sampling it (a system call)
// more often would only find the same value on a busy loop's passes.
constexpr double k_clock_sample_interval_s = 0.01;

}  // namespace

void zark_lwip::run_backend_event() {
  g_role_backend.become();
  cot_schedule(&m_wheel, &m_stat_callout, m_periods.stat_ticks, stat_job, this, "run_backend_event",
               __LINE__);
  cot_schedule(&m_wheel, &m_access_log_callout, m_periods.access_log_ticks, access_log_job, this,
               "run_backend_event", __LINE__);
  zark_lwip_pollset set;
  double clock_sampled_at = -k_clock_sample_interval_s;
  while (!m_stop) {
    set.clear();
    int watched = 0;
    if (m_udp) watched += m_udp->collect(set);
    if (m_tcp) watched += m_tcp->collect(set);
    int rv = set.wait(k_poll_timeout_ms);
    if (rv == -1 && errno != EINTR) {
      int e = errno;
      if (watched > 0) {
        vtc_log(m_log, 0, "VELEC_00027: poll(2) error: %d %d %s", rv, e, strerror(e));
        VTIM_sleep(1.0);
        continue;
      }
      VTIM_sleep(k_poll_timeout_ms / 1000.0);
    } else if (rv >= 0) {
      if (m_udp) m_udp->process(set);
      if (m_tcp) m_tcp->process(set);
    }
    const double now = VTIM_mono();
    service_input_queue(now);
    m_warn.flush(m_log);
    cot_run(&m_wheel);
    if (now - clock_sampled_at >= k_clock_sample_interval_s) {
      cot_sample_clock(&m_wheel);
      clock_sampled_at = now;
    }
  }
}

void zark_lwip::stat_job(void *arg) {
  g_role_backend.assert_held();
  auto *lwip = static_cast<zark_lwip *>(arg);
  zark_lwip_proxy *proxies[] = {lwip->m_tcp.get(), lwip->m_udp.get()};
  zark_lwip_log_stats(proxies, 2);
  cot_schedule(&lwip->m_wheel, &lwip->m_stat_callout, lwip->m_periods.stat_ticks, stat_job, lwip,
               "zark_lwip_proxystat", __LINE__);
}

void zark_lwip::access_log_job(void *arg) {
  g_role_backend.assert_held();
  auto *lwip = static_cast<zark_lwip *>(arg);
  zark_lwip_proxy *proxies[] = {lwip->m_tcp.get(), lwip->m_udp.get()};
  (void)zark_lwip_flush_access_log(lwip->m_log, proxies, 2, VTIM_real());
  cot_schedule(&lwip->m_wheel, &lwip->m_access_log_callout, lwip->m_periods.access_log_ticks,
               access_log_job, lwip, "zark_lwip_proxylog", __LINE__);
}

}  // namespace vel
