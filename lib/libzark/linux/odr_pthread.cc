/*
 * Magic-checked handles over POSIX threads, mutexes, mutex attributes and
 * condition variables. Each handle points to a heap record whose first field
 * is a magic number, so a stale or foreign pointer is caught before the
 * native object is touched. Called from any thread; the wrappers add no
 * locking of their own.
 */
#include "odr_pthread.h"

#include <errno.h>

#include <memory>
#include <new>

#include "vas.h"

// Creation builds each record in a unique_ptr and stores it in the caller's handle only after the
// native call has succeeded, so a failed creation frees the record by itself. Later calls take the
// handle's address and go through checked() to reach the native object. The calls that end a
// handle finish in free_record() and null the caller's pointer; other copies of that pointer are
// left dangling. Ending a thread takes two steps: join or detach it, then release its record with
// ODR_pthread_free.
struct odr_pthread_rec {
  uint32_t magic;
  pthread_t tid;
};

struct odr_pthread_mutex_rec {
  uint32_t magic;
  pthread_mutex_t mtx;
};

struct odr_pthread_mutex_attr_rec {
  uint32_t magic;
  pthread_mutexattr_t attr;
};

struct odr_pthread_cond_rec {
  uint32_t magic;
  pthread_cond_t cond;
};

namespace {

// Clears the magic before the memory goes back, so a handle used after free
// fails its check instead of reaching a dead native object.
template <typename Rec>
void free_record(Rec *rec) {
  rec->magic = 0;
  delete rec;
}

// The record type is deduced from the handle but the magic is not, so each caller must pass the
// constant that belongs to its type. The inner const lets a read-only attribute handle through.
template <typename Rec>
Rec *checked(Rec *const *handle, uint32_t magic) {
  AN(handle);
  CHECK_MAGIC(*handle, magic);
  return *handle;
}

}  // namespace

extern "C" {

// Returns an error number and leaves errno out of it. The new thread can run before *thread is
// filled in, so start must not count on the creator's handle being set.
int ODR_pthread_create(odr_pthread *thread, const void *attr, void *(*start)(void *), void *arg) {
  AN(thread);
  AZ(attr);
  AN(start);
  *thread = nullptr;
  std::unique_ptr<odr_pthread_rec> rec(new (std::nothrow) odr_pthread_rec{});
  if (!rec) return ENOMEM;
  rec->magic = THREAD_MAGIC;
  int err = pthread_create(&rec->tid, nullptr, start, arg);
  if (err != 0) {
    // The unique_ptr frees the record on return, so the magic is cleared here as free_record()
    // would do.
    rec->magic = 0;
    return err;
  }
  *thread = rec.release();
  return 0;
}

// The record outlives the join and still needs ODR_pthread_free; the thread id in it must not be
// joined or detached again.
int ODR_pthread_join(odr_pthread *thread, void **retval) {
  return pthread_join(checked(thread, THREAD_MAGIC)->tid, retval);
}

int ODR_pthread_detach(odr_pthread *thread) {
  return pthread_detach(checked(thread, THREAD_MAGIC)->tid);
}

int ODR_pthread_detach_self(void) { return pthread_detach(pthread_self()); }

// Releases the record only: the thread is neither stopped, joined nor detached.
void ODR_pthread_free(odr_pthread *thread) {
  free_record(checked(thread, THREAD_MAGIC));
  *thread = nullptr;
}

pthread_t ODR_pthread_self(void) { return pthread_self(); }

int ODR_pthread_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b); }

int ODR_pthread_mutex_init(odr_pthread_mutex *mtx, odr_pthread_mutex_attr const *attr) {
  AN(mtx);
  const pthread_mutexattr_t *native_attr = nullptr;
  // The attributes are read only during initialisation, so one attribute handle can serve several
  // mutexes and be destroyed afterwards.
  if (attr != nullptr) native_attr = &checked(attr, MUTEXATTR_MAGIC)->attr;
  std::unique_ptr<odr_pthread_mutex_rec> rec(new (std::nothrow) odr_pthread_mutex_rec{});
  if (!rec) return ENOMEM;
  AZ(pthread_mutex_init(&rec->mtx, native_attr));
  rec->magic = MUTEX_MAGIC;
  *mtx = rec.release();
  return 0;
}

int ODR_pthread_mutex_lock(odr_pthread_mutex *mtx) {
  return pthread_mutex_lock(&checked(mtx, MUTEX_MAGIC)->mtx);
}

