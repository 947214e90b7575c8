// packs/install: the install job a start spawns. It downloads and proves the
// item's files, unpacks each archive into its extract folder and marks it,
// and ends with one final pack.install event ("done", "paused" or "error")
// after the slot is empty again. A failed or interrupted install leaves
// every extract folder whole (old or new), the marker written last, and
// ".part" files only for a resume.
#pragma once

#include "base/result.hpp"
#include "packs/status.hpp"
#include "records/packs.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::runtime {
class Latch;
}

namespace tessivar::packs {

class PackManager;

// What a start hands to the job, which owns it.
struct InstallJob {
  records::PackItem item;
  std::vector<InstallFile> files;  // in order, from packs::install_files
  std::shared_ptr<PackManager> manager;
  std::shared_ptr<std::atomic<bool>> cancel;  // the flag in the slot
};

// The job's body; tests pass one that fails in their own way.
using InstallBody = std::function<boost::asio::awaitable<Status<std::string>>(InstallJob&)>;

// The downloads, then finish_tool; the first failure's message.
boost::asio::awaitable<Status<std::string>> run_install(InstallJob& job);

// Unpacks each archive of the list, writes its marker, then deletes the
// archive and its digest file (which may fail unnoticed).
boost::asio::awaitable<Status<std::string>> finish_tool(InstallJob& job);

// Runs `body` to its end and settles the outcome; raises `ended` last.
boost::asio::awaitable<void> install_task(InstallJob job, std::shared_ptr<runtime::Latch> ended,
                                          InstallBody body = run_install);

}  // namespace tessivar::packs
