/*
 * Keeps a bot's documents in a knowledge folder, each with its extracted text under .text. The
 * folder itself is the only record: listings, limits and the returned entry are read from disk
 * each time. An add passes the name and size checks, then the limits against a fresh listing, then
 * two staged writes, and ends by listing again. The bot-level add wraps this in a per-bot lock,
 * because the limits hold only if no other add changes the folder between the listing and the
 * writes.
 */
#include "darovo/knowledge.hpp"

#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/saturating.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "darovo/folders.hpp"
#include "darovo/record_file.hpp"
#include "darovo/store.hpp"
#include "files/state_file.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace tessivar::darovo::knowledge {

namespace {

using std::filesystem::path;

constexpr std::array<std::string_view, 5> kDocumentKinds = {"pdf", "txt", "md", "markdown", "csv"};

constexpr std::string_view kBadName = "Use a PDF, text, Markdown or CSV file with a plain file name.";
constexpr std::string_view kTooLarge = "A document can be at most 20 MB.";
constexpr std::string_view kTooMuchText = "This document has more than 5 MB of text. Split it into smaller files.";
constexpr std::string_view kNoText =
    "No text could be read from this document. A scanned PDF needs text recognition first.";
constexpr std::string_view kTooMany = "A bot can have at most 50 documents.";
constexpr std::string_view kTooMuchTogether = "A bot's documents can take at most 100 MB together.";
constexpr std::string_view kNotStored = "Could not save.";
constexpr std::string_view kNoSuchDocument = "There is no such document.";

bool forbidden_in_name(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // The c < 0x80 test must come before the cast: U+012F cut to one byte would be 0x2F, "/", and an
  // ordinary letter would be refused.
  return c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Characters of the extracted text; 0 when it is missing or not UTF-8.
std::uint64_t text_chars(const std::filesystem::path& file) {
  auto read = platform::read_regular(file, std::numeric_limits<std::size_t>::max(), platform::LastLink::Follow);
  if (!read || !utf8::is_valid(read->bytes)) return 0;
  return utf8::count_chars(read->bytes);
}

path knowledge_folder(const path& files_folder) { return files_folder / "knowledge"; }

path text_file(const path& folder, std::string_view name) { return folder / ".text" / (std::string(name) + ".txt"); }

// The whole bytes in "<stem>.tmp-upload", then renamed over the target, so
// a reader sees the old file or the new one. A stray file of the staging
// name goes first: a link there is not written through, and the new file
// is created 0600.
Status<std::string> write_staged(const path& target, std::string_view bytes) {
  path staging = target;
  // The staging file sits in the target's folder, so the rename stays within one file system. One
  // left behind by a crash is not listed as a document, since tmp-upload is not an accepted kind.
  staging.replace_extension("tmp-upload");
  std::error_code ec;
  std::filesystem::remove(staging, ec);
  auto file = platform::File::create(staging, files::kFileMode);
  if (!file) return Err(could_not_save(os_error::text(file.error())));
  auto put = file->write_all(bytes);
  int written = put ? 0 : put.error();
  int closed = file->close();
  // Closed even after a failed write, and its error counts too, because some systems report a
  // failed write only at close. The first error is the one kept.
  int err = written ? written : closed;
  if (err == 0) {
    std::filesystem::rename(staging, target, ec);
    if (!ec) return Ok{};
    err = ec.value();
  }
  // err already holds the reason, as this call overwrites ec.
  std::filesystem::remove(staging, ec);
  return Err(could_not_save(os_error::text(err)));
}

// The reasons an add is refused before anything is written, in their order.
std::optional<std::string_view> refusal(const std::vector<KnowledgeFile>& listing, std::string_view name,
                                        std::string_view bytes) {
  // A replacement passes the count limit even at 50 documents, and its old size is left out of the
  // sum below.
  bool replaces = std::any_of(listing.begin(), listing.end(), [&](const KnowledgeFile& f) { return f.name == name; });
  if (!replaces && listing.size() >= kMaxDocuments) return kTooMany;
  std::uint64_t others = 0;
  for (const KnowledgeFile& f : listing)
    if (f.name != name) others = saturating::add(others, f.size);
  // Exactly the limit passes: beside 85 MiB of other documents a new one may have 15 MiB, but not
  // a byte more. The saturating sum cannot wrap round to a small number.
  if (saturating::add(others, bytes.size()) > kMaxTotalBytes) return kTooMuchTogether;
  return std::nullopt;
}

}  // namespace

bool valid_name(std::string_view name) {
  if (!utf8::is_valid(name)) return false;
  std::size_t chars = utf8::count_chars(name);
  if (chars == 0 || chars > kMaxNameChars) return false;
  // The count above has ruled out an empty name, on which front and back are undefined.
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    i += utf8::decode(name, i, cp);
    if (forbidden_in_name(cp)) return false;
  }
  // The last dot decides: notes.pdf.exe is refused, notes.v2.PDF passes. The first byte is no dot,
  // so there is a stem before it.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string kind = ascii::lower(name.substr(dot + 1));
  return std::find(kDocumentKinds.begin(), kDocumentKinds.end(), kind) != kDocumentKinds.end();
}

