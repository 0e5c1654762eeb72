/*
 * Reads a secret (the TURN password) from a file, so that it never stands
 * on a command line. Main thread, at start-up.
 */
#ifndef VELZARK_SIGNAL_SECRET_FILE_H
#define VELZARK_SIGNAL_SECRET_FILE_H

#include <string>

namespace vel {

// The file's first line without its line end. Returns 0, or -1 with
// *error (which never holds any of the file's text). *readable_by_others
// tells whether the file's mode lets group or others read it.
int read_secret_file(const std::string &path, std::string *secret, std::string *error,
                     bool *readable_by_others);

} // namespace vel

#endif
