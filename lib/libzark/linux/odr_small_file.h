/*
 * odr_small_file: reads the whole of a small file of the daemon's own (a
 * record, a kept resolver file), refusing a symlink in its place and a file
 * larger than expected instead of cutting it. C++ only. No threads of its
 * own.
 */
#ifndef ODR_SMALL_FILE_H
#define ODR_SMALL_FILE_H

#include <stddef.h>

#include <string>

// 0, or -1 with errno: ENOENT when there is none, ELOOP for a symlink,
// EFBIG when it holds more than max bytes (*out is then partial).
int odr_read_small_file(const std::string &path, size_t max, std::string *out);

#endif
