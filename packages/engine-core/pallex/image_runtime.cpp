#include "pallex/image_runtime.hpp"

#include "files/log.hpp"

#include <string>
#include <utility>

namespace tessivar::pallex {

void stop_image_runtime(ImageRuntimeSlot& slot, std::chrono::milliseconds wait_limit) {
  std::lock_guard lock(slot.mu);
  std::optional<process::Child> child = std::exchange(slot.child, std::nullopt);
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

}  // namespace tessivar::pallex
