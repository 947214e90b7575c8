// The creation stores on a temp home: layout, details, 3D project
// documents, clocks, and writes that fail part-way.
#include "pallex/stores.hpp"

#include "ai_label/ai_label.hpp"
#include "json/value.hpp"
#include "paths/paths.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

namespace tessivar::pallex {
namespace {
namespace store_fixtures {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Saves images, videos and 3D models into a temporary home and compares the stored files with
// expected bytes and JSON. Small media are built by hand with just enough structure to be
// recognised, and the big and little endian helpers write their length fields. The seams passed to
// a save fix the clock, which decides the day folder and the stamps, or wrap the writer so that a
// chosen media file fails part-way. Expected media come from the marking function itself, so these
// tests cover what is stored where and not how a mark looks.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// GLB stores its numbers with the low byte first, unlike PNG and MP4.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// Chunk CRCs do not matter to the stores; the marking tests check them.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  // The length is given because the text holds zero bytes, which would otherwise end it early.
  // Width, height and these 5 bytes make the 13 that the chunk length states.
  std::string ihdr_data = be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + ihdr_data + be32(0) + be32(0) + "IEND" + be32(0);
}
// A box length counts its own 4 bytes: 4 + 8 for "ftypisom" is 12, and 4 + 10 for "mdatframes" is
// 14.
const std::string kMp4 = be32(12) + "ftypisom" + be32(14) + "mdatframes";
std::string glb_of(const std::string& json_text) {
  // The JSON chunk of a GLB is padded with spaces to a multiple of 4. The total length adds 12
  // bytes of file header and 8 of chunk header: the 27 characters of kGlb become 28, and the file
  // has 48 bytes.
  std::string j = json_text;
  while (j.size() % 4) j += ' ';
  return "glTF" + le32(2) + le32(static_cast<std::uint32_t>(20 + j.size())) +
         le32(static_cast<std::uint32_t>(j.size())) + "JSON" + j;
}
const std::string kGlb = glb_of(R"({"asset":{"version":"2.0"}})");

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Clock::time_point at_ms(std::int64_t unix_ms) { return Clock::time_point(std::chrono::milliseconds(unix_ms)); }
constexpr std::int64_t kMarch7 = 1741338307042;  // 2025-03-07T09:05:07.042Z

// Stops the clock at one moment, so that day folders and stamps can be compared exactly.
StoreSeams clock_at(std::int64_t unix_ms) {
  StoreSeams seams;
  seams.clock = [unix_ms] { return at_ms(unix_ms); };
  return seams;
}

// The values are picked to show what a save changes: 10 credits over 4 outputs, a message with
// blanks around it, two references, and a size that differs from that of the PNGs used.
CreationDetails image_details() {
  CreationDetails d;
  d.credits = 10;
  d.output_count = 4;
  d.width = 512;
  d.height = 512;
  d.prompt = "a red fox";
  d.model_name = "Fox Model";
  d.model_id = "fox-1";
  d.refs = {"img-a", "img-b"};
  d.message = "  make it red  ";
  d.brand_id = "brand-1";
  d.app = "pallex";
  d.elapsed_ms = 1234;
  return d;
}

// A document that does not parse is reported with its path and read as null, so the test goes on
// to its own checks.
nlohmann::json read_json(const fs::path& p) {
  auto v = json::parse(slurp(p));
  EXPECT_TRUE(v) << p;
  return v ? *v : nlohmann::json();
}

// Every file under `folder`, relative to it.
std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> out;
  // With the error code a folder that does not exist gives an empty list instead of an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).string());
  // The order of iteration is not set, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A writer that passes `budget` bytes on, then fails: a disk that fills up
// half-way through a file.
class FailingWriter final : public ai_label::Writer {
 public:
  FailingWriter(ai_label::Writer& next, std::size_t budget) : next_(next), budget_(budget) {}
  Status<std::string> write(std::string_view bytes) override {
    // With a budget of 10, a first write of 30 bytes passes 10 on and fails. The budget is then 0,
    // so later writes that are not empty fail as well.
    if (bytes.size() > budget_) {
      (void)next_.write(bytes.substr(0, budget_));
      budget_ = 0;
      return Err(std::string("No space left on device (os error 28)"));
    }
    budget_ -= bytes.size();
    return next_.write(bytes);
  }

