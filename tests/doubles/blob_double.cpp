#include "doubles/blob_double.hpp"

#include <chrono>
#include <thread>

namespace tessivar::doubles {

BlobDouble::BlobDouble()
    : http_([this](const ReceivedRequest&, Connection& c) {
        if (stall_) {
          // Bounded, so a client that never gives up cannot hold a test.
          for (int i = 0; i < 1500 && !c.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          c.close_after();
          return;
        }
        c.reply(status_.load(), "");
      }) {}

}  // namespace tessivar::doubles
