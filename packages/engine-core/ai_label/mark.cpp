/*
 * Marking runs in two stages: a planner makes a Plan, a list of Pieces in output order that are
 * ranges of the input or new bytes, and write_plan then carries it out. plan_marking picks the
 * planner from the first eight bytes, and a planner that cannot place a mark answers with one
 * range over the whole input. The public functions share this plan: mark streams it, appended_mark
 * returns the new bytes when they all come last, and mark_ai_made builds a string. The input is
 * read again while writing, so it must not change between the stages.
 */
#include "ai_label/ai_label.hpp"

#include "ai_label/io.hpp"
#include "base/markup.hpp"
#include "base/media_types.hpp"
#include "base/saturating.hpp"
#include "json/value.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tessivar::ai_label {
namespace {

// The keyword with its closing zero byte, as an XMP iTXt chunk begins.
constexpr std::string_view kXmpKeyword("XML:com.adobe.xmp\0", 18);
// Compared with the 16 bytes that follow the header of a uuid box; the XMP one also opens the box
// that plan_mp4 adds, so a second marking finds it and changes nothing.
constexpr std::string_view kXmpUserType("\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC", 16);
constexpr std::string_view kC2paUserType("\xD8\xFE\xC3\xD6\x1B\x0E\x48\x3C\x92\x97\x58\x28\x87\x7E\xC4\x81", 16);
constexpr std::string_view kGltfExtension = "KHR_xmp_json_ld";
// Both namespaces go into the XML packet and the JSON-LD one, so the two forms name the same
// properties.
constexpr std::string_view kIptcNamespace = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr std::string_view kXmpNamespace = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kCreatorTool = "Tessivar Pallex";
// Upper limit of the 32-bit length fields in all three formats; a result that would pass it is
// left unmarked instead of being cut by a cast.
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

// One step of the output: a range of the input, or bytes of our own.
struct Piece {
  // offset and length count only while is_added is false; added counts only while it is true.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string added;
  bool is_added = false;
};
using Plan = std::vector<Piece>;
using Planned = Result<Plan, std::string>;

Piece input_range(std::uint64_t offset, std::uint64_t length) { return Piece{offset, length, {}, false}; }
Piece new_bytes(std::string bytes) { return Piece{0, 0, std::move(bytes), true}; }
// A single range from 0 to size() is the form appended_mark recognises as nothing to add.
Plan unchanged(const Reader& in) { return {input_range(0, in.size())}; }

std::uint32_t be32(const char* p) {
  // Read as unsigned, because a plain char of 0x80 or more may be negative and would spread its
  // sign over the higher bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[3]} << 24 | std::uint32_t{u[2]} << 16 | std::uint32_t{u[1]} << 8 | u[0];
}
std::uint64_t be64(const char* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string_view source_type_of(bool composite) { return composite ? kCompositeMedia : kTrainedMedia; }

// The value goes in as it is, so a caller must escape text that may hold quotes or markup first.
void append_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

// --- PNG: an uncompressed iTXt chunk right after the last IHDR.

std::string xmp_chunk(std::string_view packet) {
  std::string data(kXmpKeyword);
  data.append(4, '\0');  // not compressed, method 0, no language, no translated keyword
  data += packet;
  std::string chunk;
  chunk.reserve(data.size() + 12);
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk += "iTXt";
  chunk += data;
  // A PNG checksum covers the type and the data but not the length field, so it is run over those
  // two parts in turn.
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>("iTXt"), 4);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  put_be32(chunk, static_cast<std::uint32_t>(crc));
  return chunk;
}

Planned plan_png(Reader& in, std::string_view model_name, bool composite) {
  const std::uint64_t size = in.size();
  // Eight signature bytes plus the 12 bytes of an empty chunk; this also keeps size - pos from
  // wrapping at the first step.
  if (size < 20) return unchanged(in);
  std::optional<std::uint64_t> insert_at;
  std::uint64_t pos = 8;
  while (size - pos >= 12) {
    char head[8];
    if (auto read = in.read_at(pos, head, sizeof head); !read) return Err(std::move(read).error());
    std::uint64_t length = be32(head);
    // The 12 bytes are the length, type and checksum around the data. An IHDR at 8 with 13 data
    // bytes ends at 33, which becomes the insertion point.
    std::uint64_t end = saturating::add(saturating::add(pos, length), 12);
    if (end > size) return unchanged(in);
    std::string_view type(head + 4, 4);
    if (type == "IEND") break;
    if (type == "IHDR") insert_at = end;
    // The walk goes on past the insertion point up to IEND, since a C2PA chunk or an XMP text may
    // stand anywhere before it.
    if (type == "caBX") return unchanged(in);
    if (type == "iTXt" && length >= kXmpKeyword.size()) {
      char keyword[kXmpKeyword.size()];
      if (auto read = in.read_at(pos + 8, keyword, sizeof keyword); !read) return Err(std::move(read).error());
      if (std::string_view(keyword, sizeof keyword) == kXmpKeyword) return unchanged(in);
    }
    pos = end;
  }
  if (!insert_at) return unchanged(in);
  std::string packet = xmp_packet(source_type_of(composite), model_name);
  // The chunk data is the 18-byte keyword, four zero bytes and the packet, hence 22.
  if (packet.size() > kU32Max - 22) return unchanged(in);
  return Plan{input_range(0, *insert_at), new_bytes(xmp_chunk(packet)), input_range(*insert_at, size - *insert_at)};
}

// --- GLB: a JSON-LD packet of the KHR_xmp_json_ld extension.

nlohmann::json json_ld_packet(std::string_view model_name, bool composite) {
  nlohmann::json packet = nlohmann::json::object();
  // The prefixes declared here are the ones the keys below use; the two must stay in step.
  packet["@context"] = {{"Iptc4xmpExt", kIptcNamespace}, {"xmp", kXmpNamespace}};
  packet["Iptc4xmpExt:DigitalSourceType"] = source_type_of(composite);
  packet["Iptc4xmpExt:AISystemUsed"] = model_name;
  packet["xmp:CreatorTool"] = kCreatorTool;
  return packet;
}

// The member `key` of an object, put there as `fresh` when missing.
nlohmann::json& member(nlohmann::json& object, std::string_view key, nlohmann::json fresh) {
  auto it = object.find(key);
  if (it == object.end()) it = object.emplace(std::string(key), std::move(fresh)).first;
  return *it;
}

// Any listing of the extension counts, whatever its packets say. A list of the wrong kind gives
// false here and is then refused by add_packet.
bool already_marked(const nlohmann::json& doc) {
  auto used = doc.find("extensionsUsed");
  if (used == doc.end() || !used->is_array()) return false;
  for (const auto& name : *used)
    if (name.is_string() && name.get_ref<const std::string&>() == kGltfExtension) return true;
  return false;
}

// Adds the packet to the document; false when a member on the way is
// present but of another kind, and the file is then left as it was.
bool add_packet(nlohmann::json& doc, nlohmann::json packet) {
  // The document is changed in place, so a false return can leave it half changed; plan_glb then
  // drops it and copies the original bytes.
  auto& extensions = member(doc, "extensions", nlohmann::json::object());
  if (!extensions.is_object()) return false;
  auto& xmp = member(extensions, kGltfExtension, {{"packets", nlohmann::json::array()}});
  if (!xmp.is_object()) return false;
  auto packets = xmp.find("packets");
  if (packets == xmp.end() || !packets->is_array()) return false;
  packets->push_back(std::move(packet));
  // Packets already there keep their places: with two present the new one gets index 2, and the
  // asset below is pointed at it.
  std::uint64_t index = packets->size() - 1;

  auto& used = member(doc, "extensionsUsed", nlohmann::json::array());
  if (!used.is_array()) return false;
  used.push_back(kGltfExtension);

  // A missing asset is created with a version because glTF requires one there.
  auto& asset = member(doc, "asset", {{"version", "2.0"}});
  if (!asset.is_object()) return false;
  auto& asset_extensions = member(asset, "extensions", nlohmann::json::object());
  if (!asset_extensions.is_object()) return false;
  asset_extensions[std::string(kGltfExtension)] = {{"packet", index}};
  return true;
}

Planned plan_glb(Reader& in, std::string_view model_name, bool composite) {
  const std::uint64_t size = in.size();
  if (size < 20) return unchanged(in);
  char head[20];
  if (auto read = in.read_at(0, head, sizeof head); !read) return Err(std::move(read).error());
  if (std::string_view(head + 16, 4) != "JSON") return unchanged(in);
  // The first chunk's length is at byte 12, its type at 16 and its content from 20, so a length of
  // 100 gives 120. The sum is made in 64 bits and cannot wrap.
  const std::uint64_t json_end = 20 + std::uint64_t{le32(head + 12)};
  if (json_end > size) return unchanged(in);

  // Sized only after json_end was checked against the input, so a false length cannot ask for more
  // memory than the input has bytes.
  std::string text(json_end - 20, '\0');
  if (auto read = in.read_at(20, text.data(), text.size()); !read) return Err(std::move(read).error());
  auto doc = json::parse(text);
  if (!doc || !doc->is_object() || already_marked(*doc)) return unchanged(in);
  if (!add_packet(*doc, json_ld_packet(model_name, composite))) return unchanged(in);

  std::string json_chunk = json::write_compact(*doc);
  // GLB chunks must end on a multiple of four, and JSON is padded with spaces: 101 bytes get
  // three, 100 get none.
  json_chunk.append((4 - json_chunk.size() % 4) % 4, ' ');
  const std::uint64_t rest = size - json_end;
  const std::uint64_t total = saturating::add(20 + std::uint64_t{json_chunk.size()}, rest);
  if (total > kU32Max) return unchanged(in);

  // The magic and version are kept from the input, while the total and the JSON length are written
  // anew because the chunk has grown.
  std::string front(head, 8);
  front.reserve(20 + json_chunk.size());
  put_le32(front, static_cast<std::uint32_t>(total));
  put_le32(front, static_cast<std::uint32_t>(json_chunk.size()));
  front += "JSON";
  front += json_chunk;
  return Plan{new_bytes(std::move(front)), input_range(json_end, rest)};
}

// --- MP4: a top-level uuid box of the XMP user type, at the end.

Planned plan_mp4(Reader& in, std::string_view model_name, bool composite) {
  const std::uint64_t size = in.size();
  std::uint64_t pos = 0;
  // pos never passes size, so the subtraction cannot wrap.
  while (size - pos >= 8) {
    char head[16];
    if (auto read = in.read_at(pos, head, 8); !read) return Err(std::move(read).error());
    std::uint64_t box = be32(head);
    std::uint64_t header = 8;
    if (box == 0) return unchanged(in);  // runs to the end: nothing can follow it
    // A size of 1 means that the real one follows as 64 bits, which makes the header 16 bytes
    // long.
    if (box == 1) {
      if (size - pos < 16) return unchanged(in);
      if (auto read = in.read_at(pos + 8, head + 8, 8); !read) return Err(std::move(read).error());
      box = be64(head + 8);
      header = 16;
    }
    if (std::string_view(head + 4, 4) == "uuid") {
      if (size - pos - header < 16) return unchanged(in);
      char user_type[16];
      if (auto read = in.read_at(pos + header, user_type, sizeof user_type); !read) return Err(std::move(read).error());
      std::string_view kind(user_type, sizeof user_type);
      if (kind == kXmpUserType || kind == kC2paUserType) return unchanged(in);
    }
    // A box's size includes its header. Refusing smaller ones also makes each step move forward by
    // at least 8 bytes, so the walk ends.
    if (box < header) return unchanged(in);
    // A 64-bit size near the maximum would wrap to a small end and pass the check below;
    // saturated, it fails it.
    std::uint64_t end = saturating::add(pos, box);
    if (end > size) return unchanged(in);
    pos = end;
  }
  // One to seven stray bytes at the end would be read as the start of the added box, so such a
  // file stays as it is.
  if (pos != size) return unchanged(in);

  std::string packet = xmp_packet(source_type_of(composite), model_name);
  if (packet.size() > kU32Max - 24) return unchanged(in);
  std::string added;
  added.reserve(24 + packet.size());
  put_be32(added, static_cast<std::uint32_t>(24 + packet.size()));
  added += "uuid";
  added += kXmpUserType;
  added += packet;
  // Added last because MP4 sample tables hold absolute file offsets, which bytes put in earlier
  // would shift.
  return Plan{input_range(0, size), new_bytes(std::move(added))};
}

Planned plan_marking(Reader& in, std::string_view model_name, bool composite) {
  char head[8] = {};
  // Shorter input is read only as far as it goes, and the size tests below keep the zero filling
  // from being compared.
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), sizeof head));
  if (auto read = in.read_at(0, head, have); !read) return Err(std::move(read).error());
  std::string_view start(head, have);
  if (start.size() >= 8 && start == media_types::kPngSignature) return plan_png(in, model_name, composite);
  if (start.size() >= 4 && start.substr(0, 4) == "glTF") return plan_glb(in, model_name, composite);
  if (start.size() >= 8 && start.substr(4, 4) == "ftyp") return plan_mp4(in, model_name, composite);
  return unchanged(in);
}

