// The release check against the fake engine and the download service, the
// minisign check of a download, the private setup folder and a download
// that announces more than it brings.
#include "installs_rig.hpp"

#include "base/os_error.hpp"
#include "crypto/base64.hpp"
#include "platform/private_dir.hpp"
#include "release/signature.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace tessivar::testing {
namespace {

using doubles::ReleaseSigner;
using installs::ReleaseInfo;

// The signature file's text with one line replaced.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  std::string text = *crypto::base64_decode(signature);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return crypto::base64_encode(out);
}

TEST(ReleaseSignature, Table) {
  TempDir dir;
  ReleaseSigner signer(dir / "a");
  // A second key pair, so that a well-formed key which did not make the signature can be tried.
  ReleaseSigner other(dir / "b");
  ASSERT_TRUE(signer.ok() && other.ok()) << "minisign could not make key pairs";
  const std::string bytes = "installer bytes\x01\x02";
  const std::string prehashed = *signer.sign(bytes);
  // Minisign's legacy form signs the bytes themselves, the pre-hashed form their hash; both must
  // verify.
  const std::string legacy = *signer.sign(bytes, ReleaseSigner::Form::kLegacy);
  std::string changed = bytes;
  // Flips the lowest bit of the fourth byte, turning "t" into "u"; the length stays the same, so
  // only the signature can tell.
  changed[3] ^= 1;
  // The signature over the bytes still holds here. Minisign's second signature covers the trusted
  // comment, and that is the one that must fail.
  const std::string comment = with_line(prehashed, 2, "trusted comment: timestamp:2 file:other");
  const std::string key = signer.public_key();
  // 152 Base64 characters hold 112 to 114 bytes: the whole public key file with its comment line,
  // not just the 56-character key line.
  ASSERT_EQ(key.size(), 152u);
  const std::string mismatch(release::kSignatureMismatch);

  struct Case {
    const char* what;
    std::string bytes, key, signature;
    // None means the signature must verify; otherwise the exact message is expected.
    std::optional<std::string> error;
  };
  // The rows go from accepted pairs, through well-formed ones that do not match, to malformed
  // input. The latter fails in stages, each with its own message: Base64, then text, then the
  // minisign lines. "\xc3" decodes from Base64 but is an unfinished UTF-8 sequence, and the
  // wrong-sized signature line holds 6 bytes where minisign has 74.
  const Case cases[] = {
      {"pre-hashed", bytes, key, prehashed, std::nullopt},
      {"legacy", bytes, key, legacy, std::nullopt},
      {"blanks around the texts", bytes, " " + key + "\n", "\t" + legacy + " ", std::nullopt},
      {"one changed byte, pre-hashed", changed, key, prehashed, mismatch},
      {"one changed byte, legacy", changed, key, legacy, mismatch},
      {"another key", bytes, other.public_key(), prehashed, mismatch},
      {"a changed trusted comment", bytes, key, comment, mismatch},
      {"a key that is not Base64", bytes, "not base64!", prehashed, "The key or signature is not valid base64."},
      {"a signature that is not Base64", bytes, key, prehashed.substr(1), "The key or signature is not valid base64."},
      {"a key that is not text", bytes, crypto::base64_encode("\xff\xfe"), prehashed,
       "The key or signature is not text."},
      {"a signature that is not text", bytes, key, crypto::base64_encode("\xc3"), "The key or signature is not text."},
      {"a key without its comment", bytes, crypto::base64_encode("RWQ\n"), prehashed,
       "The update key is not valid: the key has no untrusted comment line"},
      {"a short signature file", bytes, key, crypto::base64_encode("untrusted comment: x\n"),
       "The signature is not valid: the signature needs four lines"},
      {"a signature line of the wrong size", bytes, key, with_line(prehashed, 1, "RURfF//h"),
       "The signature is not valid: the signature line is not a minisign signature"},
      {"no trusted comment", bytes, key, with_line(prehashed, 2, "comment: x"),
       "The signature is not valid: the signature has no trusted comment line"},
  };
  for (const auto& c : cases) {
    auto checked = release::verify_signature(c.bytes, c.key, c.signature);
    EXPECT_EQ(checked.ok(), !c.error) << c.what;
    // The error is read only when there is one; a wrong outcome has already been reported by the
    // line above.
    if (!checked.ok() && c.error) EXPECT_EQ(checked.error(), *c.error) << c.what;
  }
}

