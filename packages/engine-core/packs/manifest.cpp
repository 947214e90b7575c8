// The built-in manifest. Sizes and names are the published files'; a digest
// that was not at hand when the manifest was made is 64 zeros, which no
// download matches, so such a file is never trusted.
#include "packs/manifest.hpp"

#include "base/test_hooks.hpp"
#include "files/log.hpp"
#include "files/state_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#ifndef TESSIVAR_PACK_RELEASE_HOST
#error "TESSIVAR_PACK_RELEASE_HOST is set by the build"
#endif
#ifndef TESSIVAR_PACK_PLATFORM
#error "TESSIVAR_PACK_PLATFORM is set by the build"
#endif

namespace tessivar::packs {

namespace {

// The maker's release host holds the tool's module archives, so the mirror
// rule can send them elsewhere.
#define TESSIVAR_PACK_RELEASE_BASE "https://" TESSIVAR_PACK_RELEASE_HOST "/"

// The compiler joins these literals into one JSON text without adding anything between them, so
// each comma and bracket must be inside a piece. The release base is spliced in twice, between the
// opening quote of a url and the rest of its path. Ids tie the entries together: "dependsOn" must
// name an id from this list, or plan_install refuses with "Unknown dependency.". The byte counts
// feed room_needed: the 36465163-byte node archive, with nothing fetched yet, asks for 36465163,
// plus 1823258 as margin, plus 109395489 for unpacking, 147683910 in all.
constexpr std::string_view
    kManifestText = R"({"format":1,"items":[)"
                    R"({"id":"sd-runtime","kind":"runtime","name":"Image and video runtime","summary":"stable-diffusion.cpp, shared by every image and video pack.","version":"master-956-1b0ba10","dir":"packs/sd-runtime","variants":{)"
                    R"("cuda":{"files":[{"name":"sd-master-1b0ba10-bin-win-cuda12-x64.zip","url":"https://github.com/leejet/stable-diffusion.cpp/releases/download/master-956-1b0ba10/sd-master-1b0ba10-bin-win-cuda12-x64.zip","bytes":337974452,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","extract":"sd-master-956-1b0ba10-cuda"}],"cudaFallback":{"name":"cudart-sd-bin-win-cu12-x64.zip","url":"https://github.com/leejet/stable-diffusion.cpp/releases/download/master-956-1b0ba10/cudart-sd-bin-win-cu12-x64.zip","bytes":563452046,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"}},)"
                    R"("metal":{"files":[{"name":"sd-master-1b0ba10-bin-Darwin-macOS-26.6.2-arm64.zip","url":"https://github.com/leejet/stable-diffusion.cpp/releases/download/master-956-1b0ba10/sd-master-1b0ba10-bin-Darwin-macOS-26.6.2-arm64.zip","bytes":35158090,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","extract":"sd-master-956-1b0ba10-metal"}]},)"
                    R"("vulkan":{"files":[{"name":"sd-master-1b0ba10-bin-win-vulkan-x64.zip","url":"https://github.com/leejet/stable-diffusion.cpp/releases/download/master-956-1b0ba10/sd-master-1b0ba10-bin-win-vulkan-x64.zip","bytes":30123908,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","extract":"sd-master-956-1b0ba10-vulkan"}]}}},)"
                    R"({"id":"image","kind":"pack","name":"Image","model":"Z-Image-Turbo","summary":"Text to image on your GPU.","version":"2","dir":"packs/image","dependsOn":["sd-runtime"],"legacyManifest":{"format":2,"withVariant":true},"requires":{"minVramGb":5.5,"goodVramGb":15,"minRamGb":15},"files":[)"
                    R"({"name":"Qwen3-4B-Instruct-2507-Q4_K_M.gguf","url":"https://huggingface.co/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf","bytes":2497281120,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},{"name":"ae.safetensors","url":"https://huggingface.co/Comfy-Org/z_image_turbo/resolve/main/split_files/vae/ae.safetensors","bytes":335304388,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"}],"variants":{)"
                    R"("lite":{"label":"Lite","files":[{"name":"z_image_turbo-Q4_K.gguf","url":"https://huggingface.co/leejet/Z-Image-Turbo-GGUF/resolve/main/z_image_turbo-Q4_K.gguf","bytes":3864250304,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"}]},)"
                    R"("quality":{"label":"Quality","minVramGb":15,"files":[{"name":"z_image_turbo-Q8_0.gguf","url":"https://huggingface.co/leejet/Z-Image-Turbo-GGUF/resolve/main/z_image_turbo-Q8_0.gguf","bytes":6577440704,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"}]}}},)"
                    R"({"id":"image-edit","kind":"pack","name":"Image Edit","model":"FLUX.2 klein 4B","summary":"Edit and combine images with a prompt.","version":"1","dir":"packs/image-edit","dependsOn":["sd-runtime"],"legacyManifest":{"format":1},"requires":{"minVramGb":6,"goodVramGb":10,"minRamGb":15},"files":[)"
                    R"({"name":"flux-2-klein-4b-Q8_0.gguf","url":"https://huggingface.co/leejet/FLUX.2-klein-4B-GGUF/resolve/main/flux-2-klein-4b-Q8_0.gguf","bytes":4300629440,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},{"name":"Qwen3-4B-Q4_K_M.gguf","url":"https://huggingface.co/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf","bytes":2497281312,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},)"
                    R"({"name":"flux2-klein-vae.safetensors","url":"https://huggingface.co/leejet/FLUX.2-klein-4B-GGUF/resolve/main/flux2-klein-vae.safetensors","bytes":168120878,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"}]},)"
                    R"({"id":"video","kind":"pack","name":"Video","model":"Wan 2.2 TI2V 5B","summary":"Short clips from text or an image.","version":"1","dir":"packs/video","dependsOn":["sd-runtime"],"legacyManifest":{"format":1},"requires":{"minVramGb":6,"goodVramGb":10,"minRamGb":15},"files":[)"
                    R"({"name":"Wan2.2-TI2V-5B-Q4_K_M.gguf","url":"https://huggingface.co/QuantStack/Wan2.2-TI2V-5B-GGUF/resolve/main/Wan2.2-TI2V-5B-Q4_K_M.gguf","bytes":3433116000,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},{"name":"umt5-xxl-encoder-Q4_K_S.gguf","url":"https://huggingface.co/city96/umt5-xxl-encoder-gguf/resolve/main/umt5-xxl-encoder-Q4_K_S.gguf","bytes":3497596768,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},)"
                    R"({"name":"wan2.2_vae.safetensors","url":"https://huggingface.co/Comfy-Org/Wan_2.2_ComfyUI_Repackaged/resolve/main/split_files/vae/wan2.2_vae.safetensors","bytes":1409400960,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"}]},)"
                    R"({"id":"video-audio","kind":"pack","name":"Video + Audio","model":"LTX-2.3 22B","summary":"Clips with sound, up to 20 seconds.","version":"1","dir":"packs/video-audio","dependsOn":["sd-runtime"],"legacyManifest":{"format":1},"requires":{"minVramGb":11.5,"goodVramGb":16,"minRamGb":30},)"
                    R"("license":{"name":"LTX-2 Community License","url":"https://huggingface.co/Lightricks/LTX-2/blob/main/LICENSE","text":"Free for individuals and companies with under $10M in annual revenue. The Gemma 3 text encoder is under the Gemma Terms of Use."},"files":[)"
                    R"({"name":"ltx-2.3-22b-distilled-1.1-Q4_K_S.gguf","url":"https://huggingface.co/unsloth/LTX-2.3-GGUF/resolve/main/ltx-2.3-22b-distilled-1.1-Q4_K_S.gguf","bytes":12961578016,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},{"name":"gemma-3-12b-it-qat-Q4_0.gguf","url":"https://huggingface.co/unsloth/gemma-3-12b-it-qat-GGUF/resolve/main/gemma-3-12b-it-qat-Q4_0.gguf","bytes":6909282688,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},)"
                    R"({"name":"ltx-2.3-22b-distilled_embeddings_connectors.safetensors","url":"https://huggingface.co/unsloth/LTX-2.3-GGUF/resolve/main/ltx-2.3-22b-distilled_embeddings_connectors.safetensors","bytes":2312144712,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},{"name":"ltx-2.3-22b-distilled_video_vae.safetensors","url":"https://huggingface.co/unsloth/LTX-2.3-GGUF/resolve/main/ltx-2.3-22b-distilled_video_vae.safetensors","bytes":1452256522,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"},)"
                    R"({"name":"ltx-2.3-22b-distilled_audio_vae.safetensors","url":"https://huggingface.co/unsloth/LTX-2.3-GGUF/resolve/main/ltx-2.3-22b-distilled_audio_vae.safetensors","bytes":364853140,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models"}]},)"
                    R"({"id":"video-audio-hd","kind":"addon","name":"Video + Audio HD","summary":"2x upscaler for sharper Video + Audio clips.","version":"1","dir":"packs/video-audio","dependsOn":["video-audio"],"files":[)"
                    R"({"name":"ltx-2.3-spatial-upscaler-x2-1.1.safetensors","url":"https://huggingface.co/Lightricks/LTX-2.3/resolve/main/ltx-2.3-spatial-upscaler-x2-1.1.safetensors","bytes":995743560,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","subdir":"models/upscalers"}]},)"
                    R"({"id":"tinduro","kind":"tool","name":"Tinduro","summary":"Node.js and the shared app packages Tinduro uses to build and run your apps.","version":"2","dir":"tinduro","variants":{)"
                    R"("macos-aarch64":{"files":[{"name":"node-v24.15.0-darwin-arm64.tar.gz","url":"https://nodejs.org/dist/v24.15.0/node-v24.15.0-darwin-arm64.tar.gz","bytes":51450940,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","extract":"node","strip":1},)"
                    R"({"name":"tinduro-modules-2-darwin-arm64.tar.gz","url":")" TESSIVAR_PACK_RELEASE_BASE
                    R"(tinduro/2/tinduro-modules-2-darwin-arm64.tar.gz","bytes":120475514,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","extract":"node_modules"}]},)"
                    R"("windows-x86_64":{"files":[{"name":"node-v24.15.0-win-x64.zip","url":"https://nodejs.org/dist/v24.15.0/node-v24.15.0-win-x64.zip","bytes":36465163,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","extract":"node","strip":1},)"
                    R"({"name":"tinduro-modules-2-win-x64.tar.gz","url":")" TESSIVAR_PACK_RELEASE_BASE
                    R"(tinduro/2/tinduro-modules-2-win-x64.tar.gz","bytes":118382675,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","extract":"node_modules"}]}}}]})";

}  // namespace

