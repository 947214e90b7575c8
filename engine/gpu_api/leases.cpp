/*
 * Keeps the held leases in a map in which erasing an entry ends its lease, because the entry owns
 * the guard. Lookup, check and erase share one hold of mu_, so `allowed` runs under that lock and
 * must not call back into the same GpuLeases.
 */
#include "gpu_api/leases.hpp"

#include <utility>

namespace tessivar::gpu_api {

void GpuLeases::insert(std::string id, HeldLease held) {
  std::lock_guard lock(mu_);
  leases_.insert_or_assign(std::move(id), std::move(held));
}

bool GpuLeases::holds(std::string_view id, const Allowed& allowed) const {
  std::lock_guard lock(mu_);
  auto it = leases_.find(id);
  return it != leases_.end() && allowed(it->second);
}

bool GpuLeases::remove(std::string_view id, const Allowed& allowed) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(id);
  if (it == leases_.end() || !allowed(it->second)) return false;
  leases_.erase(it);  // the queue finishes the lease under our lock
  return true;
}

bool GpuLeases::remove(std::string_view id) {
  return remove(id, [](const HeldLease&) { return true; });
}

void GpuLeases::clear() {
  std::lock_guard lock(mu_);
  leases_.clear();
}

}  // namespace tessivar::gpu_api
