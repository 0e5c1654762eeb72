/*
 * Connections per address of the signalling server. Every connection holds
 * a worker thread from its TLS handshake to its close, and the request
 * deadline lets a silent one hold it for the whole limit: without a bound
 * one address could take every worker (and their memory) over and over.
 * Each address may hold at most a given number of connections at once; a
 * connection beyond that is closed at once. Refusals of one address are
 * logged at most once per interval, with the count held back since its
 * previous line.
 *
 * Pure bookkeeping: no socket, no lock, no log. The request deadlines
 * (request_deadline.h) call it under their own lock, at each connection's
 * handshake start and close.
 */
#ifndef VELZARK_SIGNAL_ORIGIN_CAP_H
#define VELZARK_SIGNAL_ORIGIN_CAP_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace vel {

class origin_cap {
 public:
  using clock = std::chrono::steady_clock;

  struct decision {
    bool admitted = false;
    // Refused: whether a line is due now, and how many refusals of the same
    // address went unlogged since its previous line.
    bool log = false;
    std::size_t held_back = 0;
  };

  origin_cap(std::size_t max_per_origin, std::chrono::milliseconds log_interval);

  // A connection from origin starts at now. Admitted ones count until
  // release(); refused ones never count.
  decision admit(const std::string &origin, clock::time_point now);
  // An admitted connection from origin has ended.
  void release(const std::string &origin);

  std::size_t max_per_origin() const { return m_max; }
  std::size_t connections(const std::string &origin) const;
  // Addresses that hold connections: the table never keeps any other.
  std::size_t origins() const { return m_origins.size(); }

 private:
  struct entry {
    std::size_t connections = 0;
    std::optional<clock::time_point> logged;  // the last refusal line
    std::size_t held_back = 0;
  };

  const std::size_t m_max;
  const std::chrono::milliseconds m_log_interval;
  std::unordered_map<std::string, entry> m_origins;
};

}  // namespace vel

#endif