int ODR_pthread_mutex_unlock(odr_pthread_mutex *mtx) {
  return pthread_mutex_unlock(&checked(mtx, MUTEX_MAGIC)->mtx);
}

int ODR_pthread_mutex_trylock(odr_pthread_mutex *mtx) {
  return pthread_mutex_trylock(&checked(mtx, MUTEX_MAGIC)->mtx);
}

int ODR_pthread_mutex_destroy(odr_pthread_mutex *mtx) {
  odr_pthread_mutex_rec *rec = checked(mtx, MUTEX_MAGIC);
  // The mutex must be unlocked and without waiters; an error here fails the assertion before the
  // record is freed.
  AZ(pthread_mutex_destroy(&rec->mtx));
  free_record(rec);
  *mtx = nullptr;
  return 0;
}

int ODR_pthread_mutexattr_init(odr_pthread_mutex_attr *attr) {
  AN(attr);
  std::unique_ptr<odr_pthread_mutex_attr_rec> rec(new (std::nothrow) odr_pthread_mutex_attr_rec{});
  if (!rec) return ENOMEM;
  int err = pthread_mutexattr_init(&rec->attr);
  if (err != 0) return err;
  rec->magic = MUTEXATTR_MAGIC;
  *attr = rec.release();
  return 0;
}

int ODR_pthread_mutexattr_settype(odr_pthread_mutex_attr *attr, int type) {
  odr_pthread_mutex_attr_rec *rec = checked(attr, MUTEXATTR_MAGIC);
  // Recursive is the only kind any caller needs; anything else is a mistake.
  assert_(type == ODR_PTHREAD_MUTEX_RECURSIVE);
  return pthread_mutexattr_settype(&rec->attr, PTHREAD_MUTEX_RECURSIVE);
}

int ODR_pthread_mutexattr_destroy(odr_pthread_mutex_attr *attr) {
  odr_pthread_mutex_attr_rec *rec = checked(attr, MUTEXATTR_MAGIC);
  int err = pthread_mutexattr_destroy(&rec->attr);
  // Freed even when the native destroy reported an error, so the handle is gone whatever the
  // return value.
  free_record(rec);
  *attr = nullptr;
  return err;
}

int ODR_pthread_cond_init(odr_pthread_cond *cond, const void *attr) {
  AN(cond);
  AZ(attr);
  std::unique_ptr<odr_pthread_cond_rec> rec(new (std::nothrow) odr_pthread_cond_rec{});
  if (!rec) return ENOMEM;
  int err = pthread_cond_init(&rec->cond, nullptr);
  if (err != 0) return err;
  rec->magic = COND_MAGIC;
  *cond = rec.release();
  return 0;
}

// The caller must hold mtx, and holds it again on return. Wake-ups can be spurious, so test the
// awaited condition in a loop.
int ODR_pthread_cond_wait(odr_pthread_cond *cond, odr_pthread_mutex *mtx) {
  odr_pthread_cond_rec *c = checked(cond, COND_MAGIC);
  odr_pthread_mutex_rec *m = checked(mtx, MUTEX_MAGIC);
  return pthread_cond_wait(&c->cond, &m->mtx);
}

// The deadline is an absolute real-time clock value, since the condition has default attributes:
// to wait 2 seconds from 100, pass 102.
int ODR_pthread_cond_timedwait(odr_pthread_cond *cond, odr_pthread_mutex *mtx,
                               const struct timespec *deadline) {
  odr_pthread_cond_rec *c = checked(cond, COND_MAGIC);
  odr_pthread_mutex_rec *m = checked(mtx, MUTEX_MAGIC);
  AN(deadline);
  int err = pthread_cond_timedwait(&c->cond, &m->mtx, deadline);
  // A timeout is the one error handed back, with the mutex held again; others fail the assertion
  // below.
  if (err == ETIMEDOUT) return ODR_ETIMEDOUT;
  AZ(err);
  return 0;
}

int ODR_pthread_cond_signal(odr_pthread_cond *cond) {
  return pthread_cond_signal(&checked(cond, COND_MAGIC)->cond);
}

int ODR_pthread_cond_destroy(odr_pthread_cond *cond) {
  odr_pthread_cond_rec *rec = checked(cond, COND_MAGIC);
  int err = pthread_cond_destroy(&rec->cond);
  free_record(rec);
  *cond = nullptr;
  return err;
}

}  // extern "C"