// The view points at static storage and stays valid for the whole run. It gives the text as
// compiled in, which is not what builtin_manifest parsed when a test build has put another
// manifest in its place.
std::string_view manifest_text() { return kManifestText; }

// The same macro builds the module archives' urls in the manifest, so this string is their exact
// prefix. It ends in a slash, so a path appended to it must start without one.
std::string_view release_base() { return TESSIVAR_PACK_RELEASE_BASE; }

// Fixed when the engine is built, not asked of the machine at run time. The tool's variants in the
// manifest are keyed by platform names such as "windows-x86_64" and "macos-aarch64", so a build
// for a further platform needs files under a key of its own.
std::string_view platform_key() { return TESSIVAR_PACK_PLATFORM; }

// Hands the failure back as a message instead of ending the process, so the caller decides how
// serious it is: builtin_manifest aborts on it.
Result<records::PackManifest, std::string> parse_manifest(std::string_view text) {
  auto read = json::read<records::PackManifest>(text);
  // The fixed first part names the expectation that failed, and the reader's own text after the
  // colon says why.
  if (!read) return Err(std::string("packs/manifest.json is valid: ") + read.error().text());
  // No check is added to those of the reader. Whether a dependency's id exists comes up later,
  // when an install of the item is planned.
  return std::move(read).value();
}

