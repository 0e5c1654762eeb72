/*
 * Magic-checked handles over POSIX threads, mutexes and condition variables.
 * A handle is a pointer to a heap record that starts with a magic number;
 * every operation checks it, and destroy functions null the caller's handle.
 */
#ifndef ODR_PTHREAD_H
#define ODR_PTHREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define THREAD_MAGIC 0xf29b2aed
#define MUTEX_MAGIC 0x4ee8f1c0
#define MUTEXATTR_MAGIC 0x11bbb73c
#define COND_MAGIC 0x5dc4ff7a
#define ODR_ETIMEDOUT 10000
#define ODR_PTHREAD_MUTEX_RECURSIVE 1

typedef struct odr_pthread_rec *odr_pthread;
typedef struct odr_pthread_mutex_rec *odr_pthread_mutex;
typedef struct odr_pthread_mutex_attr_rec *odr_pthread_mutex_attr;
typedef struct odr_pthread_cond_rec *odr_pthread_cond;

/* attr must be NULL. On failure nothing is left allocated and *thread is NULL. */
int ODR_pthread_create(odr_pthread *thread, const void *attr, void *(*start)(void *), void *arg);
int ODR_pthread_join(odr_pthread *thread, void **retval);
int ODR_pthread_detach(odr_pthread *thread);
int ODR_pthread_detach_self(void);
/* Frees the handle (not the thread) and nulls the caller's variable. */
void ODR_pthread_free(odr_pthread *thread);
pthread_t ODR_pthread_self(void);
int ODR_pthread_equal(pthread_t a, pthread_t b);

/* attr may be NULL; otherwise it must point to a valid attribute handle. */
int ODR_pthread_mutex_init(odr_pthread_mutex *mtx, odr_pthread_mutex_attr const *attr);
int ODR_pthread_mutex_lock(odr_pthread_mutex *mtx);
int ODR_pthread_mutex_unlock(odr_pthread_mutex *mtx);
int ODR_pthread_mutex_trylock(odr_pthread_mutex *mtx);
int ODR_pthread_mutex_destroy(odr_pthread_mutex *mtx);

int ODR_pthread_mutexattr_init(odr_pthread_mutex_attr *attr);
int ODR_pthread_mutexattr_settype(odr_pthread_mutex_attr *attr, int type);
int ODR_pthread_mutexattr_destroy(odr_pthread_mutex_attr *attr);

int ODR_pthread_cond_init(odr_pthread_cond *cond, const void *attr);
int ODR_pthread_cond_wait(odr_pthread_cond *cond, odr_pthread_mutex *mtx);
/* 0 when signalled, ODR_ETIMEDOUT when the absolute real-time deadline passed. */
int ODR_pthread_cond_timedwait(odr_pthread_cond *cond, odr_pthread_mutex *mtx,
                               const struct timespec *deadline);
int ODR_pthread_cond_signal(odr_pthread_cond *cond);
/* Frees the condition and nulls the caller's handle; nobody may wait on it. */
int ODR_pthread_cond_destroy(odr_pthread_cond *cond);

#ifdef __cplusplus
}
#endif

#endif
