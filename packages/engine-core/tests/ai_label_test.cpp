// The AI-made marking of PNG, GLB and MP4 files, over memory and files.
#include "ai_label/ai_label.hpp"

#include "ai_label/io.hpp"
#include "json/value.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace tessivar::ai_label {
namespace {
namespace label_fixtures {

// The explicit length makes this exactly the eight signature bytes, which every fixture built by
// png starts with.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
// The 16-byte user type that identifies an XMP box. The MP4 tests use it both to build a file that
// is already marked and to check the box that marking appends.
const std::string kXmpUuid("\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC", 16);
const std::string kC2paUuid("\xD8\xFE\xC3\xD6\x1B\x0E\x48\x3C\x92\x97\x58\x28\x87\x7E\xC4\x81", 16);
// Holds the characters that XML text and attributes must escape, and a quote that JSON must escape
// too, so a missing or doubled escape shows up in either format.
const std::string kTricky = "A&B <x> \"q\"";

// The braces build the string from four separate chars, so zero bytes are kept: be32(1) is 00 00
// 00 01, still four bytes long.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// Each byte goes through unsigned char first. Where plain char is signed, a byte such as 0x89
// would otherwise widen to a negative value and set all the higher bits.
std::uint32_t read_be32(const std::string& s, std::size_t at) {
  auto u = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
std::uint32_t read_le32(const std::string& s, std::size_t at) {
  auto u = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0);
}

// Calls zlib directly, so the expected checksum comes from the library and not from the result
// under test.
std::uint32_t zlib_crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The length counts the data alone, while the CRC covers type and data but not the length. A chunk
// is therefore 12 bytes larger than its data: six bytes of "pixels" make 18.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(zlib_crc(type + data));
}
// Width, height and five more bytes give 13 bytes of data, so the whole chunk is 25 bytes. The
// length argument is needed because the literal holds zero bytes, which would otherwise end it
// early.
std::string ihdr(std::uint32_t w, std::uint32_t h) {
  return chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5));
}
// Joins the chunks in the order given and adds none of its own, so a case can leave out IHDR or
// put it behind IEND.
std::string png(const std::vector<std::string>& chunks) {
  std::string out = kSignature;
  for (const auto& c : chunks) out += c;
  return out;
}
// The IDAT data is plain text rather than a compressed image, so this fixture is valid only at the
// level of chunks.
std::string plain_png() { return png({ihdr(4, 3), chunk("IDAT", "pixels"), chunk("IEND", "")}); }
// The keyword takes 17 bytes. The five zeros after it end the keyword, give the compression flag
// and method, and end an empty language tag and an empty translated keyword, 22 bytes before the
// packet.
std::string xmp_itxt(const std::string& packet) {
  return chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + packet);
}

// Unlike a PNG length, the size counts its own eight header bytes: a payload of four bytes gives a
// box whose size field says 12.
std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
std::string plain_mp4() { return box("ftyp", "isom\0\0\0\0") + box("moov", "movie") + box("mdat", "frames"); }

// Builds a version 2 container with a JSON chunk and, if given, a binary one. Only the JSON is
// padded to a multiple of four, so callers must pass binary data whose length already is one, as
// the 12 and 8 bytes used here are.
std::string glb(const std::string& json_text, const std::string& bin = "") {
  std::string json_chunk = json_text;
  while (json_chunk.size() % 4) json_chunk += ' ';
  std::string tail;
  // Without binary data the whole chunk is left out, header included, so the file ends with the
  // JSON.
  if (!bin.empty()) tail = le32(static_cast<std::uint32_t>(bin.size())) + "BIN" + std::string(1, '\0') + bin;
  // The 20 is the 12-byte file header plus the 8-byte header of the JSON chunk. For the text
  // [1,2], five bytes padded to eight, the total is 28.
  std::uint32_t total = static_cast<std::uint32_t>(20 + json_chunk.size() + tail.size());
  return "glTF" + le32(2) + le32(total) + le32(static_cast<std::uint32_t>(json_chunk.size())) + "JSON" + json_chunk +
         tail;
}

