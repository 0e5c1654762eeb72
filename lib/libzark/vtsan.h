/*
 * Hand-overs through libraries built without ThreadSanitizer (GLib's main
 * context takes its own futex-based lock when one thread queues a source and
 * the loop thread runs it). Without these marks the sanitizer sees the
 * queued data written on one thread and read on another with nothing
 * between. The releasing thread marks the object before handing it over;
 * the receiving thread marks it before touching it. Nothing happens in
 * builds without ThreadSanitizer.
 */
#ifndef VTSAN_H
#define VTSAN_H

#if defined(__SANITIZE_THREAD__)
#define VTSAN_ON 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VTSAN_ON 1
#endif
#endif

#ifdef VTSAN_ON
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace vel {

inline void vtsan_release([[maybe_unused]] void *handed_over) {
#ifdef VTSAN_ON
  __tsan_release(handed_over);
#endif
}

inline void vtsan_acquire([[maybe_unused]] void *handed_over) {
#ifdef VTSAN_ON
  __tsan_acquire(handed_over);
#endif
}

}  // namespace vel

#endif
