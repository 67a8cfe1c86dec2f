// Locks the compiler checks.
//
// Thin wrappers over std::mutex and std::shared_mutex that carry clang's thread-safety
// attributes, and the scoped holders that go with them. A field guarded by one of
// these is declared ABSL_GUARDED_BY(mu); `make lint` compiles the tree with
// clang++ -Wthread-safety -Werror, so an access without the lock fails the build.
// std::lock_guard and std::unique_lock carry no attributes: use the holders below.
//
// Lock order, process-wide (a lock is taken only while holding locks earlier in it):
//   1. the client registry (somebody.cpp)
//   2. a client's Somebody lock
//   3. the client's Delivery lock
//   4. the channel registry (channels.cpp), which is never held with the client registry
//   5. a Channel's lock
// Every other lock in the tree is a leaf: nothing else is taken while it is held.
#pragma once

#include <absl/base/thread_annotations.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace utilz {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { m_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { m_.unlock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return m_.try_lock(); }

  // Tells the analysis that the caller holds this lock (where it cannot see it).
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  std::mutex m_;
};

class ABSL_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { m_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { m_.unlock(); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { m_.lock_shared(); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its scope; Unlock and Lock let a scope step out of it for a while
// (and let a condition variable wait on it).
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& m) ABSL_EXCLUSIVE_LOCK_FUNCTION(m) : m_(m) { m_.lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    m_.unlock();
    held_ = false;
  }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    m_.lock();
    held_ = true;
  }

  // For std::condition_variable_any, which unlocks and relocks around its wait; the
  // analysis sees the lock held throughout, as the caller does.
  void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
  void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }

 private:
  Mutex& m_;
  bool held_ = true;
};

// Holds a SharedMutex as writer for its scope.
class ABSL_SCOPED_LOCKABLE WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ABSL_EXCLUSIVE_LOCK_FUNCTION(m) : m_(m) { m_.lock(); }
  ~WriterLock() ABSL_UNLOCK_FUNCTION() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex as reader for its scope.
class ABSL_SCOPED_LOCKABLE ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ABSL_SHARED_LOCK_FUNCTION(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() ABSL_UNLOCK_FUNCTION() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// The condition variable for a MutexLock.
using CondVar = std::condition_variable_any;

}  // namespace utilz
