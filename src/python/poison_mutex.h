#pragma once
// A mutex around a value that is marked poisoned when a C++ exception leaves a critical
// section, so that later callers refuse to trust the value.

#include <exception>
#include <mutex>
#include <utility>

namespace zandrel::python {

inline constexpr char POISONED_LOCK[] = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    [[nodiscard]] bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }
    void unlock() { lock_.unlock(); }

   private:
    PoisonMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Blocks until the lock is free.
  [[nodiscard]] Guard lock() { return Guard(*this); }

  // Access without locking, for the destructor of the owner only.
  T& unguarded() { return value_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace zandrel::python
