// api/file_stream: a reply body read from an open file piece by piece on the
// blocking pool, so no file is ever held whole in memory.
#pragma once

#include "api/http/message.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

namespace tessivar::api {

struct OpenFile {
  std::shared_ptr<std::FILE> file;
  std::uint64_t size = 0;
};

// Blocking. The regular file at `path`, opened for reading, with the size it
// had when opened; nothing when it is missing, not regular or unreadable.
std::optional<OpenFile> open_regular_file(const std::filesystem::path& path);

// Sends up to `size` bytes; a file that shrank meanwhile breaks the body off,
// so the client never takes a short body for the whole one.
std::unique_ptr<ReplyStream> file_stream(boost::asio::thread_pool& pool, std::shared_ptr<std::FILE> file,
                                         std::uint64_t size);

// A reply whose body is the whole open file, unchunked with its length.
Reply file_reply(boost::asio::thread_pool& pool, OpenFile opened);

}  // namespace tessivar::api
