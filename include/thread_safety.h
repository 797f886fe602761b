/*
 * thread_safety.h - lock annotations that clang checks (-Wthread-safety) and
 * that every other compiler ignores, and the one mutex type they apply to.
 *
 * State that a lock guards is declared GUARDED_BY(that lock); a function that
 * expects its caller to hold a lock says REQUIRES(lock). The clang preset
 * makes a missing lock a build error instead of a comment.
 */
#ifndef DODARIR_THREAD_SAFETY_H
#define DODARIR_THREAD_SAFETY_H

#include <mutex>

#if defined(__clang__)
#define DODARIR_TSA(x) __attribute__((x))
#else
#define DODARIR_TSA(x)
#endif

#define CAPABILITY(x) DODARIR_TSA(capability(x))
#define SCOPED_CAPABILITY DODARIR_TSA(scoped_lockable)
#define GUARDED_BY(x) DODARIR_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) DODARIR_TSA(pt_guarded_by(x))
#define REQUIRES(...) DODARIR_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DODARIR_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DODARIR_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DODARIR_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DODARIR_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DODARIR_TSA(no_thread_safety_analysis)

/* A std::mutex the analysis knows as a lock. It is BasicLockable, so
 * std::condition_variable_any can wait on it. */
class CAPABILITY("mutex") dodarir_mutex
{
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  private:
    std::mutex m_;
};

/* Holds a dodarir_mutex for the rest of the scope. */
class SCOPED_CAPABILITY dodarir_lock
{
  public:
    explicit dodarir_lock(dodarir_mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~dodarir_lock() RELEASE() { m_.unlock(); }
    dodarir_lock(const dodarir_lock &) = delete;
    dodarir_lock &operator=(const dodarir_lock &) = delete;

  private:
    dodarir_mutex &m_;
};

#endif
