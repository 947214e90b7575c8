// ai_label/io: the readers and writers that marking runs over: bytes in
// memory, a file read at offsets, a string, and a file replaced whole by
// the atomic writer of the files layer.
#pragma once

#include "ai_label/ai_label.hpp"
#include "files/state_file.hpp"
#include "platform/files.hpp"

#include <filesystem>

namespace tessivar::ai_label {

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Status<std::string> read_at(std::uint64_t offset, char* out, std::size_t len) override;
  const char* data() const override { return bytes_.data(); }

 private:
  std::string_view bytes_;
};

class FileReader final : public Reader {
 public:
  // Errors are OS error texts.
  static Result<FileReader, std::string> open(const std::filesystem::path& path);
  std::uint64_t size() const override { return size_; }
  Status<std::string> read_at(std::uint64_t offset, char* out, std::size_t len) override;

 private:
  FileReader(platform::File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  platform::File file_;
  std::uint64_t size_ = 0;
};

class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Status<std::string> write(std::string_view bytes) override;

 private:
  std::string& out_;
};

// Writes go to the temp file; commit() puts the whole file in place.
class AtomicFileWriter final : public Writer {
 public:
  explicit AtomicFileWriter(files::AtomicWriter file) : file_(std::move(file)) {}
  Status<std::string> write(std::string_view bytes) override { return file_.write(bytes); }
  Status<files::WriteFailure> commit() { return file_.commit(); }

 private:
  files::AtomicWriter file_;
};

// Copies `len` bytes from `offset` of `in` to `out`, in pieces when the
// content is not in memory.
Status<std::string> copy_range(Reader& in, std::uint64_t offset, std::uint64_t len, Writer& out);

}  // namespace tessivar::ai_label
