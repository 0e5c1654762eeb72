/*
 * Worker threads of the signalling server's HTTP side: a connection is
 * served by a worker of its own from its TLS handshake to its close. A
 * worker is made when a connection arrives and none is idle, up to a
 * ceiling; past it, connections wait in order for a worker to come free.
 * A fixed pool sized for the long polls let a few hundred slow clients take
 * every worker; here each slow client holds only its own, and the request
 * deadlines bound how long.
 *
 * Threads: enqueue() runs on the HTTP library's accept thread, the jobs on
 * the workers, shutdown() on the thread that ends the server. Workers stay
 * once made (at most the ceiling of them) and wait for the next job.
 */
#ifndef VELZARK_SIGNAL_WORKER_POOL_H
#define VELZARK_SIGNAL_WORKER_POOL_H

#include <httplib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "vlck.h"

namespace vel {

class worker_pool final : public httplib::TaskQueue {
 public:
  explicit worker_pool(std::size_t max_workers);
  ~worker_pool() override;
  worker_pool(const worker_pool &) = delete;
  worker_pool &operator=(const worker_pool &) = delete;

  void enqueue(std::function<void()> job) override;
  // Runs the jobs already queued, then ends and joins every worker.
  void shutdown() override;

  std::size_t worker_count();

 private:
  void work();

  const std::size_t m_max_workers;
  vlck_mutex m_mutex;
  vlck_cond m_job_ready;
  std::deque<std::function<void()>> m_jobs GUARDED_BY(m_mutex);
  std::size_t m_idle GUARDED_BY(m_mutex) = 0;
  bool m_stopping GUARDED_BY(m_mutex) = false;
  std::vector<std::thread> m_workers GUARDED_BY(m_mutex);
};

}  // namespace vel

#endif
