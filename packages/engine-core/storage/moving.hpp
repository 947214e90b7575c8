// storage/moving: whether the data folder is being moved, one state per
// engine run (AppState holds it). A move claims it before it stops anything
// and lets it go when its work is done; starts of the local runtime and pack
// installs read it without waiting and refuse while it is claimed.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace tessivar::storage {

// The refusal of every start that a move keeps away.
inline constexpr const char* kMovingMessage =
    "Tessivar is moving its files to the new folder. Try again when it is done.";

class MoveState {
 public:
  // The state claimed while one request or its task holds this: taken by
  // one atomic exchange, given back when the hold ends, so every way out of
  // a request that does not hand the hold to the task gives it back. It
  // must not outlive its state.
  class Claim {
   public:
    ~Claim() { release(); }
    Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    void release() {
      if (MoveState* owner = std::exchange(owner_, nullptr)) owner->moving_.store(false);
    }

   private:
    friend class MoveState;
    explicit Claim(MoveState& owner) : owner_(&owner) {}
    MoveState* owner_;
  };

  MoveState() = default;
  MoveState(const MoveState&) = delete;
  MoveState& operator=(const MoveState&) = delete;

  // Nothing when another move holds it.
  std::optional<Claim> claim() {
    if (moving_.exchange(true)) return std::nullopt;
    return Claim(*this);
  }
  bool moving() const { return moving_.load(); }

 private:
  std::atomic<bool> moving_{false};
};

}  // namespace tessivar::storage
