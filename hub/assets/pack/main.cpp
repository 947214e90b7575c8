// tessivar-asset-pack <export folder> <output folder> [quality]: writes assets.br,
// embedded_blob.S and embedded_index.cpp there, each only when its bytes
// change, so an unchanged page recompiles nothing.
#include "assets/pack/pack.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Equal bytes leave the file and its modification time alone and count as success. Otherwise the
// bytes go to a ".tmp" file beside it, which is renamed over the target, so a build never reads a
// half-written file under the final name.
bool write_if_changed(const fs::path& file, const std::string& bytes) {
  {
    std::ifstream in(file, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == bytes) return true;
  }
  const fs::path temp = file.string() + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  // The exit code is 2 for a wrong call and 1 for a pack or a write that failed.
  if (argc != 3 && argc != 4) {
    std::fputs("usage: tessivar-asset-pack <export folder> <output folder> [quality 0-11]\n", stderr);
    return 2;
  }
  const int quality = argc == 4 ? std::atoi(argv[3]) : tessivar::assets::kPackQuality;
  auto packed = tessivar::assets::pack_export(argv[1], quality);
  if (!packed) {
    std::fprintf(stderr, "tessivar-asset-pack: %s\n", packed.error().c_str());
    return 1;
  }
  const fs::path out = argv[2];
  std::error_code ec;
  // The error is not read here: without the folder, the first write below fails and reports it.
  fs::create_directories(out, ec);
  const fs::path blob = out / "assets.br";
  // The first failure stops the chain; files written before it stay.
  if (!write_if_changed(blob, packed->blob) ||
      !write_if_changed(out / "embedded_blob.S", tessivar::assets::blob_assembly(blob)) ||
      !write_if_changed(out / "embedded_index.cpp", tessivar::assets::index_source(*packed))) {
    std::fprintf(stderr, "tessivar-asset-pack: cannot write into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