// The JSON length stands at byte 12 and its text starts at byte 20. If the text does not parse,
// the failure is recorded and a null value returned, so the calling test goes on to its own
// checks.
nlohmann::json glb_json(const std::string& file) {
  auto doc = json::parse(std::string_view(file).substr(20, read_le32(file, 12)));
  EXPECT_TRUE(doc);
  return doc ? *doc : nlohmann::json();
}

}  // namespace label_fixtures
using namespace label_fixtures;

// Compares the entire packet, so any change in attribute order or spacing fails here. The
// ampersand must appear as &amp; and a second round of escaping would turn it into &amp;amp;. The
// two sizes pin the source type addresses that the packet embeds.
TEST(AiLabelPacket, ByteExactWithTheModelNameEscapedOnce) {
  EXPECT_EQ(kTrainedMedia.size(), 70u);
  EXPECT_EQ(kCompositeMedia.size(), 83u);
  EXPECT_EQ(xmp_packet(kTrainedMedia, kTricky),
            "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
            "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
            "<rdf:Description rdf:about=\"\" xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\""
            " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
            " Iptc4xmpExt:DigitalSourceType=\"http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia\""
            " Iptc4xmpExt:AISystemUsed=\"A&amp;B &lt;x&gt; &quot;q&quot;\" xmp:CreatorTool=\"Tessivar Pallex\"/>"
            "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");
}

// Where the marked PNG holds its new chunk, checked whole: after the last
// IHDR, the XMP keyword and header, the packet, a CRC as zlib computes it.
void expect_png_marked(const std::string& in, const std::string& out, std::size_t insert_at, bool composite) {
  const std::string packet = xmp_packet(composite ? kCompositeMedia : kTrainedMedia, "Model");
  const std::string data = std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + packet;
  // Stops the helper on a wrong size, because the reads below use fixed offsets and substr throws
  // when its start lies past the end. The 12 is the new chunk's length, type and CRC fields.
  ASSERT_EQ(out.size(), in.size() + 12 + data.size());
  EXPECT_EQ(out.substr(0, insert_at), in.substr(0, insert_at));
  EXPECT_EQ(read_be32(out, insert_at), data.size());
  EXPECT_EQ(out.substr(insert_at + 4, 4), "iTXt");
  EXPECT_EQ(out.substr(insert_at + 8, data.size()), data);
  EXPECT_EQ(read_be32(out, insert_at + 8 + data.size()), zlib_crc("iTXt" + data));
  // Together with the prefix, the four fields of the chunk and the size check, this accounts for
  // every byte of the output.
  EXPECT_EQ(out.substr(insert_at + 12 + data.size()), in.substr(insert_at));
}

