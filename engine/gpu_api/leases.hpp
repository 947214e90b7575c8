// gpu_api/leases: the GPU leases that client apps hold through the lease
// routes, by lease id. Its lock is always taken before the queue's (a
// removal drops the lease's guard under it), never after.
#pragma once

#include "gpu/gpu.hpp"
#include "runtime/lifecycle.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tessivar::gpu_api {

// One lease an app holds: the app that took it, the job that keeps the
// engine from its idle exit meanwhile, and the lease's guard. Members end in
// reverse: the lease first, then the job.
struct HeldLease {
  std::string app;
  runtime::ActivityGuard job;
  gpu::LeaseGuard lease;
};

class GpuLeases {
 public:
  using Allowed = std::function<bool(const HeldLease&)>;

  // An entry under the same id is replaced and dropped.
  void insert(std::string id, HeldLease held);
  // Whether an entry for `id` exists and `allowed` lets it be touched.
  bool holds(std::string_view id, const Allowed& allowed) const;
  // Removes and drops the entry when `allowed` lets it go; true when it did.
  bool remove(std::string_view id, const Allowed& allowed);
  bool remove(std::string_view id);
  // Drops every entry (the engine's stop).
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, HeldLease, std::less<>> leases_;
};

}  // namespace tessivar::gpu_api
