/*
 * thread_safety.h - lock annotations that clang checks (-Wthread-safety) and
 * that every other compiler ignores, the mutex types they apply to (plain and
 * recursive) and the scoped holders of them.
 *
 * State that a lock guards is declared GUARDED_BY(that lock); a function that
 * expects its caller to hold a lock says REQUIRES(lock). Every clang build
 * makes a missing lock a build error instead of a comment.
 */
#ifndef DODARIR_THREAD_SAFETY_H
#define DODARIR_THREAD_SAFETY_H

#include <chrono>
#include <condition_variable>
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
    friend class dodarir_unique_lock;
    std::mutex m_;
};

/* A std::recursive_mutex the analysis knows as a lock: for state whose
 * holder calls back into code that takes the lock again on the same thread.
 * The analysis does not model the recursion; it sees one holder. */
class CAPABILITY("mutex") dodarir_recursive_mutex
{
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

  private:
    std::recursive_mutex m_;
};

/* Holds a lock for the rest of the scope. */
template <class Mutex> class SCOPED_CAPABILITY dodarir_scoped_lock
{
  public:
    explicit dodarir_scoped_lock(Mutex &m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~dodarir_scoped_lock() RELEASE() { m_.unlock(); }
    dodarir_scoped_lock(const dodarir_scoped_lock &) = delete;
    dodarir_scoped_lock &operator=(const dodarir_scoped_lock &) = delete;

  private:
    Mutex &m_;
};

using dodarir_lock = dodarir_scoped_lock<dodarir_mutex>;
using dodarir_recursive_lock = dodarir_scoped_lock<dodarir_recursive_mutex>;

/* Holds a dodarir_mutex for the rest of the scope, but may let it go and take
 * it again (unlock, lock) and waits on a std::condition_variable: the wait
 * releases the mutex and holds it again before it returns, so to the analysis
 * the mutex is held throughout. BasicLockable, for std::condition_variable_any
 * too. */
class SCOPED_CAPABILITY dodarir_unique_lock
{
  public:
    explicit dodarir_unique_lock(dodarir_mutex &m) ACQUIRE(m) : lk_(m.m_) {}
    ~dodarir_unique_lock() RELEASE() {}
    dodarir_unique_lock(const dodarir_unique_lock &) = delete;
    dodarir_unique_lock &operator=(const dodarir_unique_lock &) = delete;

    void lock() ACQUIRE() { lk_.lock(); }
    void unlock() RELEASE() { lk_.unlock(); }

    void wait(std::condition_variable &cv) { cv.wait(lk_); }
    template <class Clock, class Duration>
    std::cv_status wait_until(std::condition_variable &cv,
                              const std::chrono::time_point<Clock, Duration> &deadline)
    {
        return cv.wait_until(lk_, deadline);
    }

  private:
    std::unique_lock<std::mutex> lk_;
};

#endif