 private:
  // Not owned; the real writer has to outlive this wrapper.
  ai_label::Writer& next_;
  std::size_t budget_;
};

// Fails the `nth` media file written (counted from 1) after a few bytes.
StoreSeams failing_write(int nth, std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0)) {
  StoreSeams seams = clock_at(kMarch7);
  // Holds the counter through a shared pointer, so copies of the function go on counting together
  // and it lives on after this call returns.
  seams.wrap_writer = [nth, count](ai_label::Writer& real) -> std::unique_ptr<ai_label::Writer> {
    // Each wrapped writer adds one to the count. With nth 2 the first file gets SIZE_MAX, a budget
    // that no write exceeds, and the second gets 10 bytes.
    std::size_t budget = ++*count == nth ? 10 : SIZE_MAX;
    return std::make_unique<FailingWriter>(real, budget);
  };
  return seams;
}

}  // namespace store_fixtures
using namespace store_fixtures;

TEST(PallexStores, NowTextsInUtcWithMilliseconds) {
  // A time before 1970 is held at the epoch. The last two rows lie one day and a millisecond
  // apart, with 29 February 2000 between them, so they check the leap day from both sides.
  struct Case {
    std::int64_t ms;
    const char* stamp;
    const char* date;
  } cases[] = {
      {kMarch7, "2025-03-07T09:05:07.042Z", "2025-03-07"},
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01"},
      {-86'400'001, "1970-01-01T00:00:00.000Z", "1970-01-01"},
      {951'782'400'000 - 1, "2000-02-28T23:59:59.999Z", "2000-02-28"},
      {951'868'800'000, "2000-03-01T00:00:00.000Z", "2000-03-01"},
  };
  for (const auto& c : cases) {
    NowTexts now = now_texts(at_ms(c.ms));
    EXPECT_EQ(now.stamp, c.stamp);
    EXPECT_EQ(now.date, c.date);
  }
}

TEST(PallexStores, ImageWithReferencesIsACompositeWithItsDetails) {
  testing::TempHome home;
  auto id = save_image(Media::bytes(png_of(1536, 1024)), image_details(), clock_at(kMarch7));
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(id->size(), 32u);
  const fs::path day = paths::home_root() / "images" / "2025-03-07";
  // The list is complete, so it also shows that no temporary file stays behind.
  EXPECT_EQ(files_under(paths::home_root() / "images"),
            (std::vector<std::string>{"2025-03-07/" + *id + ".json", "2025-03-07/" + *id + ".png"}));

  const std::string png = slurp(day / (*id + ".png"));
  // The references make this a composite, which is the true passed to the marking function.
  EXPECT_EQ(png, ai_label::mark_ai_made(png_of(1536, 1024), "Fox Model", true));
  EXPECT_NE(png.find("compositeWithTrainedAlgorithmicMedia"), std::string::npos);
  // The sizes are the PNG's own, not the requested 512 by 512.
  EXPECT_EQ(slurp(day / (*id + ".json")),
            "{\n"
            "  \"brandId\": \"brand-1\",\n"
            "  \"createdAt\": \"2025-03-07T09:05:07.042Z\",\n"
            "  \"credits\": 2.5,\n"
            "  \"genMs\": 1234,\n"
            "  \"height\": 1024,\n"
            "  \"id\": \"" +
                *id +
                "\",\n"
                "  \"message\": \"make it red\",\n"
                "  \"model\": \"Fox Model\",\n"
                "  \"modelId\": \"fox-1\",\n"
                "  \"parentId\": \"img-a\",\n"
                "  \"path\": \"\",\n"
                "  \"prompt\": \"a red fox\",\n"
                "  \"provider\": \"tessivar\",\n"
                "  \"refs\": [\n"
                "    \"img-a\",\n"
                "    \"img-b\"\n"
                "  ],\n"
                "  \"width\": 1536\n"
                "}");
}

TEST(PallexStores, ImageDetailsFollowTheirConditions) {
  testing::TempHome home;
  // Credits are divided by the outputs and rounded, 10 / 3 to 3.333, and stay whole at zero
  // outputs. A PNG with a zero height is not believed, so both requested sizes are used instead of
  // its width of 4.
  struct Case {
    const char* name;
    std::function<void(CreationDetails&)> change;
    std::string bytes;
    nlohmann::json expected;  // the keys checked, null: absent
  } cases[] = {
      {"no references",
       [](CreationDetails& d) { d.refs.clear(); },
       png_of(4, 3),
       {{"parentId", nullptr}, {"refs", nullptr}, {"width", 4}, {"height", 3}}},
      {"for darovo", [](CreationDetails& d) { d.app = "darovo"; }, png_of(4, 3), {{"app", "darovo"}}},
      {"for pallex", [](CreationDetails&) {}, png_of(4, 3), {{"app", nullptr}}},
      {"blank message", [](CreationDetails& d) { d.message = " \n\t "; }, png_of(4, 3), {{"message", nullptr}}},
      {"no outputs", [](CreationDetails& d) { d.output_count = 0; }, png_of(4, 3), {{"credits", 10.0}}},
      {"no credits", [](CreationDetails& d) { d.credits.reset(); }, png_of(4, 3), {{"credits", nullptr}}},
      {"endless credits", [](CreationDetails& d) { d.credits = HUGE_VAL; }, png_of(4, 3), {{"credits", "null"}}},
      {"thirds", [](CreationDetails& d) { d.output_count = 3; }, png_of(4, 3), {{"credits", 3.333}}},
      {"empty brand id", [](CreationDetails& d) { d.brand_id = ""; }, png_of(4, 3), {{"brandId", ""}}},
      {"JPEG with requested sizes",
       [](CreationDetails& d) { d.height.reset(); },
       std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10),
       {{"width", 512}, {"height", "null"}}},
      {"PNG with a zero height", [](CreationDetails&) {}, png_of(4, 0), {{"width", 512}, {"height", 512}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreationDetails d = image_details();
    c.change(d);
    auto id = save_image(Media::bytes(c.bytes), d, clock_at(kMarch7));
    ASSERT_TRUE(id) << id.error();
    const fs::path day = paths::home_root() / "images" / "2025-03-07";
    nlohmann::json details = read_json(day / (*id + ".json"));
    for (const auto& [key, want] : c.expected.items()) {
      SCOPED_TRACE(key);
      // Three outcomes are told apart: JSON null in the table means that the key must be absent,
      // the text "null" that it is there with a null value, and the rest that it equals the value.
      if (want.is_null()) EXPECT_FALSE(details.contains(key));
      else if (want == "null") EXPECT_TRUE(details[key].is_null());
      else EXPECT_EQ(details[key], want);
    }
    // The file still gets the .png name, whatever format the bytes have.
    if (c.bytes[0] == '\xFF') EXPECT_EQ(slurp(day / (*id + ".png")), c.bytes);  // a JPEG is not marked
  }
}

TEST(PallexStores, ImagesAroundMidnightLandInTheirOwnDays) {
  testing::TempHome home;
  const std::int64_t midnight = 1741392000000;  // 2025-03-08T00:00:00.000Z
  // One millisecond decides the folder, and the folder must agree with the date in createdAt.
  auto before = save_image(Media::bytes(png_of(4, 3)), image_details(), clock_at(midnight - 1));
  auto after = save_image(Media::bytes(png_of(4, 3)), image_details(), clock_at(midnight));
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
  const fs::path images = paths::home_root() / "images";
  EXPECT_EQ(read_json(images / "2025-03-07" / (*before + ".json"))["createdAt"], "2025-03-07T23:59:59.999Z");
  EXPECT_EQ(read_json(images / "2025-03-08" / (*after + ".json"))["createdAt"], "2025-03-08T00:00:00.000Z");
}

TEST(PallexStores, VideosWithAndWithoutAPoster) {
  testing::TempHome home;
  CreationDetails d = image_details();
  d.refs.clear();
  // An image for this app gets an "app" key, as the table above shows; a video must not.
  d.app = "darovo";
  d.duration = 5;
  d.source_image_id = "img-src";
  const std::string poster = png_of(4, 3);

  auto with = save_video(Media::bytes(kMp4), poster, d, clock_at(kMarch7));
  ASSERT_TRUE(with) << with.error();
  // Both are cleared for the second save, which then shows their difference: seconds stays as a
  // null key, while sourceImageId disappears.
  d.duration.reset();
  d.source_image_id.reset();
  auto without = save_video(Media::bytes(kMp4), std::nullopt, d, clock_at(kMarch7));
  ASSERT_TRUE(without) << without.error();

  const fs::path day = paths::home_root() / "videos" / "2025-03-07";
  EXPECT_EQ(slurp(day / (*with + ".mp4")), ai_label::mark_ai_made(kMp4, "Fox Model", false));
  // The poster is stored byte for byte, without a mark.
  EXPECT_EQ(slurp(day / (*with + ".png")), poster);
  EXPECT_FALSE(fs::exists(day / (*without + ".png")));

  nlohmann::json first = read_json(day / (*with + ".json"));
  EXPECT_EQ(first["seconds"], 5);
  EXPECT_EQ(first["audio"], true);
  // The key is there and null even though this video has a poster beside it.
  EXPECT_TRUE(first.contains("posterPath") && first["posterPath"].is_null());
  EXPECT_EQ(first["sourceImageId"], "img-src");
  // The requested size, since the little MP4 carries none of its own.
  EXPECT_EQ(first["width"], 512);
  EXPECT_FALSE(first.contains("app"));
  nlohmann::json second = read_json(day / (*without + ".json"));
  EXPECT_TRUE(second.contains("seconds") && second["seconds"].is_null());
  EXPECT_FALSE(second.contains("sourceImageId"));
}

TEST(PallexStores, MediaFromAFileIsMarkedLikeBytes) {
  testing::TempHome home;
  const fs::path download = home.path() / "download.bin";
  std::ofstream(download, std::ios::binary) << kMp4;
  auto id = save_video(Media::file(download), std::nullopt, image_details(), clock_at(kMarch7));
  ASSERT_TRUE(id) << id.error();
  // These details have references, yet a video is marked with false where an image with references
  // gets true.
  EXPECT_EQ(slurp(paths::home_root() / "videos" / "2025-03-07" / (*id + ".mp4")),
            ai_label::mark_ai_made(kMp4, "Fox Model", false));
  // A plain file source is only read; the save must leave it unchanged.
  EXPECT_EQ(slurp(download), kMp4);

  auto missing = save_image(Media::file(home.path() / "gone.png"), image_details(), clock_at(kMarch7));
  ASSERT_FALSE(missing);
  // Finding the text at position 0 means that the message starts with it; the cause from the
  // system follows.
  EXPECT_EQ(missing.error().rfind("Could not save the image: ", 0), 0u);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);
}

// A taken MP4 is marked where it lies and moved into place; a taken PNG,
// whose mark lies inside, is written marked and left for its owner.
TEST(PallexStores, TakenFilesAreStoredLikeBytes) {
  testing::TempHome home;
  const fs::path video = home.path() / "video.part";
  std::ofstream(video, std::ios::binary) << kMp4;
  auto id = save_video(Media::taken_file(video), std::nullopt, image_details(), clock_at(kMarch7));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(slurp(paths::home_root() / "videos" / "2025-03-07" / (*id + ".mp4")),
            ai_label::mark_ai_made(kMp4, "Fox Model", false));
  // The download itself became the stored file, so nothing remains under its old name.
  EXPECT_FALSE(fs::exists(video));

  const fs::path image = home.path() / "image.part";
  const std::string png = png_of(4, 3);
  std::ofstream(image, std::ios::binary) << png;
  auto image_id = save_image(Media::taken_file(image), image_details(), clock_at(kMarch7));
  ASSERT_TRUE(image_id) << image_id.error();
  const fs::path day = paths::home_root() / "images" / "2025-03-07";
  EXPECT_EQ(slurp(day / (*image_id + ".png")), ai_label::mark_ai_made(png, "Fox Model", true));
  EXPECT_EQ(read_json(day / (*image_id + ".json"))["width"], 4);
  EXPECT_EQ(slurp(image), png);

  // A failed write of the mark removes the taken file and stores nothing.
  std::ofstream(video, std::ios::binary) << kMp4;
  auto failed = save_video(Media::taken_file(video), std::nullopt, image_details(), failing_write(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Could not save the video: ", 0), 0u);
  EXPECT_FALSE(fs::exists(video));
  // Counts the MP4 files of the day: the one from the first save is there, and the failed save
  // must not add another.
  std::size_t videos = 0;
  for (const auto& entry : fs::directory_iterator(paths::home_root() / "videos" / "2025-03-07"))
    videos += entry.path().extension() == ".mp4" ? 1 : 0;
  EXPECT_EQ(videos, 1u);
}

// A store folder that links to another file system cannot take the
// download by a rename: it gets a marked copy, and the download stays with
// its owner.
TEST(PallexStores, ATakenFileCrossingFileSystemsIsCopied) {
  testing::TempHome home;
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path other = fs::path("/dev/shm") / ("tessivar-videos-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(other, ec);
  struct stat a {
  }, b{};
  // On the same device the rename would succeed and the copy would go untested, so the test is
  // skipped there, after removing its folder.
  if (ec || ::stat(other.c_str(), &a) != 0 || ::stat(home.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    fs::remove_all(other, ec);
    GTEST_SKIP() << "no second file system here";
  }
  // The link needs its parent folder, and it has to be in place before the save looks for the
  // videos folder.
  fs::create_directories(paths::home_root());
  fs::create_directory_symlink(other, paths::home_root() / "videos");
  const fs::path video = home.path() / "video.part";
  std::ofstream(video, std::ios::binary) << kMp4;
  auto id = save_video(Media::taken_file(video), std::nullopt, image_details(), clock_at(kMarch7));
  // Read before the folder is removed, while the checks wait until afterwards: a failing ASSERT
  // leaves the test at once and would leave the folder behind.
  const std::string stored = id ? slurp(other / "2025-03-07" / (*id + ".mp4")) : std::string();
  fs::remove_all(other, ec);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(stored, ai_label::mark_ai_made(kMp4, "Fox Model", false));
  EXPECT_EQ(slurp(video), kMp4);
}

TEST(PallexStores, ModelSavesCheckIdsAndBytesFirst) {
  testing::TempHome home;
  // An underscore, an empty id, a path and 65 characters are refused, and a bad version gets the
  // same message as a bad project. The file is known by its first 4 bytes with case counted, so
  // "GLTF" fails, and so do 3 bytes.
  struct Case {
    std::string project;
    std::string version;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"proj-1", "v_1", kGlb, "Invalid 3D project id."},
      {"", "v1", kGlb, "Invalid 3D project id."},
      {"../up", "v1", kGlb, "Invalid 3D project id."},
      {"proj-1", std::string(65, 'a'), kGlb, "Invalid 3D project id."},
      {"proj-1", "v1", "GLTF-not-binary", "The model did not come back as a GLB file."},
      {"proj-1", "v1", "glT", "The model did not come back as a GLB file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto saved = save_model(c.project, c.version, Media::bytes(c.bytes), image_details(), clock_at(kMarch7));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.message);
  }
  // A refused save must not even create the folder, so the checks come before the disk is touched.
  EXPECT_FALSE(fs::exists(paths::home_root() / "pallex"));
  // The longest id that is accepted, one character short of the refused one above.
  EXPECT_TRUE(is_valid_id(std::string(64, 'Z')));
}

TEST(PallexStores, ModelVersionsAndTheProjectDocument) {
  testing::TempHome home;
  const fs::path models = paths::home_root() / "pallex" / "models";
  fs::create_directories(models);
  // A preview from an earlier model; the save has to remove it.
  std::ofstream(models / "proj-1.png") << "old preview";
  CreationDetails d = image_details();
  // Longer than a title may be: the title is cut to 80 characters, while the request of the
  // version keeps the 100.
  d.message = std::string(100, 'm');

  ASSERT_TRUE(save_model("proj-1", "v1", Media::bytes(kGlb), d, clock_at(kMarch7)));
  const std::string marked = ai_label::mark_ai_made(kGlb, "Fox Model", false);
  // A save writes the same marked bytes twice, once under the version and once as the current
  // model.
  EXPECT_EQ(slurp(models / "proj-1" / "v1.glb"), marked);
  EXPECT_EQ(slurp(models / "proj-1.glb"), marked);
  EXPECT_FALSE(fs::exists(models / "proj-1.png"));
  // Here the credits stay at 10.0 although the details ask for 4 outputs; only an image divides
  // them.
  EXPECT_EQ(slurp(models / "proj-1.json"),
            R"({"createdAt":"2025-03-07T09:05:07.042Z","currentVersionId":"v1","id":"proj-1","messages":[],)"
            R"("title":")" +
                std::string(80, 'm') +
                R"(","updatedAt":"2025-03-07T09:05:07.042Z","versions":[)"
                R"({"createdAt":"2025-03-07T09:05:07.042Z","credits":10.0,"file":"v1.glb","id":"v1","issues":0,)"
                R"("modelId":"fox-1","modelName":"Fox Model","refs":["img-a","img-b"],"reply":"","request":")" +
                std::string(100, 'm') + R"("}]})");

  // 30 more saves: the first entry goes, its file stays; the app's own keys stay.
  nlohmann::json doc = read_json(models / "proj-1.json");
  // A key the store does not know has to survive the saves that follow.
  doc["placementId"] = "kept";
  std::ofstream(models / "proj-1.json", std::ios::trunc) << json::write_compact(doc);
  // Saves v2 to v31, which with v1 makes 31 entries against a limit of 30, so v1 drops out. The
  // clock moves one millisecond per version, and the last save is stamped 42 + 31 = 73
  // milliseconds.
  for (int i = 2; i <= 31; ++i)
    ASSERT_TRUE(save_model("proj-1", "v" + std::to_string(i), Media::bytes(kGlb), d, clock_at(kMarch7 + i)));
  doc = read_json(models / "proj-1.json");
  ASSERT_EQ(doc["versions"].size(), 30u);
  EXPECT_EQ(doc["versions"][0]["id"], "v2");
  EXPECT_EQ(doc["currentVersionId"], "v31");
  EXPECT_EQ(doc["updatedAt"], "2025-03-07T09:05:07.073Z");
  // Still the time of the first save, though the version made then has left the list.
  EXPECT_EQ(doc["createdAt"], "2025-03-07T09:05:07.042Z");
  EXPECT_EQ(doc["placementId"], "kept");
  EXPECT_TRUE(fs::exists(models / "proj-1" / "v1.glb"));
  EXPECT_FALSE(fs::exists(models / "proj-1.json.tmp"));
}

TEST(PallexStores, ModelDocumentsStartAfreshWhenUnreadable) {
  testing::TempHome home;
  const fs::path models = paths::home_root() / "pallex" / "models";
  fs::create_directories(models);
  // The title comes from the trimmed message, then from the trimmed prompt, then from a fixed
  // text. Broken JSON or an array is replaced by a new document, while a file holding null gets
  // its version but no title.
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;
    std::optional<std::string> message;
    std::string prompt;
    std::string title;  // empty: no title key
  } cases[] = {
      {"invalid JSON", "{not json", "  first words  ", "p", "first words"},
      {"an array, blank message", "[1]", "  \n ", "  the prompt ", "the prompt"},
      {"no message, empty prompt", std::nullopt, std::nullopt, " ", "3D model"},
      {"null document", "null", "m", "p", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string project = "p" + std::to_string(++n);
    // Without a value no file is written, which is the case of a project saved for the first time.
    if (c.on_disk) std::ofstream(models / (project + ".json")) << *c.on_disk;
    CreationDetails d = image_details();
    d.message = c.message;
    d.prompt = c.prompt;
    // Absent credits must leave the key out of the version entry altogether.
    d.credits.reset();
    ASSERT_TRUE(save_model(project, "v1", Media::bytes(kGlb), d, clock_at(kMarch7)));
    nlohmann::json doc = read_json(models / (project + ".json"));
    if (c.title.empty()) EXPECT_FALSE(doc.contains("title"));
    else EXPECT_EQ(doc["title"], c.title);
    ASSERT_EQ(doc["versions"].size(), 1u);
    EXPECT_FALSE(doc["versions"][0].contains("credits"));
  }
}

TEST(PallexStores, AWriteThatFailsHalfWayLeavesNoPartialFile) {
  testing::TempHome home;
  auto image = save_image(Media::bytes(png_of(4, 3)), image_details(), failing_write(1));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "Could not save the image: No space left on device (os error 28)");
  auto video = save_video(Media::bytes(kMp4), std::nullopt, image_details(), failing_write(1));
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error(), "Could not save the video: No space left on device (os error 28)");
  // Only regular files are listed, so an empty day folder is allowed to remain.
  EXPECT_EQ(files_under(paths::home_root() / "images"), std::vector<std::string>{});
  EXPECT_EQ(files_under(paths::home_root() / "videos"), std::vector<std::string>{});

  // The second media file of a 3D save is the current model: the last good
  // one stays until a new one is whole.
  const fs::path models = paths::home_root() / "pallex" / "models";
  ASSERT_TRUE(save_model("proj", "v1", Media::bytes(kGlb), image_details(), clock_at(kMarch7)));
  const std::string current = slurp(models / "proj.glb");
  const std::string doc = slurp(models / "proj.json");
  // The extra "n" makes these bytes differ from v1, so an overwritten current model would be
  // noticed. The version file is the first write and passes; the current model is the second and
  // fails.
  auto failed = save_model("proj", "v2", Media::bytes(glb_of(R"({"asset":{"version":"2.0"},"n":2})")), image_details(),
                           failing_write(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not save the model: No space left on device (os error 28)");
  EXPECT_EQ(slurp(models / "proj.glb"), current);
  EXPECT_EQ(slurp(models / "proj.json"), doc);
  // v2.glb stays on disk as a whole file, although the unchanged document does not list it.
  EXPECT_EQ(files_under(models), (std::vector<std::string>{"proj.glb", "proj.json", "proj/v1.glb", "proj/v2.glb"}));
}

TEST(PallexStores, OverlappingModelSavesKeepEveryVersion) {
  testing::TempHome home;
  // 4 * 6 = 24 versions stay under the limit of 30, so a smaller count can only mean a lost entry.
  constexpr int kThreads = 4, kSaves = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, because the loop changes it while the threads run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kSaves; ++i) {
        std::string version = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Each save reads the shared document, adds its version and writes it back; two saves
        // overlapping there would drop one entry. The real clock is used, and the names such as
        // t0-3 keep the versions apart.
        if (!save_model("shared", version, Media::bytes(kGlb), image_details())) ++failures;
      }
    });
  }
  // The threads have to end before the count and the document are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  nlohmann::json doc = read_json(paths::home_root() / "pallex" / "models" / "shared.json");
  EXPECT_EQ(doc["versions"].size(), static_cast<std::size_t>(kThreads * kSaves));
}

}  // namespace
}  // namespace tessivar::pallex