TEST(ReleaseSetupFolder, OnlyTheUsersOwnRealFolder) {
  TempDir dir;
  OpenUmask umask;
  const fs::path folder = dir / "tessivar-setup";
  ASSERT_TRUE(platform::ensure_private_dir(folder).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  ::chmod(folder.c_str(), 0755);
  // The folder now exists with wider rights, so the call has to tighten it, not merely accept it.
  ASSERT_TRUE(platform::ensure_private_dir(folder).ok());
  EXPECT_EQ(mode_of(folder), 0700u) << "set back from 0755";

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  // The link leads to a real folder of the same user, and is refused all the same: the path itself
  // must be the folder.
  auto linked = platform::ensure_private_dir(dir / "link");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), EACCES);
  put(dir / "file", "x");
  EXPECT_FALSE(platform::ensure_private_dir(dir / "file").ok());

  fs::create_directories(dir / "theirs");
  // The owner can only be changed as root, and the skip leaves the test at once, so this part
  // comes last, after the checks that any user can run.
  if (::geteuid() != 0 || ::chown((dir / "theirs").c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "another user's folder needs root to make";
  // Root could write into this folder anyway, so the refusal has to come from looking at its
  // owner.
  auto theirs = platform::ensure_private_dir(dir / "theirs");
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(), EACCES);
}

TEST(ReleaseSetupFolder, FreshFileNeverFollowsALink) {
  TempDir dir;
  put(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "planted");
  // The link's target exists, so a plain open for writing would reach it through the link and
  // could change its content.
  auto fd = platform::create_fresh_file(dir / "planted", 0700);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(slurp(dir / "target"), "keep") << "the link was replaced, not followed";
  EXPECT_FALSE(fs::is_symlink(dir / "planted"));
  EXPECT_EQ(mode_of(dir / "planted") & 0700u, 0700u);
}

TEST(ReleaseNames, InstallerName) {
  // Each character that could split a path or is not allowed in Windows file names becomes one
  // underscore, control characters included. An empty version leaves both hyphens standing.
  EXPECT_EQ(release::installer_name("quodex", "1.2/3"), "quodex-1.2_3-setup");
  EXPECT_EQ(release::installer_name("pallex", "a\\b:c*d?e\"f<g>h|i\x01j"), "pallex-a_b_c_d_e_f_g_h_i_j-setup");
  EXPECT_EQ(release::installer_name("tinduro", ""), "tinduro--setup");
}

TEST_F(AppInstallTest, SetupFolderRefusedWhenALinkStandsThere) {
  fs::create_directories(home.path() / "elsewhere");
  // The link must be in place before the install starts, at the very path where the installer
  // would be stored.
  fs::create_directory_symlink(home.path() / "elsewhere", setup_dir());
  auto engine = serve(fake_engine());
  ASSERT_TRUE(listens(engine));
  token_for_backend();
  const std::string script = installer_script("1.0");
  // Token, release and signature are all good, so the folder is the only thing left to fail.
  release("quodex", "1.0", "/setup", *signer.sign(script));
  serve_installer("/setup", {.body = script});
  Recorder recorder;
  auto answer = must(installs::install_app(context(recorder), "quodex"));
  ASSERT_FALSE(answer.ok());
  // The system's text for the error reaches the caller unchanged; EACCES is also what
  // ensure_private_dir gives for a link.
  EXPECT_EQ(answer.error(), os_error::text(EACCES));
  EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere"));
}

TEST_F(AppInstallTest, AnnouncedTebibyteOnAShortBody) {
  // The server announces 1,099,511,627,776 bytes, sends five and closes the connection.
  serve_installer("/big", {.body = "short", .announce = 1ull << 40});
  std::vector<release::DownloadProgress> reports;
  release::DownloadContext download{
      .pool = pool, .downloading = [&](const auto& p) { reports.push_back(p); }, .verifying = [] {}};
  // The signature is valid for the five bytes that do arrive. If a cut-off body were taken as
  // complete, it would pass verification, so the failure has to come from the download itself.
  ReleaseInfo info{.version = "1.0", .url = installer_server.url("/big"), .signature = *signer.sign("short")};
  auto got = must(release::download("quodex", info, signer.public_key(), download));
  ASSERT_FALSE(got.ok());
  // Finding the prefix at position 0 means the message starts with it; what follows is left open.
  EXPECT_EQ(got.error().rfind("Download failed: ", 0), 0u) << got.error();
  ASSERT_FALSE(reports.empty());
  // The first report comes before any body bytes are counted and already carries the announced
  // total.
  EXPECT_EQ(reports[0], (release::DownloadProgress{0, 1ull << 40}));
}

