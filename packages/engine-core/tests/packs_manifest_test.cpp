// The built-in manifest as the pack listing and the installs read it: every
// item and every file with its fields, the variant sums, and what a broken
// manifest text reports.
#include "packs/manifest.hpp"

#include "packs/status.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessivar::packs {
namespace {

using records::PackFile;
using records::PackItem;

// One expected item, field by field. The license has no column because a single item carries one,
// and it is checked after the loop. The underscore in requires_ is needed because requires is a
// C++20 keyword.
struct ManifestItemRow {
  std::string id, kind, name;
  std::optional<std::string> model;
  std::string version, dir;
  std::vector<std::string> depends_on;
  std::optional<records::LegacyManifest> legacy;
  std::optional<records::PackRequires> requires_;
  std::string summary;
};

// One expected file together with the place it was found in. The group column separates files that
// belong to the item itself from those of a variant, so a file that moves between them fails the
// test even if its own fields stay the same.
struct ManifestFileRow {
  std::string item;
  std::string group;  // "" for the item's files, else the variant; "cuda*" the fallback
  std::string name;
  // Needs 64 bits: the largest file here has 12961578016 bytes, while 32 bits end at 4294967295.
  std::uint64_t bytes;
  std::optional<std::string> subdir, extract;
  std::optional<std::uint32_t> strip;
};

// Compares the items by position, so a changed order fails as surely as a changed field. A new
// item needs its row at the same place as in the manifest.
TEST(PackManifest, ItemsInListingOrder) {
  const std::vector<ManifestItemRow> rows = {
      {"sd-runtime",
       "runtime",
       "Image and video runtime",
       std::nullopt,
       "master-956-1b0ba10",
       "packs/sd-runtime",
       {},
       std::nullopt,
       std::nullopt,
       "stable-diffusion.cpp, shared by every image and video pack."},
      {"image",
       "pack",
       "Image",
       "Z-Image-Turbo",
       "2",
       "packs/image",
       {"sd-runtime"},
       records::LegacyManifest{2, true},
       records::PackRequires{5.5, 15, 15},
       "Text to image on your GPU."},
      {"image-edit",
       "pack",
       "Image Edit",
       "FLUX.2 klein 4B",
       "1",
       "packs/image-edit",
       {"sd-runtime"},
       records::LegacyManifest{1, false},
       records::PackRequires{6, 10, 15},
       "Edit and combine images with a prompt."},
      {"video",
       "pack",
       "Video",
       "Wan 2.2 TI2V 5B",
       "1",
       "packs/video",
       {"sd-runtime"},
       records::LegacyManifest{1, false},
       records::PackRequires{6, 10, 15},
       "Short clips from text or an image."},
      {"video-audio",
       "pack",
       "Video + Audio",
       "LTX-2.3 22B",
       "1",
       "packs/video-audio",
       {"sd-runtime"},
       records::LegacyManifest{1, false},
       records::PackRequires{11.5, 16, 30},
       "Clips with sound, up to 20 seconds."},
      {"video-audio-hd",
       "addon",
       "Video + Audio HD",
       std::nullopt,
       "1",
       "packs/video-audio",
       {"video-audio"},
       std::nullopt,
       std::nullopt,
       "2x upscaler for sharper Video + Audio clips."},
      {"tinduro",
       "tool",
       "Tinduro",
       std::nullopt,
       "2",
       "tinduro",
       {},
       std::nullopt,
       std::nullopt,
       "Node.js and the shared app packages Tinduro uses to build and run your apps."},
  };
  auto manifest = builtin_manifest();
  EXPECT_EQ(manifest.format, 1u);
  // Stops the test on a different count, since the loop below indexes both lists with the same
  // number.
  ASSERT_EQ(manifest.items.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const PackItem& item = manifest.items[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(item.id, row.id);
    EXPECT_EQ(item.kind, row.kind);
    EXPECT_EQ(item.name, row.name);
    EXPECT_EQ(item.model, row.model);
    EXPECT_EQ(item.version, row.version);
    EXPECT_EQ(item.dir, row.dir);
    EXPECT_EQ(item.depends_on, row.depends_on);
    EXPECT_EQ(item.legacy_manifest, row.legacy);
    EXPECT_EQ(item.requires_, row.requires_);
    EXPECT_EQ(item.summary, row.summary);
    // Ties the license to one id in both directions: video-audio must have it and the other items
    // must not.
    EXPECT_EQ(item.license.has_value(), row.id == "video-audio");
  }
  // Index 4 is video-audio, counted from 0 in the order of the rows above. An item inserted before
  // it shifts this index.
  const auto& license = *manifest.items[4].license;
  EXPECT_EQ(license.name, "LTX-2 Community License");
  EXPECT_EQ(license.text,
            "Free for individuals and companies with under $10M in annual revenue. The Gemma 3 text encoder is under "
            "the Gemma Terms of Use.");
  // Only the host is fixed here, so the rest of the address may change without touching the test.
  EXPECT_TRUE(license.url.starts_with("https://huggingface.co/"));
}

TEST(PackManifest, EveryFileWithItsFields) {
  // The rows follow the walk below: item by item, first the item's own files, then each variant's
  // files, and its fallback right after them. That is why "cuda*" stands between "cuda" and
  // "metal". A new file needs its row at the matching place.
  const std::vector<ManifestFileRow> rows = {
      {"sd-runtime",
       "cuda",
       "sd-master-1b0ba10-bin-win-cuda12-x64.zip",
       337974452,
       {},
       "sd-master-956-1b0ba10-cuda",
       {}},
      {"sd-runtime", "cuda*", "cudart-sd-bin-win-cu12-x64.zip", 563452046, {}, {}, {}},
      {"sd-runtime",
       "metal",
       "sd-master-1b0ba10-bin-Darwin-macOS-26.6.2-arm64.zip",
       35158090,
       {},
       "sd-master-956-1b0ba10-metal",
       {}},
      {"sd-runtime",
       "vulkan",
       "sd-master-1b0ba10-bin-win-vulkan-x64.zip",
       30123908,
       {},
       "sd-master-956-1b0ba10-vulkan",
       {}},
      {"image", "", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2497281120, "models", {}, {}},
      {"image", "", "ae.safetensors", 335304388, "models", {}, {}},
      {"image", "lite", "z_image_turbo-Q4_K.gguf", 3864250304, "models", {}, {}},
      {"image", "quality", "z_image_turbo-Q8_0.gguf", 6577440704, "models", {}, {}},
      {"image-edit", "", "flux-2-klein-4b-Q8_0.gguf", 4300629440, "models", {}, {}},
      {"image-edit", "", "Qwen3-4B-Q4_K_M.gguf", 2497281312, "models", {}, {}},
      {"image-edit", "", "flux2-klein-vae.safetensors", 168120878, "models", {}, {}},
      {"video", "", "Wan2.2-TI2V-5B-Q4_K_M.gguf", 3433116000, "models", {}, {}},
      {"video", "", "umt5-xxl-encoder-Q4_K_S.gguf", 3497596768, "models", {}, {}},
      {"video", "", "wan2.2_vae.safetensors", 1409400960, "models", {}, {}},
      {"video-audio", "", "ltx-2.3-22b-distilled-1.1-Q4_K_S.gguf", 12961578016, "models", {}, {}},
      {"video-audio", "", "gemma-3-12b-it-qat-Q4_0.gguf", 6909282688, "models", {}, {}},
      {"video-audio", "", "ltx-2.3-22b-distilled_embeddings_connectors.safetensors", 2312144712, "models", {}, {}},
      {"video-audio", "", "ltx-2.3-22b-distilled_video_vae.safetensors", 1452256522, "models", {}, {}},
      {"video-audio", "", "ltx-2.3-22b-distilled_audio_vae.safetensors", 364853140, "models", {}, {}},
      {"video-audio-hd", "", "ltx-2.3-spatial-upscaler-x2-1.1.safetensors", 995743560, "models/upscalers", {}, {}},
      {"tinduro", "macos-aarch64", "node-v24.15.0-darwin-arm64.tar.gz", 51450940, {}, "node", 1u},
      {"tinduro", "macos-aarch64", "tinduro-modules-2-darwin-arm64.tar.gz", 120475514, {}, "node_modules", {}},
      {"tinduro", "windows-x86_64", "node-v24.15.0-win-x64.zip", 36465163, {}, "node", 1u},
      {"tinduro", "windows-x86_64", "tinduro-modules-2-win-x64.tar.gz", 118382675, {}, "node_modules", {}},
  };
  // Kept in a named variable because the list below stores pointers into it. Walking a temporary
  // would leave them dangling when the files are compared.
  auto manifest = builtin_manifest();
  std::vector<std::pair<std::string, const PackFile*>> seen;  // (item/group, file) in manifest order
  for (const auto& item : manifest.items) {
    // An item's own files get an empty group, so the key ends in the slash: "image/" for
    // ae.safetensors, against "image/lite" for a variant's file.
    for (const auto& f : item.files) seen.emplace_back(item.id + "/", &f);
    for (const auto& [name, variant] : item.variants) {
      for (const auto& f : variant.files) seen.emplace_back(item.id + "/" + name, &f);
      // The star keeps the fallback apart from the variant's ordinary files: "sd-runtime/cuda*"
      // beside "sd-runtime/cuda".
      if (variant.cuda_fallback) seen.emplace_back(item.id + "/" + name + "*", &*variant.cuda_fallback);
    }
  }
  // Both lists must hold 24 entries. A file missing from either side stops the test here instead
  // of shifting every later comparison by one.
  ASSERT_EQ(seen.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const PackFile& f = *seen[i].second;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(seen[i].first, row.item + "/" + row.group);
    EXPECT_EQ(f.name, row.name);
    EXPECT_EQ(f.bytes, row.bytes);
    EXPECT_EQ(f.subdir, row.subdir);
    EXPECT_EQ(f.extract, row.extract);
    EXPECT_EQ(f.strip, row.strip);
    // A SHA-256 digest is 64 hex digits. Only the length is checked, so a wrong digest of the
    // right length passes this test.
    EXPECT_EQ(f.sha256.size(), 64u);
    EXPECT_TRUE(f.url.starts_with("https://"));
    // The slash makes the whole last part of the address equal the file name; without it a longer
    // name with the same ending would also match.
    EXPECT_TRUE(f.url.ends_with("/" + row.name)) << f.url;
    // Only the tool's module archives come from the maker's release host.
    EXPECT_EQ(f.url.starts_with(release_base()), row.name.starts_with("tinduro-modules")) << f.url;
  }
}

// Checks what a variant's size counts, which label it shows and the order the variants come in.
TEST(PackManifest, VariantSumsAndLabels) {
  auto manifest = builtin_manifest();
  const auto& image = manifest.items[1];
  // 16ull << 30 is 17179869184 bytes, or 16 GiB. The ull suffix matters, because the shift would
  // overflow a 32-bit int.
  auto statuses = variant_statuses(image, true, 16ull << 30);
  ASSERT_EQ(statuses.size(), 2u);
  // The size covers the variant's own file alone. The two files shared by both variants,
  // 2832585508 bytes together, are not in it.
  EXPECT_EQ(statuses[0], (records::api::VariantStatus{"lite", "Lite", 3864250304, true}));
  EXPECT_EQ(statuses[1], (records::api::VariantStatus{"quality", "Quality", 6577440704, true}));
  // A variant without a label shows its name.
  auto runtime = variant_statuses(manifest.items[0], false, 0);
  ASSERT_EQ(runtime.size(), 3u);
  // The fallback archive is left out of the sum: with its 563452046 bytes the size would be
  // 901426498. The final flag is true even though 0 bytes of memory were passed.
  EXPECT_EQ(runtime[0], (records::api::VariantStatus{"cuda", "cuda", 337974452, true}));
  // Variants come in the order cuda, metal, vulkan, which puts vulkan at index 2.
  EXPECT_EQ(runtime[2], (records::api::VariantStatus{"vulkan", "vulkan", 30123908, true}));
  EXPECT_EQ(manifest.items[1].variants.at("quality").min_vram_gb, 15.0);
}

// The messages are compared whole, including the position, so a change of JSON reader or of its
// wording shows up here.
TEST(PackManifest, BrokenTextNamesTheReadersError) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. The first text is 12 characters long and its missing field is noticed at
  // the closing brace, column 12. In the second the object ends at column 23 and the stray x is at
  // 25. In the third, column 31 is the brace that closes the inner item, not the end of the text.
  const std::vector<Case> cases = {
      {R"({"format":1})", "packs/manifest.json is valid: missing field `items` at line 1 column 12"},
      {R"({"format":1,"items":[]} x)", "packs/manifest.json is valid: trailing characters at line 1 column 25"},
      {R"({"format":1,"items":[{"id":"a"}]})",
       "packs/manifest.json is valid: missing field `kind` at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  // Unknown members and trailing spaces are accepted, and a format number other than the built-in
  // 1 is passed through without being refused.
  auto fine = parse_manifest(R"({"format":3,"items":[],"extra":{"a":[1]}}  )");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->format, 3u);
}

}  // namespace
}  // namespace tessivar::packs
