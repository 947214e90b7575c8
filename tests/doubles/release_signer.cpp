/*
 * Runs the minisign command as a child process and exchanges everything with it through files in
 * one folder. The constructor makes the key pair there and keeps the public key; sign() then
 * writes the payload beside the keys, has the tool sign it and reads the signature file back. If
 * key generation fails, the public key stays empty, and ok() reports that.
 */
#include "doubles/release_signer.hpp"

#include "crypto/base64.hpp"
#include "platform/spawn.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace tessivar::doubles {

namespace {

bool run_minisign(std::vector<std::string> args) {
  process::SpawnOptions options;
  options.program = "minisign";
  options.args = std::move(args);
  auto child = process::spawn(options);
  return child && child->wait().success();
}

std::optional<std::string> read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ReleaseSigner::ReleaseSigner(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  auto pub = dir_ / "release.pub";
  // -f lets a rerun in the same folder replace an older pair.
  if (!run_minisign({"-G", "-f", "-W", "-p", pub.string(), "-s", (dir_ / "release.key").string()})) return;
  if (auto text = read_all(pub)) public_key_ = crypto::base64_encode(*text);
}

std::optional<std::string> ReleaseSigner::sign(std::string_view bytes, Form form,
                                               const std::string& trusted_comment) const {
  auto payload = dir_ / "payload";
  auto sig = dir_ / "payload.minisig";
  // The temporary stream closes at the end of this statement, so the payload is on disk before
  // minisign opens it.
  std::ofstream(payload, std::ios::binary | std::ios::trunc) << bytes;
  std::vector<std::string> args = {
      "-S", "-s", (dir_ / "release.key").string(), "-m", payload.string(), "-x", sig.string(), "-t", trusted_comment};
  if (form == Form::kLegacy) args.insert(args.begin() + 1, "-l");
  if (!run_minisign(std::move(args))) return std::nullopt;
  auto text = read_all(sig);
  if (!text) return std::nullopt;
  return crypto::base64_encode(*text);
}

}  // namespace tessivar::doubles