Status<std::string> write_plan(const Plan& plan, Reader& in, Writer& out) {
  for (const Piece& piece : plan) {
    auto written = piece.is_added ? out.write(piece.added) : copy_range(in, piece.offset, piece.length, out);
    // Stops at the first failure; what was written before it stays in the writer.
    if (!written) return written;
  }
  return Ok{};
}

}  // namespace

std::string xmp_packet(std::string_view source_type, std::string_view model_name) {
  std::string out = "<?xpacket";
  append_attribute(out, "begin", "\xEF\xBB\xBF");
  append_attribute(out, "id", "W5M0MpCehiHzreSzNTczkc9d");
  out += "?><x:xmpmeta";
  append_attribute(out, "xmlns:x", "adobe:ns:meta/");
  out += "><rdf:RDF";
  append_attribute(out, "xmlns:rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#");
  out += "><rdf:Description";
  append_attribute(out, "rdf:about", "");
  append_attribute(out, "xmlns:Iptc4xmpExt", kIptcNamespace);
  append_attribute(out, "xmlns:xmp", kXmpNamespace);
  append_attribute(out, "Iptc4xmpExt:DigitalSourceType", source_type);
  append_attribute(out, "Iptc4xmpExt:AISystemUsed", markup::escape(model_name, markup::Quotes::Escape));
  append_attribute(out, "xmp:CreatorTool", kCreatorTool);
  out += "/></rdf:RDF></x:xmpmeta><?xpacket";
  append_attribute(out, "end", "w");
  out += "?>";
  return out;
}

