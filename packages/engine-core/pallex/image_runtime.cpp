#include "pallex/image_runtime.hpp"

#include "files/log.hpp"

#include <string>
#include <utility>

namespace tessivar::pallex {

namespace {

// Ends a child taken out of the slot, under the slot's lock so a stop that
// comes next waits until this one is over.
void end_child(std::optional<process::Child> child, std::chrono::milliseconds wait_limit) {
  if (!child) return;
  if (!child->try_wait()) child->kill();
  child->stdin_pipe.reset();
  // Bounded: a process that outlives its kill (stuck in the kernel) must not
  // hold the engine's stop, or a GPU switch, behind this lock for ever.
  if (!child->wait_for(wait_limit)) {
    main::log("pallex: the image runtime (pid " + std::to_string(child->pid()) + ") did not end within " +
              std::to_string(wait_limit.count()) + " ms of its kill; going on");
  }
}

}  // namespace

void ImageRuntimeSlot::put(process::Child child) {
  std::lock_guard lock(mu_);
  end_child(std::exchange(child_, std::move(child)), kStopWaitLimit);
}

bool ImageRuntimeSlot::empty() {
  std::lock_guard lock(mu_);
  return !child_.has_value();
}

void ImageRuntimeSlot::stop(std::chrono::milliseconds wait_limit) {
  std::lock_guard lock(mu_);
  end_child(std::exchange(child_, std::nullopt), wait_limit);
}

void stop_image_runtime(ImageRuntimeSlot& slot, std::chrono::milliseconds wait_limit) { slot.stop(wait_limit); }

}  // namespace tessivar::pallex
