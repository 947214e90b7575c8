/*
 * Opens media as a reader and puts it on disk under its final name, marked or copied. write_media
 * streams the input through an optional wrapper, then HeadKeeper, then the atomic writer, and
 * commits last. write_marked avoids that second full write for a taken file on the target's file
 * system when the mark is only a tail; in other cases it falls back to write_media. Both return
 * the head of the finished file, from which save_image reads the picture size.
 */
#include "pallex/store_files.hpp"

#include "ai_label/io.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace tessivar::pallex {
namespace {

// Keeps the first bytes that pass through on their way to `next`.
class HeadKeeper final : public ai_label::Writer {
 public:
  explicit HeadKeeper(ai_label::Writer& next) : next_(next) {}
  Status<std::string> write(std::string_view bytes) override {
    // The head may arrive in pieces: writes of 10 and 20 bytes keep 10 and then 14, and later
    // bytes only pass through.
    if (head_.size() < kMediaHead) head_.append(bytes.substr(0, kMediaHead - head_.size()));
    return next_.write(bytes);
  }
  std::string take() { return std::move(head_); }

 private:
  ai_label::Writer& next_;
  std::string head_;
};

// A taken file is renamed into place, which works only within one file
// system: a store folder that links to another disk gets a copy instead.
bool on_one_file_system(const files::Path& taken, const files::Path& target) {
  // The target's folder may not exist yet, so the nearest existing parent stands for it. stat
  // follows links, so a linked folder counts as the disk it leads to. False on failure just means
  // a copy.
  struct stat from {};
  if (::stat(taken.c_str(), &from) != 0) return false;
  struct stat to {};
  for (files::Path folder = target.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &to) == 0) return from.st_dev == to.st_dev;
    // The root is its own parent, so without this the walk would never end.
    if (folder == folder.parent_path()) break;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<ai_label::Reader>, std::string> open_media(const Media& media) {
  if (const auto* bytes = std::get_if<std::string_view>(&media.source))
    return std::unique_ptr<ai_label::Reader>(std::make_unique<ai_label::MemoryReader>(*bytes));
  auto file = ai_label::FileReader::open(std::get<std::filesystem::path>(media.source));
  if (!file) return Err(std::move(file).error());
  return std::unique_ptr<ai_label::Reader>(std::make_unique<ai_label::FileReader>(std::move(file).value()));
}

Result<std::string, std::string> write_media(ai_label::Reader& in, const files::Path& file, const MarkAs* mark,
                                             const StoreSeams& seams) {
  auto opened = files::AtomicWriter::open(file);
  if (!opened) return Err(std::move(opened).error().text);
  // The order of these declarations matters: head refers to target and the wrapper to head, and
  // destruction runs in reverse.
  ai_label::AtomicFileWriter target(std::move(opened).value());
  HeadKeeper head(target);
  std::unique_ptr<ai_label::Writer> wrapper = seams.wrap_writer ? seams.wrap_writer(head) : nullptr;
  ai_label::Writer& out = wrapper ? *wrapper : static_cast<ai_label::Writer&>(head);

  auto written =
      mark ? ai_label::mark(in, out, mark->model_name, mark->composite) : ai_label::copy_range(in, 0, in.size(), out);
  if (!written) return Err(std::move(written).error());  // the temp file goes with `target`
  auto committed = target.commit();
  if (!committed) return Err(std::move(committed).error().text);
  return head.take();
}

Result<std::string, std::string> write_marked(const Media& media, const files::Path& file, const MarkAs& mark,
                                              const StoreSeams& seams) {
  auto in = open_media(media);
  if (!in) return Err(std::move(in).error());
  const auto* taken = std::get_if<std::filesystem::path>(&media.source);
  if (!media.taken || taken == nullptr || !on_one_file_system(*taken, file))
    return write_media(**in, file, &mark, seams);
  // Three outcomes: an error, no tail (the file has to be written anew), or a tail, which may be
  // empty and then leaves only the rename.
  auto tail = ai_label::appended_mark(**in, mark.model_name, mark.composite);
  if (!tail) return Err(std::move(tail).error());
  if (!*tail) return write_media(**in, file, &mark, seams);

  // The existing bytes do not pass through a HeadKeeper here, so the head is put together by hand:
  // a 20-byte file gives its 20 bytes and the first 4 of the tail.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>((*in)->size(), kMediaHead)), '\0');
  if (auto read = (*in)->read_at(0, head.data(), head.size()); !read) return Err(std::move(read).error());
  head += std::string_view(**tail).substr(0, kMediaHead - head.size());
  auto adopted = files::AtomicWriter::adopt(file, *taken);
  if (!adopted) return Err(std::move(adopted).error().text);
  ai_label::AtomicFileWriter target(std::move(adopted).value());
  std::unique_ptr<ai_label::Writer> wrapper = seams.wrap_writer ? seams.wrap_writer(target) : nullptr;
  ai_label::Writer& out = wrapper ? *wrapper : static_cast<ai_label::Writer&>(target);
  if (!(*tail)->empty()) {
    if (auto written = out.write(**tail); !written) return Err(std::move(written).error());
  }
  auto committed = target.commit();
  if (!committed) return Err(std::move(committed).error().text);
  return head;
}

nlohmann::json credits_value(double credits, std::uint32_t outputs) {
  // 10 credits over 3 outputs give 3.333. Zero outputs count as one, which avoids a division by
  // zero.
  double share = std::round(credits / std::max<double>(outputs, 1) * 1000.0) / 1000.0;
  if (!std::isfinite(share)) return nullptr;
  return share;
}

}  // namespace tessivar::pallex
