/*
 * Worker threads of the signalling server's HTTP side, made on demand up to
 * a ceiling (see worker_pool.h for the threads).
 */
#include "worker_pool.h"

#include <system_error>
#include <utility>

#include "signal_log.h"

namespace vel {

worker_pool::worker_pool(std::size_t max_workers) : m_max_workers(max_workers ? max_workers : 1) {}

worker_pool::~worker_pool() { shutdown(); }

void worker_pool::enqueue(std::function<void()> job) {
  vlck_unique lock(m_mutex);
  if (m_stopping) {
    // No worker will take it; the job still closes its connection.
    lock.unlock();
    job();
    return;
  }
  m_jobs.push_back(std::move(job));
  // Every queued job needs an idle worker of its own to start now.
  if (m_idle < m_jobs.size() && m_workers.size() < m_max_workers) {
    try {
      m_workers.emplace_back([this] { work(); });
    } catch (const std::system_error &e) {
      // The job waits for a worker that exists; the server goes on.
      signal_log(log_level::error, "VELEC_09019: cannot start a worker thread (%zu running): %s",
                 m_workers.size(), e.what());
    }
  }
  m_job_ready.notify_one();
}

void worker_pool::work() {
  vlck_unique lock(m_mutex);
  for (;;) {
    m_idle++;
    while (m_jobs.empty() && !m_stopping) m_job_ready.wait(m_mutex);
    m_idle--;
    if (m_jobs.empty()) return;  // stopping, nothing left to run
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void worker_pool::shutdown() {
  std::vector<std::thread> workers;
  {
    vlck_guard lock(m_mutex);
    m_stopping = true;
    workers.swap(m_workers);
  }
  m_job_ready.notify_all();
  for (std::thread &t : workers) t.join();
}

std::size_t worker_pool::worker_count() {
  vlck_guard lock(m_mutex);
  return m_workers.size();
}

}  // namespace vel