// Gives a fresh manifest by value on each call; new_manager moves it into the manager it makes.
// There is no error to handle for the caller, because a text that does not parse ends the process
// here.
records::PackManifest builtin_manifest() {
  // An owned copy, because the test hook below may put another text in its place. It is gone when
  // this function returns, so the manifest must hold its own strings and not views into this one.
  std::string text(kManifestText);
#ifdef TESSIVAR_TEST_HOOKS
  // Tests give the engine a manifest whose tool has files for this computer.
  if (std::string file = test_hooks::build_value("PACK_MANIFEST", ""); !file.empty()) {
    // A file that cannot be read leaves `text` as it was, and the built-in manifest is used
    // without a word. A file that can be read but does not parse takes the same path to the abort
    // as a broken built-in text.
    auto read = files::read(file);
    if (read) text = std::move(read).value();
  }
#endif
  // Both sources pass through the same parser, so a test's manifest has to keep to the same format
  // as the built-in one.
  auto parsed = parse_manifest(text);
  if (parsed) return std::move(parsed).value();
  // The text is part of the build: an engine that cannot read it is broken.
  main::log(parsed.error());
  // Written to stderr besides the log, so the reason also shows where the engine was started. It
  // has to come before the abort, which runs no destructors and no exit handlers.
  std::fprintf(stderr, "%s\n", parsed.error().c_str());
  // Does not return, which is why no value follows. Going on without a manifest would leave the
  // manager with no items to list or install.
  std::abort();
}

}  // namespace tessivar::packs
