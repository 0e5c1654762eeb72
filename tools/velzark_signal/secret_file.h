/*
 * Reads secrets (the TURN password, development accounts) from files, so
 * that they never stand on a command line. Main thread, at start-up.
 */
#ifndef VELZARK_SIGNAL_SECRET_FILE_H
#define VELZARK_SIGNAL_SECRET_FILE_H

#include <cstddef>
#include <string>

namespace vel {

// The file's first line without its line end. Returns 0, or -1 with
// *error (which never holds any of the file's text). *readable_by_others
// tells whether the file's mode lets group or others read it.
int read_secret_file(const std::string &path, std::string *secret, std::string *error,
                     bool *readable_by_others);

// The whole file, at most max_bytes, with the same errors and mode check.
int read_secret_text(const std::string &path, std::size_t max_bytes, std::string *out,
                     std::string *error, bool *readable_by_others);

}  // namespace vel

#endif