// With one 25-byte IHDR the insertion point is 8 + 25 = 33. With two, the 13-byte IDAT between
// them moves it to 8 + 25 + 13 + 25 = 71. The unchanged cases cover files that already carry XMP
// or a C2PA manifest and files whose chunks do not lead to a usable IHDR.
TEST(AiLabelPng, MarksAfterTheLastIhdrOrLeavesTheFile) {
  const std::string first = ihdr(4, 3);
  const std::string second = ihdr(8, 6);
  // The keyword is one letter longer than the XMP one, so a check of the prefix alone would
  // wrongly take this file as already marked.
  const std::string other_text = chunk("iTXt", std::string("XML:com.adobe.xmpX\0\0\0\0\0hi", 25));
  std::string runs_past = png({ihdr(4, 3), chunk("IDAT", "pixels")});
  // Overwrites the length field of the second chunk, which starts at byte 33, so that it claims
  // 1000 bytes where only six follow.
  runs_past.replace(8 + first.size(), 4, be32(1000));
  struct Case {
    const char* name;
    std::string bytes;
    bool composite;
    std::optional<std::size_t> insert_at;  // none: unchanged
  } cases[] = {
      {"plain", plain_png(), false, 8 + first.size()},
      {"from references", plain_png(), true, 8 + first.size()},
      {"IHDR twice", png({first, chunk("IDAT", "x"), second, chunk("IEND", "")}), false,
       8 + first.size() + 13 + second.size()},
      {"another iTXt", png({first, other_text, chunk("IEND", "")}), false, 8 + first.size()},
      {"IHDR only after IEND", png({chunk("IEND", ""), first}), false, std::nullopt},
      {"C2PA manifest", png({first, chunk("caBX", "manifest"), chunk("IEND", "")}), false, std::nullopt},
      {"XMP already", png({first, xmp_itxt("<x/>"), chunk("IEND", "")}), false, std::nullopt},
      {"second chunk runs past the file", runs_past, false, std::nullopt},
      {"no IHDR", png({chunk("IDAT", "pixels"), chunk("IEND", "")}), false, std::nullopt},
      {"under 20 bytes", kSignature + std::string("\0\0\0\0IHDR", 8), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = mark_ai_made(c.bytes, "Model", c.composite);
    if (!c.insert_at) {
      EXPECT_EQ(out, c.bytes);
      continue;
    }
    expect_png_marked(c.bytes, out, *c.insert_at, c.composite);
  }
}

// Covers a document without extensions, one without an asset object and one that already holds
// packets. In each the new packet must come last, the asset must point to it and the binary chunk
// must survive byte for byte.
TEST(AiLabelGlb, AddsThePacketAndKeepsTheBinaryChunk) {
  const std::string bin("\x01\x00\x02\x03 binary\xff", 12);
  struct Case {
    const char* name;
    std::string json_text;
    // Index of the added packet, which equals the number of packets the document held before.
    std::size_t packet_index;
  } cases[] = {
      {"no extensions", R"({"asset":{"version":"2.0"},"Zed":1})", 0},
      {"no asset", R"({"extensions":{"Other":{}},"extensionsUsed":["Other"]})", 0},
      {"two packets already",
       R"({"asset":{"version":"2.0","extensions":{"KHR_xmp_json_ld":{"packet":1}}},)"
       R"("extensions":{"KHR_xmp_json_ld":{"packets":[{"a":1},{"b":2}]}},"extensionsUsed":[]})",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = glb(c.json_text, bin);
    const std::string out = mark_ai_made(in, kTricky, false);
    // Marking hands back its input when it declines a file, so this tells a refusal apart from a
    // wrong result before the offsets are read.
    ASSERT_NE(out, in);
    EXPECT_EQ(out.substr(0, 8), in.substr(0, 8));
    // The total length in the header must follow the growth of the JSON chunk.
    EXPECT_EQ(read_le32(out, 8), out.size());
    const std::uint32_t json_len = read_le32(out, 12);
    EXPECT_EQ(json_len % 4, 0u);
    EXPECT_EQ(out.substr(16, 4), "JSON");
    // The JSON grew, so the binary chunk moved. It is compared with its eight header bytes, the
    // last 20 bytes of the input for this 12-byte data.
    EXPECT_EQ(out.substr(20 + json_len), in.substr(in.size() - bin.size() - 8));

    nlohmann::json doc = glb_json(out);
    const auto& packets = doc["extensions"]["KHR_xmp_json_ld"]["packets"];
    // Indexing a missing key yields null, whose size is 0, so a missing packet list fails here,
    // before back() is called on it.
    ASSERT_EQ(packets.size(), c.packet_index + 1);
    // After parsing, the model name must be the raw text: JSON escaping is undone by the parser,
    // and XML entities would remain visible.
    EXPECT_EQ(
        packets.back(),
        (nlohmann::json{
            {"@context",
             {{"Iptc4xmpExt", "http://iptc.org/std/Iptc4xmpExt/2008-02-29/"}, {"xmp", "http://ns.adobe.com/xap/1.0/"}}},
            {"Iptc4xmpExt:DigitalSourceType", std::string(kTrainedMedia)},
            {"Iptc4xmpExt:AISystemUsed", kTricky},
            {"xmp:CreatorTool", "Tessivar Pallex"},
        }));
    // Compares the whole object, so in the last case the old index 1 must have been replaced by 2.
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(doc["asset"]["extensions"]["KHR_xmp_json_ld"], (nlohmann::json{{"packet", c.packet_index}}));
    EXPECT_EQ(doc["extensionsUsed"].back(), "KHR_xmp_json_ld");
    // One input has no asset at all, so there the version must have been supplied by the marking.
    EXPECT_TRUE(doc["asset"].contains("version"));
  }
}

// Upper-case letters sort before lower-case ones by byte value, so "Zed" comes before "asset", and
// the spaces of the input must be gone.
TEST(AiLabelGlb, CompactJsonInByteOrderOfKeys) {
  const std::string out = mark_ai_made(glb(R"({ "b": 1, "Zed": 2, "asset": {"version": "2.0"} })"), "M", false);
  std::string text = out.substr(20, read_le32(out, 12));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind(R"({"Zed":2,"asset":{"extensions":{"KHR_xmp_json_ld":{"packet":0}},"version":"2.0"},"b":1,)", 0),
            0u)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1);  // the one in the tool's name
  // "Tessivar" has eight letters, so the single space left must stand right behind it.
  EXPECT_EQ(text.find(' '), text.find("Tessivar Pallex") + 8);
}

