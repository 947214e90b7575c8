#include "packs/unpack.hpp"

#include "archive/extract.hpp"
#include "base/os_error.hpp"
#include "files/log.hpp"
#include "runtime/runtime.hpp"

namespace tessivar::packs {

namespace fs = std::filesystem;

namespace {

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::error_code rename_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

boost::asio::awaitable<Status<std::string>> unpack_archive(boost::asio::thread_pool& pool, fs::path archive_file,
                                                           fs::path destination, std::string extract,
                                                           std::optional<std::uint32_t> strip, RenameFolder rename) {
  const fs::path staging = destination / (extract + ".staging");
  const fs::path target = destination / extract;
  remove_tree_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) co_return Err(os_error::text(ec.value()));
  // The extraction refuses every path with a link in it, also above the
  // staging folder, so it is given the path without any: a data folder
  // reached through a link is common.
  const fs::path real_staging = fs::canonical(staging, ec);
  if (ec) {
    remove_tree_quietly(staging);
    co_return Err(os_error::text(ec.value()));
  }
  auto extracted =
      co_await runtime::on_pool(pool, [&] { return archive::extract(archive_file, real_staging, strip.value_or(0)); });
  if (!extracted) {
    remove_tree_quietly(staging);
    const archive::ExtractError& failed = extracted.error();
    main::log("Unpacking " + archive_file.string() + " failed: " + failed.detail);
    if (failed.not_opened) co_return Err("Could not unpack: " + failed.detail);
    co_return Err(std::string("Could not unpack the archive."));
  }

  const fs::path old = destination / (extract + ".old");
  remove_tree_quietly(old);
  const bool had_target = fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec;
  if (had_target && rename(target, old)) {
    remove_tree_quietly(staging);
    co_return Err("Could not replace " + extract + ". Close the apps that use it and try again.");
  }
  if (std::error_code moved = rename(staging, target)) {
    // Never leave the item without its folder: the previous one goes back.
    if (had_target) rename(old, target);
    remove_tree_quietly(staging);
    co_return Err("Could not install " + extract + ": " + os_error::text(moved.value()));
  }
  remove_tree_quietly(old);
  co_return Ok{};
}

}  // namespace tessivar::packs