Status<std::string> mark(Reader& in, Writer& out, std::string_view model_name, bool composite) {
  // The plan is complete before the first write, so a read that fails during planning leaves the
  // writer untouched.
  auto plan = plan_marking(in, model_name, composite);
  if (!plan) return Err(std::move(plan).error());
  return write_plan(*plan, in, out);
}

Result<std::optional<std::string>, std::string> appended_mark(Reader& in, std::string_view model_name, bool composite) {
  auto plan = plan_marking(in, model_name, composite);
  if (!plan) return Err(std::move(plan).error());
  std::optional<std::string> tail;
  // The first piece must cover the whole input; a GLB plan starts with new bytes, and a PNG plan
  // usually with a shorter range.
  if (plan->empty() || plan->front().is_added || plan->front().offset != 0 || plan->front().length != in.size())
    return tail;
  // An engaged but empty string means nothing to append, unlike nullopt, which means the content
  // must be rewritten.
  tail.emplace();
  for (std::size_t i = 1; i < plan->size(); ++i) {
    // Reached by a PNG that stops right after its IHDR: the first range covers everything, yet an
    // empty input range follows the new chunk.
    if (!(*plan)[i].is_added) return std::optional<std::string>();
    *tail += (*plan)[i].added;
  }
  return tail;
}

std::string mark_ai_made(std::string_view bytes, std::string_view model_name, bool composite) {
  MemoryReader in(bytes);
  auto plan = plan_marking(in, model_name, composite);
  if (!plan) return std::string(bytes);  // memory reads do not fail
  std::size_t total = 0;
  for (const Piece& piece : *plan) total += piece.is_added ? piece.added.size() : piece.length;
  std::string out;
  out.reserve(total);
  StringWriter writer(out);
  (void)write_plan(*plan, in, writer);  // writing to a string does not fail
  return out;
}

}  // namespace tessivar::ai_label
