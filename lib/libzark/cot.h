/*
 * Timer wheel: a small hashed wheel of one-shot callouts, counted in ticks of
 * the process clock (times(2), 100 per second). It has no thread and no lock:
 * the thread that owns a wheel initialises, schedules, stops, samples and runs
 * it, and nothing else touches it or its entries.
 *
 * Owner's loop: cot_run() first, then cot_sample_clock(). An entry fires in
 * the first pass that follows a clock sample at or beyond its expiry; each
 * firing is one-shot, so periodic jobs schedule themselves again.
 */
#ifndef COT_H
#define COT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COT_ENTRY_MAGIC 0x2d634820u
#define COT_ACTIVE 0x2u   /* scheduled and not stopped */
#define COT_PENDING 0x4u  /* sits in a bucket */
#define COT_WHEEL_SIZE 16 /* buckets asked for by cot_wheel_init */

typedef void cot_func_f(void *arg);

struct cot_entry {
  uint32_t magic;
  struct {
    struct cot_entry *next;
    struct cot_entry **prev; /* the previous entry's next (or the head's first) */
  } link;
  uint64_t expiry; /* tick at which the entry is due */
  void *arg;
  cot_func_f *func;
  uint32_t flags;   /* COT_ACTIVE, COT_PENDING */
  uint32_t mpsafe;  /* recorded only; the wheel does not consult it */
  const char *name; /* diagnostics */
  int line;         /* diagnostics */
};

/* One bucket: entries in scheduling order. An empty bucket's last points at
 * its own first. */
struct cot_bucket {
  struct cot_entry *first;
  struct cot_entry **last;
};

struct cot_wheel {
  int64_t clock;     /* last sampled process clock, in ticks */
  int64_t processed; /* last tick whose bucket has been run */
  int requested;     /* bucket count asked for */
  int nbuckets;      /* smallest power of two not below requested */
  int bits;          /* log2(nbuckets) */
  int mask;          /* nbuckets - 1 */
  struct cot_bucket *callwheel;
  struct cot_entry *next_check; /* while running: where the bucket walk goes on */
};

/* The process clock in ticks. The default reads times(2); tests install their
 * own source, and NULL restores the default. */
typedef int64_t cot_clock_f(void);
void cot_set_clock_source(cot_clock_f *source);

void cot_wheel_init(struct cot_wheel *cb);
void cot_callwhell_alloc(struct cot_wheel *cb);
void cot_wheel_release(struct cot_wheel *cb);

void cot_entry_init(struct cot_entry *c, int mpsafe);
/* Fires func(arg) delay ticks after the last sampled clock (a delay below 1
 * counts as 1). Returns 1 when the entry was pending and has been moved. */
int cot_schedule(struct cot_wheel *cb, struct cot_entry *c, int delay, cot_func_f *func, void *arg,
                 const char *name, int line);
/* Returns 1 when the entry was pending and has been removed. */
int cot_stop(struct cot_wheel *cb, struct cot_entry *c);

void cot_sample_clock(struct cot_wheel *cb);
/* Fires, in tick order, everything due up to the last sampled clock. */
void cot_run(struct cot_wheel *cb);

static inline int cot_pending(const struct cot_entry *c) { return (c->flags & COT_PENDING) != 0; }
static inline int cot_active(const struct cot_entry *c) { return (c->flags & COT_ACTIVE) != 0; }

#ifdef __cplusplus
}
#endif

#endif