// Each input has a broken container, JSON that does not parse, or a member of an unexpected shape,
// such as a string where a list belongs. All must come back unchanged, even when that string is
// the extension's own name.
TEST(AiLabelGlb, LeavesMalformedOrUnexpectedDocuments) {
  std::string past_end = glb(R"({"asset":{}})");
  // Byte 12 holds the JSON length, which now reaches far past the end of the file.
  past_end.replace(12, 4, le32(4000));
  std::string not_json_type = glb(R"({"asset":{}})");
  not_json_type.replace(16, 4, std::string("BIN\0", 4));
  const std::string cases[] = {
      glb(R"({"extensionsUsed":"KHR_xmp_json_ld"})"),
      glb(R"({"extensionsUsed":"Other"})"),
      glb(R"([1,2])"),
      glb(R"({"asset":)"),
      glb(R"({"asset":5})"),
      glb(R"({"asset":{"extensions":[]}})"),
      glb(R"({"extensions":{"KHR_xmp_json_ld":{"packets":{}}}})"),
      glb(R"({"extensions":{"KHR_xmp_json_ld":{}}})"),
      glb(R"({"extensions":"x"})"),
      past_end,
      not_json_type,
      std::string("glTF\2\0\0\0", 8),
  };
  for (const auto& in : cases) {
    // Shows the JSON behind the 20 header bytes. The minimum matters for the eight-byte input,
    // where starting at 20 would make substr throw.
    SCOPED_TRACE(in.substr(std::min<std::size_t>(20, in.size())));
    EXPECT_EQ(mark_ai_made(in, "M", false), in);
  }
}

// A box can be appended only if the existing boxes end exactly at the end of the file. A last box
// of size 0 extends to the end, so appended bytes would become part of it.
TEST(AiLabelMp4, AppendsOneUuidBoxOrLeavesTheFile) {
  const std::string packet = xmp_packet(kTrainedMedia, kTricky);
  // A size of 1 means that the real size follows the type as 64 bits: four zero bytes and then 21,
  // which counts the 16-byte header and the five data bytes.
  std::string big = box("ftyp", "isom") + be32(1) + "mdat" + std::string(4, '\0') + be32(16 + 5) + "12345";
  struct Case {
    const char* name;
    std::string bytes;
    bool marked;
  } cases[] = {
      {"well formed", plain_mp4(), true},
      {"64-bit size", big, true},
      {"64-bit size past the file", box("ftyp", "isom") + be32(1) + "mdat" + std::string(4, '\0') + be32(90), false},
      {"last box of size 0", box("ftyp", "isom") + be32(0) + "mdat" + "frames", false},
      {"XMP box already", plain_mp4() + box("uuid", kXmpUuid + "<x/>"), false},
      {"C2PA box", plain_mp4() + box("uuid", kC2paUuid + "manifest"), false},
      {"another uuid box", plain_mp4() + box("uuid", std::string(16, 'u') + "data"), true},
      {"uuid box without its user type", plain_mp4() + box("uuid", "short"), false},
      {"trailing bytes", plain_mp4() + "12345", false},
      {"last box runs past the end", plain_mp4() + be32(100) + "free", false},
      {"size under the header", box("ftyp", "isom") + be32(4) + "free", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = mark_ai_made(c.bytes, kTricky, false);
    if (!c.marked) {
      EXPECT_EQ(out, c.bytes);
      continue;
    }
    // The 24 is the eight-byte box header plus the 16-byte user type. The original bytes must
    // stand unchanged in front.
    EXPECT_EQ(out, c.bytes + be32(static_cast<std::uint32_t>(24 + packet.size())) + "uuid" + kXmpUuid + packet);
  }
}

// Besides two other image formats, this covers empty input and signatures cut short: three of the
// four GLB letters and seven of the eight PNG bytes.
TEST(AiLabelFormats, OtherFilesStayAsTheyWere) {
  const std::string cases[] = {
      std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11),
      std::string("RIFF\x10\0\0\0WEBPVP8 ", 16),
      "",
      "glT",
      std::string("\x89PNG\r\n\x1a", 7),
  };
  for (const auto& in : cases) EXPECT_EQ(mark_ai_made(in, "M", false), in);
}

