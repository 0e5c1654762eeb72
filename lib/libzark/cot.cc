/*
 * Timer wheel: one-shot callouts hashed into buckets by expiry tick.
 *
 * Threads: none of its own. A wheel and its entries belong to one owner
 * thread (the stack back-end in the daemon), which alone calls these
 * functions; there is no lock.
 */
#include "cot.h"

#include <stdlib.h>
#include <string.h>
#include <sys/times.h>

#include "vas.h"

namespace {

int64_t cot_times_clock() { return static_cast<int64_t>(times(nullptr)); }

cot_clock_f *clock_source = cot_times_clock;

void bucket_init(cot_bucket *b) {
  b->first = nullptr;
  b->last = &b->first;
}

void bucket_append(cot_bucket *b, cot_entry *c) {
  c->link.next = nullptr;
  c->link.prev = b->last;
  *b->last = c;
  b->last = &c->link.next;
}

cot_bucket *bucket_of(cot_wheel *cb, uint64_t tick) {
  return &cb->callwheel[tick & static_cast<uint64_t>(cb->mask)];
}

/* Takes a pending entry out of its bucket. A walk in progress that would
 * have visited it next goes on with its successor instead. */
void bucket_remove(cot_wheel *cb, cot_entry *c) {
  cot_bucket *b = bucket_of(cb, c->expiry);
  if (cb->next_check == c) cb->next_check = c->link.next;
  if (c->link.next != nullptr)
    c->link.next->link.prev = c->link.prev;
  else
    b->last = c->link.prev;
  *c->link.prev = c->link.next;
  c->link.next = nullptr;
  c->link.prev = nullptr;
}

}  // namespace

extern "C" {

void cot_set_clock_source(cot_clock_f *source) {
  clock_source = source != nullptr ? source : cot_times_clock;
}

void cot_callwhell_alloc(struct cot_wheel *cb) {
  AN(cb);
  assert_(cb->requested > 0);
  cb->nbuckets = 1;
  cb->bits = 0;
  while (cb->nbuckets < cb->requested) {
    cb->nbuckets <<= 1;
    cb->bits++;
  }
  cb->mask = cb->nbuckets - 1;
  cb->callwheel = static_cast<cot_bucket *>(calloc(cb->nbuckets, sizeof *cb->callwheel));
  AN(cb->callwheel);
}

void cot_wheel_init(struct cot_wheel *cb) {
  AN(cb);
  memset(cb, 0, sizeof *cb);
  cb->requested = COT_WHEEL_SIZE;
  cot_callwhell_alloc(cb);
  cot_sample_clock(cb);
  cb->processed = cb->clock;
  for (int i = 0; i < cb->nbuckets; i++) bucket_init(&cb->callwheel[i]);
}

void cot_wheel_release(struct cot_wheel *cb) {
  AN(cb);
  free(cb->callwheel);
  cb->callwheel = nullptr;
}

void cot_entry_init(struct cot_entry *c, int mpsafe) {
  AN(c);
  memset(c, 0, sizeof *c);
  c->magic = COT_ENTRY_MAGIC;
  c->mpsafe = static_cast<uint32_t>(mpsafe);
}

int cot_schedule(struct cot_wheel *cb, struct cot_entry *c, int delay, cot_func_f *func, void *arg,
                 const char *name, int line) {
  AN(cb);
  AN(cb->callwheel);
  CHECK_MAGIC(c, COT_ENTRY_MAGIC);
  AN(func);
  int moved = 0;
  if (c->flags & COT_PENDING) {
    bucket_remove(cb, c);
    moved = 1;
  }
  if (delay <= 0) delay = 1;
  c->magic = COT_ENTRY_MAGIC;
  c->arg = arg;
  c->func = func;
  c->flags |= COT_ACTIVE | COT_PENDING;
  /* From the sampled clock, not from the tick being run: a callout that
   * schedules itself from its function lands beyond the current run. */
  c->expiry = static_cast<uint64_t>(cb->clock) + static_cast<uint64_t>(delay);
  c->name = name;
  c->line = line;
  bucket_append(bucket_of(cb, c->expiry), c);
  return moved;
}

int cot_stop(struct cot_wheel *cb, struct cot_entry *c) {
  AN(cb);
  CHECK_MAGIC(c, COT_ENTRY_MAGIC);
  if (!(c->flags & COT_PENDING)) {
    c->flags &= ~COT_ACTIVE;
    return 0;
  }
  c->flags &= ~(COT_ACTIVE | COT_PENDING);
  bucket_remove(cb, c);
  return 1;
}

void cot_sample_clock(struct cot_wheel *cb) {
  AN(cb);
  cb->clock = clock_source();
}

void cot_run(struct cot_wheel *cb) {
  AN(cb);
  AN(cb->callwheel);
  /* Every tick since the last run is visited once, in order, however far
   * the clock jumped. A clock that did not advance runs nothing. */
  while (cb->processed < cb->clock) {
    cb->processed++;
    const uint64_t tick = static_cast<uint64_t>(cb->processed);
    cot_bucket *b = bucket_of(cb, tick);
    cot_entry *c = b->first;
    while (c != nullptr) {
      CHECK_MAGIC(c, COT_ENTRY_MAGIC);
      if (c->expiry != tick) {
        /* Due in a later turn of the wheel. */
        c = c->link.next;
        continue;
      }
      cb->next_check = c->link.next;
      bucket_remove(cb, c);
      c->flags &= ~COT_PENDING;
      c->func(c->arg);
      /* The function may have scheduled or stopped entries of this bucket;
       * bucket_remove kept next_check pointing at a live entry. */
      c = cb->next_check;
    }
  }
  cb->next_check = nullptr;
}

}  // extern "C"
