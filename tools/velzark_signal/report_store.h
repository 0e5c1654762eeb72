/*
 * Problem reports taken by the development report endpoint, each stored as
 * a file "report-NNNNNN.txt" (mode 0600: the reports hold users' logs) in a
 * directory named on the command line. The number is the report's topic
 * number in the reply. Threads: store() from any HTTP worker; m_mutex
 * guards the numbering.
 */
#ifndef VELZARK_SIGNAL_REPORT_STORE_H
#define VELZARK_SIGNAL_REPORT_STORE_H

#include <string>

#include "vlck.h"

namespace vel {

class report_store {
 public:
  explicit report_store(std::string dir);
  report_store(const report_store &) = delete;
  report_store &operator=(const report_store &) = delete;

  // The directory exists and this process may write into it; numbering
  // goes on after the reports already there. 0, or -1 with *error.
  int open(std::string *error);

  // Stores one report; returns its number, or -1 (logged).
  long store(const std::string &origin, const std::string &reason, const std::string &logmsg);

  const std::string &dir() const { return m_dir; }

 private:
  const std::string m_dir;
  vlck_mutex m_mutex;
  long m_next GUARDED_BY(m_mutex) = 1;
};

// The file name of report `number`.
std::string report_file_name(long number);

}  // namespace vel

#endif