// Inputs shared by the tests below, which compare different ways of marking. The JPEG is included
// as a format that marking leaves alone. The names also serve as file names and select the
// expectations for PNG and GLB.
std::vector<std::pair<const char*, std::string>> marked_fixtures() {
  // A video larger than the copy piece, so the file path copies in pieces.
  std::string large_video = box("ftyp", "isom") + box("mdat", std::string((3u << 20) + 17, 'v'));
  return {
      {"png", plain_png()},
      {"glb", glb(R"({"asset":{"version":"2.0"}})", "binary!!")},
      {"mp4", plain_mp4()},
      {"large mp4", large_video},
      {"jpeg", std::string("\xFF\xD8\xFF\xE0", 4)},
  };
}

TEST(AiLabelFormats, MarkingTwiceChangesNothing) {
  for (const auto& [name, bytes] : marked_fixtures()) {
    SCOPED_TRACE(name);
    std::string once = mark_ai_made(bytes, kTricky, true);
    // The second call passes another model and the other source type, so replacing the first mark
    // or adding a second one would change the bytes.
    EXPECT_EQ(mark_ai_made(once, "Other", false), once);
  }
}

TEST(AiLabelFiles, FileMarkingWritesTheBytesMemoryMarkingGives) {
  testing::TempDir dir;
  for (const auto& [name, bytes] : marked_fixtures()) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary) << bytes;
    auto in = FileReader::open(path);
    ASSERT_TRUE(in);
    std::string out;
    StringWriter writer(out);
    ASSERT_TRUE(mark(*in, writer, kTricky, false));
    // The writer is still in scope here, so the output must be complete once mark returns and
    // cannot depend on the writer's destructor.
    EXPECT_EQ(out, mark_ai_made(bytes, kTricky, false));
  }
}

// What marking adds at the end, when it only adds there: the file followed
// by it is the marked file; PNG and GLB marks lie inside.
TEST(AiLabelFiles, AppendedMarkIsWhatMarkingAddsAtTheEnd) {
  for (const auto& [name, bytes] : marked_fixtures()) {
    SCOPED_TRACE(name);
    MemoryReader in(bytes);
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // the mark can be expressed as bytes at the end. An empty string means that nothing needs
    // adding, as for the JPEG.
    auto tail = appended_mark(in, kTricky, false);
    ASSERT_TRUE(tail);
    // The names are char pointers, so they are compared as string views; comparing the pointers
    // would test addresses instead of text.
    const bool inside = std::string_view(name) == "png" || std::string_view(name) == "glb";
    ASSERT_EQ(tail->has_value(), !inside);
    if (*tail) EXPECT_EQ(bytes + **tail, mark_ai_made(bytes, kTricky, false));
  }
  const std::string marked = mark_ai_made(plain_mp4(), kTricky, false);
  MemoryReader again(marked);
  auto none = appended_mark(again, "Other", false);
  // An already marked video still counts as a file that is marked at its end, so the inner value
  // is present but empty.
  ASSERT_TRUE(none && *none);
  EXPECT_EQ(**none, "");
}

TEST(AiLabelFiles, ReadAndWriteFailuresComeBack) {
  testing::TempDir dir;
  auto missing = FileReader::open(dir / "none.mp4");
  ASSERT_FALSE(missing);
  // Error 2 is the system's code for a file that does not exist, and the message must carry it.
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);

  // A writer that refuses: the failure is the marking's result.
  struct Refusing final : Writer {
    Status<std::string> write(std::string_view) override { return Err(std::string("disk full")); }
  } refusing;
  // An unmarked, well-formed video, so marking has output to write and reaches the refusing
  // writer.
  const std::string video = plain_mp4();
  MemoryReader in(video);
  auto done = mark(in, refusing, "M", false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "disk full");
}

}  // namespace
}  // namespace tessivar::ai_label
