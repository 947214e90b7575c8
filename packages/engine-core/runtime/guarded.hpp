// guarded: one record behind one mutex, for a store that is no more than
// that. Every read and write goes through a call that holds the lock, so no
// caller can touch the record without it.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace tessivar::runtime {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f on the record under the lock and returns what f returns; f must
  // not keep a reference past the call.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  T copy() const {
    return with([](const T& v) { return v; });
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace tessivar::runtime
