// pallex/image_runtime: the slot of the local image runtime's process and
// its stop. Nothing in this build starts the image runtime, so the slot
// stays empty unless a starter puts its child there; the GPU switch, the
// engine's stop and the data-folder move end it through here.
#pragma once

#include "platform/spawn.hpp"

#include <chrono>
#include <mutex>
#include <optional>

namespace tessivar::pallex {

// How long the stop waits for the process to end after it was killed.
inline constexpr std::chrono::milliseconds kStopWaitLimit{std::chrono::seconds(10)};

// The slot and its lock; callers go through its methods, which take turns.
class ImageRuntimeSlot {
 public:
  // A starter's child, in place of whatever the slot held (which is ended
  // first, as by stop).
  void put(process::Child child);
  bool empty();
  // Empties the slot and ends what it held (the whole tree of a child still
  // running). Blocks while it waits, at most `wait_limit` after the kill;
  // asynchronous callers run it on the blocking pool. A second stop finds
  // the slot empty.
  void stop(std::chrono::milliseconds wait_limit = kStopWaitLimit);

 private:
  std::mutex mu_;
  std::optional<process::Child> child_;
};

// slot.stop(wait_limit), for the stop steps that hold the slot by pointer.
void stop_image_runtime(ImageRuntimeSlot& slot, std::chrono::milliseconds wait_limit = kStopWaitLimit);

}  // namespace tessivar::pallex
