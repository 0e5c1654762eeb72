/*
 * OS layer shared file mappings: a locked, zero-filled file mapped shared
 * and writable. Exported by the UI control library for callers outside the
 * system; the lock taken at open means one process at a time holds a
 * mapping file. Any thread, one handle per thread at a time.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "odr.h"
#include "odr_fd.h"

namespace {

constexpr size_t k_zero_piece = 65536;  // bytes per write while filling a new file

}  // namespace

struct odr_file_rec {
  uint32_t magic;  // ODR_HANDLE_MAGIC
  int fd;          // -1 once the view is closed
};

struct odr_handle {
  int type;  // ODR_FILE_HANDLE
  odr_file_rec *rec;
};

namespace {

odr_file_rec *file_record(ODR_HANDLE h) {
  AN(h);
  assert_(h->type == ODR_FILE_HANDLE);
  CHECK_MAGIC(h->rec, ODR_HANDLE_MAGIC);
  return h->rec;
}

ODR_HANDLE make_handle(odr_fd &fd) {
  std::unique_ptr<odr_file_rec> rec(new (std::nothrow) odr_file_rec{ODR_HANDLE_MAGIC, -1});
  std::unique_ptr<odr_handle> h(new (std::nothrow) odr_handle{ODR_FILE_HANDLE, nullptr});
  if (!rec || !h) {
    errno = ENOMEM;
    return nullptr;
  }
  rec->fd = fd.release();
  h->rec = rec.release();
  return h.release();
}

[[noreturn]] void zerofile_failed(const char *path) {
  fprintf(stderr, "Write error %s: %s\n", path, strerror(errno));
  exit(1);
}

// Fills the file with zeros up to at least size bytes, then cuts it to size.
void zero_fill(int fd, const char *path, size_t size) {
  static const char zeros[k_zero_piece] = {};
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd, zeros, sizeof zeros);
    if (n == -1) {
      if (errno == EINTR) continue;
      zerofile_failed(path);
    }
    written += static_cast<size_t>(n);
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) zerofile_failed(path);
}

}  // namespace

extern "C" {

ODR_HANDLE ODR_CreateFileMapping(const char *path, size_t size) {
  AN(path);
  unlink(path);
  odr_fd fd(ODR_flopen(path, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0644));
  if (!fd.valid()) {
    fprintf(stderr, "%s: Could not create %s: %s\n", "ODR_zerofile", path, strerror(errno));
    exit(1);
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fprintf(stderr, "VELEC_00293: fcntl(2) on %s failed: %d %s\n", path, errno, strerror(errno));
    return nullptr;
  }
  zero_fill(fd.get(), path, size);
  ODR_HANDLE h = make_handle(fd);
  AN(h);
  return h;
}

ODR_HANDLE ODR_OpenFileMapping(const char *path) {
  if (path == nullptr) return nullptr;
  odr_fd fd(ODR_flopen(path, O_RDWR | O_NONBLOCK, 0));
  if (!fd.valid()) return nullptr;
  return make_handle(fd);
}

void *ODR_MapViewOfFile(ODR_HANDLE h, size_t length) {
  odr_file_rec *rec = file_record(h);
  void *addr = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, rec->fd, 0);
  if (addr == MAP_FAILED) {
    fprintf(stderr, "[ERROR] mmap(2) error: %s\n", strerror(errno));
    return nullptr;
  }
  return addr;
}

int ODR_FlushViewOfFile(void *addr, size_t length) {
  return msync(addr, length, MS_SYNC) == 0 ? 1 : 0;
}

int ODR_UnmapViewOfFile(void *addr, size_t length) { return munmap(addr, length); }

void ODR_CloseViewOfFile(ODR_HANDLE h) {
  odr_file_rec *rec = file_record(h);
  if (rec->fd >= 0) close(rec->fd);
  rec->fd = -1;
}

void ODR_CloseHandle(ODR_HANDLE h) {
  if (h == nullptr) return;
  odr_file_rec *rec = file_record(h);
  if (rec->fd >= 0) close(rec->fd);
  rec->magic = 0;
  delete rec;
  h->type = 0;
  delete h;
}

}  // extern "C"