TEST_F(AppInstallTest, ReleaseCheckTable) {
  auto engine = serve(fake_engine());
  ASSERT_TRUE(listens(engine));
  // The address ends in two slashes on purpose; the request must still arrive at the path with a
  // single one.
  const std::string token = R"({"accessToken":"at-1","backendUrl":")" + backend.url() + R"(//"})";
  const std::string ok = R"({"version":"1.0","notes":"n","pub_date":"2026-01-02","url":"https://x/y","signature":"s"})";
  struct Case {
    const char* what;
    std::optional<std::pair<int, std::string>> token;  // none: no account
    doubles::BackendAnswer service;
    // There are three outcomes: a release, success without a release (the service's 404), and an
    // error text for the user.
    Result<std::optional<ReleaseInfo>, std::string> answer;
  };
  const std::string sign_in = "Sign in to Tessivar to install apps.";
  // In the rows where the token step fails, the service would still answer with a good release, so
  // the error must come from that step. Parser messages are taken from json::parse, which keeps
  // the table independent of their wording. Notes of the wrong type are dropped, whereas version,
  // url and signature must be strings; an empty version is accepted.
  std::vector<Case> cases = {
      {"a release",
       std::pair(200, token),
       {200, ok},
       std::optional(ReleaseInfo{"1.0", "n", "2026-01-02", "https://x/y", "s"})},
      {"no release", std::pair(200, token), {404, "{}"}, std::optional<ReleaseInfo>()},
      {"an empty version, pubDate is not pub_date",
       std::pair(200, token),
       {200, R"({"version":"","pubDate":"d","notes":7,"url":"u","signature":"s"})"},
       std::optional(ReleaseInfo{"", std::nullopt, std::nullopt, "u", "s"})},
      {"nobody signed in", std::nullopt, {200, ok}, Err(sign_in)},
      {"the token failed",
       std::pair(502, R"({"error":{"code":"token_failed","message":"m"}})"),
       {200, ok},
       Err(sign_in)},
      {"a token answer that is not JSON", std::pair(200, "nope"), {200, ok}, Err(json::parse("nope").error().text())},
      {"no access token", std::pair(200, R"({"backendUrl":"http://127.0.0.1:9"})"), {200, ok}, Err(sign_in)},
      {"no backend",
       std::pair(200, R"({"accessToken":"at"})"),
       {200, ok},
       Err(std::string("The Engine did not report the Tessivar server."))},
      {"email not verified",
       std::pair(200, token),
       {403, R"({"error":"email_unverified"})"},
       Err(std::string("Verify your email address on the portal first."))},
      {"another 403", std::pair(200, token), {403, "not json"}, Err(std::string("Tessivar answered 403."))},
      {"503",
       std::pair(200, token),
       {503, "{}"},
       Err(std::string("Downloads are not available right now. Try again later."))},
      {"502", std::pair(200, token), {502, "{}"}, Err(std::string("Tessivar answered 502."))},
      {"an answer that is not JSON",
       std::pair(200, token),
       {200, "[1,"},
       Err("The release answer is not valid: " + json::parse("[1,").error().text())},
      {"no version",
       std::pair(200, token),
       {200, R"({"version":1,"url":"u","signature":"s"})"},
       Err(std::string("The release has no version."))},
      {"a number for the link",
       std::pair(200, token),
       {200, R"({"version":"1","url":2,"signature":"s"})"},
       Err(std::string("The release has no download link."))},
      {"no signature",
       std::pair(200, token),
       {200, R"({"version":"1","url":"u"})"},
       Err(std::string("The release has no signature."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the file the fake engine has no account to report. Removing it each time keeps one
    // case's token out of the next; a missing file is no error.
    fs::remove(token_file);
    if (c.token) set_token(c.token->first, c.token->second);
    backend.set_answer("GET", latest_path(), c.service);
    auto answer = must(installs::latest_release("quodex", quick_timing()));
    // This has to be an ASSERT: the lines below read either the value or the error, and each
    // exists only for its own outcome.
    ASSERT_EQ(answer.ok(), c.answer.ok()) << (answer.ok() ? "" : answer.error());
    if (answer.ok()) EXPECT_EQ(*answer, *c.answer);
    else EXPECT_EQ(answer.error(), c.answer.error());
  }
  // One slash before "downloads" whatever the engine's address ends in, and
  // the account's token, not the engine's secret.
  auto asked = backend.received(latest_path());
  // The list must not be empty before its first element is read; that one belongs to the first
  // case, "a release".
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(asked[0].header("x-engine-api"), "");
}

TEST_F(AppInstallTest, ReleaseCheckOfAnUnknownAppAsksNobody) {
  // The capital letter makes the id unknown, and the check must end there, before any engine is
  // contacted.
  auto answer = must(installs::latest_release("Quodex", quick_timing()));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Unknown app.");
  EXPECT_FALSE(fs::exists(paths::clients_dir() / "hub.json")) << "not even the engine connection";
}

TEST_F(AppInstallTest, ReleaseCheckWithoutAnEngine) {
  // Nothing answers and nothing can be started.
  auto answer = must(installs::latest_release("quodex", quick_timing()));
  // The message is left open. What counts is that the check fails and that, with no engine to give
  // a token, the service is never asked.
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(backend.received().empty());
}

}  // namespace
}  // namespace tessivar::testing