std::vector<KnowledgeFile> list_entries(const std::filesystem::path& folder) {
  std::vector<KnowledgeFile> files;
  for (platform::DirEntry& entry : folders::regular_files(folder)) {
    if (!valid_name(entry.name)) continue;
    // Read before entry.name is moved from on the next line.
    std::uint64_t chars = text_chars(folder / ".text" / (entry.name + ".txt"));
    files.push_back({std::move(entry.name), entry.size, chars, entry.modified_ms});
  }
  return files;
}

std::optional<KnowledgeFile> take_named(std::vector<KnowledgeFile> listing, std::string_view name) {
  auto it = std::find_if(listing.begin(), listing.end(), [&](const KnowledgeFile& f) { return f.name == name; });
  if (it == listing.end()) return std::nullopt;
  return std::move(*it);
}

std::vector<KnowledgeFile> list(const path& files_folder) {
  // Each lower-case key is made once and kept beside its file, rather than remade at every
  // comparison of the sort.
  std::vector<std::pair<std::string, KnowledgeFile>> keyed;
  for (KnowledgeFile& file : list_entries(knowledge_folder(files_folder))) {
    std::string key = unicode::lower(file.name);
    keyed.emplace_back(std::move(key), std::move(file));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KnowledgeFile> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, file] : keyed) sorted.push_back(std::move(file));
  return sorted;
}

Result<KnowledgeFile, std::string> add(const path& files_folder, std::string_view name, std::string_view bytes,
                                       std::string_view text) {
  if (!valid_name(name)) return Err(std::string(kBadName));
  if (bytes.size() > kMaxDocumentBytes) return Err(std::string(kTooLarge));
  if (text.size() > kMaxTextBytes) return Err(std::string(kTooMuchText));
  if (utf8::trim_space(text).empty()) return Err(std::string(kNoText));
  path folder = knowledge_folder(files_folder);
  if (auto refused = refusal(list_entries(folder), name, bytes)) return Err(std::string(*refused));
  // Creating .text also makes the knowledge folder above it, which the document needs; until then
  // a missing folder has simply listed as empty.
  if (auto made = files::create_folders(folder / ".text"); !made) return Err(could_not_save(made.error()));
  // The text first: a document never stands without the text it was sent with.
  if (auto written = write_staged(text_file(folder, name), text); !written) return Err(std::move(written).error());
  if (auto written = write_staged(folder / std::string(name), bytes); !written) return Err(std::move(written).error());
  // Listed again so that the size, character count and time returned are those on disk.
  auto stored = take_named(list_entries(folder), name);
  if (!stored) return Err(std::string(kNotStored));
  return std::move(*stored);
}

Status<std::string> remove(const path& files_folder, std::string_view name) {
  // Checked before the join, so a name such as "../x" never becomes a path.
  if (!valid_name(name)) return Err(std::string(kNoSuchDocument));
  path folder = knowledge_folder(files_folder);
  path document = folder / std::string(name);
  if (!platform::is_regular_file(document, platform::LastLink::Refuse)) return Err(std::string(kNoSuchDocument));
  std::error_code ec;
  std::filesystem::remove(text_file(folder, name), ec);  // a missing text is no reason to keep the document
  // Success or a missing file clears ec, so an error from removing the text does not reach the
  // test below.
  std::filesystem::remove(document, ec);
  if (ec) return Err("Could not delete: " + os_error::text(ec.value()));
  return Ok{};
}

}  // namespace tessivar::darovo::knowledge

namespace tessivar::darovo {

std::filesystem::path bot_files_dir(const DarovoStore& store, std::string_view bot_id) {
  return store.root / "memory" / bot_id / "files";
}

Result<knowledge::KnowledgeFile, std::string> add_knowledge(DarovoStore& store, std::string_view bot_id,
                                                            std::string_view name, std::string_view bytes,
                                                            std::string_view text) {
  std::unique_lock turn = store.knowledge_turn(bot_id);
  return knowledge::add(bot_files_dir(store, bot_id), name, bytes, text);
}

}  // namespace tessivar::darovo
