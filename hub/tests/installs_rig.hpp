// The install tests' rig, over the connection rig: a fake engine whose token
// route the test scripts, the download service (the backend double), an
// installer server, a release key pair made by minisign, the private setup
// folder under the temp home, and a recorder of the hub:install reports.
#pragma once

#include "connect_rig.hpp"
#include "doubles/http_double.hpp"
#include "doubles/identity_double.hpp"
#include "doubles/release_signer.hpp"
#include "installs/installs.hpp"
#include "json/value.hpp"
#include "release/download.hpp"

#include <boost/asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace tessivar::testing {

// The reports as the shell would get them, each with the list of installs
// under way as it stood when the report was sent.
class Recorder : public installs::InstallEvents {
 public:
  void hub_install(const std::string& payload) override {
    std::lock_guard lock(mu_);
    payloads_.push_back(payload);
    active_.push_back(installs::installs_active());
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  std::vector<std::string> active() const {
    std::lock_guard lock(mu_);
    return active_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> payloads_, active_;
};

// How the installer server answers one path.
struct Served {
  int status = 200;
  std::string body;
  bool length = true;  // Content-Length, else chunked
  std::vector<std::string> chunks = {};  // chunked pieces, 30 ms apart
  std::string redirect = {};             // a 302 to this address
  std::optional<std::uint64_t> announce = std::nullopt;  // a false Content-Length, then the close
};

// The expected reports.
inline std::string downloading(std::string_view version, std::uint64_t received, std::optional<std::uint64_t> total) {
  return R"({"id":"quodex","received":)" + std::to_string(received) + R"(,"stage":"downloading","total":)" +
         (total ? std::to_string(*total) : "null") + R"(,"version":")" + std::string(version) + R"("})";
}
inline std::string stage(std::string_view name, std::string_view version, std::string_view id = "quodex") {
  return R"({"id":")" + std::string(id) + R"(","stage":")" + std::string(name) + R"(","version":")" +
         std::string(version) + R"("})";
}
inline std::string failed(std::string_view message, std::string_view id = "quodex") {
  return R"({"id":")" + std::string(id) + R"(","message":")" + std::string(message) + R"(","stage":"error"})";
}

class AppInstallTest : public ConnectTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signer.ok()) << "minisign could not make a key pair";
    fs::create_directories(home.path() / "run");
  }

  // The fake engine for the test's port, its token route scripted by the
  // token file.
  fs::path fake_engine() { return copy_fake_engine(work("engine")); }
  void set_token(int status, const std::string& body) { put(token_file, std::to_string(status) + "\n" + body); }
  void token_for_backend() { set_token(200, R"({"accessToken":"at-1","backendUrl":")" + backend.url() + R"(/"})"); }

  static std::string latest_path(std::string_view id = "quodex") {
    return "/downloads/apps/" + std::string(id) + "/latest?platform=linux-x86_64";
  }
  // The service's answer for the app: this release, served from `path`.
  void release(std::string_view id, const std::string& version, const std::string& path, const std::string& signature) {
    nlohmann::json body = {
        {"version", version}, {"url", installer_server.url(path)}, {"signature", signature}, {"notes", "Fixes."}};
    backend.set_answer("GET", latest_path(id), doubles::BackendAnswer{200, json::write_compact(body)});
  }
  void serve_installer(const std::string& path, Served served) {
    std::lock_guard lock(served_mu_);
    served_[path] = std::move(served);
  }

  // An installer double: silent only; it puts the program into the /D=
  // folder (else its own default), registers `version` (none: nothing) and
  // records its name and arguments, one a line.
  std::string installer_script(std::optional<std::string> version, int exit_code = 0,
                               std::string_view display = "Tessivar Quodex",
                               std::string_view program = "tessivar-quodex") const {
    std::string s = "#!/bin/sh\n[ \"$1\" = /S ] || exit 3\n";
    s += "dir=\"$HOME/default-apps/" + std::string(display) + "\"\n";
    s += "for a in \"$@\"; do case \"$a\" in /D=*) dir=\"${a#/D=}\";; esac; done\n";
    s += "printf '%s\\n' \"$0\" \"$@\" > '" + installer_record(program).string() + "'\n";
    s += "mkdir -p \"$dir\" && printf '#!/bin/sh\\n' > \"$dir/" + std::string(program) + "\" && chmod 755 \"$dir/" +
         std::string(program) + "\"\n";
    if (version) {
      s += "e=\"${XDG_DATA_HOME:-$HOME/.local/share}/tessivar/installed\"\nmkdir -p \"$e\"\n";
      s += "printf '{\"InstallLocation\":\"%s\",\"DisplayVersion\":\"" + *version + "\"}' \"$dir\" > \"$e/" +
           std::string(display) + ".json\"\n";
    }
    return s + "exit " + std::to_string(exit_code) + "\n";
  }
  fs::path installer_record(std::string_view program = "tessivar-quodex") const {
    return home.path() / (std::string(program) + ".ran");
  }
  // The installer's lines: its own path, then its arguments.
  std::vector<std::string> installer_lines(std::string_view program = "tessivar-quodex") const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(installer_record(program)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Registers the app as its installer would, its program a copy of `from`.
  fs::path register_app(const fs::path& dir, const std::string& version, std::string_view display = "Tessivar Quodex",
                        std::string_view program = "tessivar-quodex", const fs::path& from = "/bin/sleep") {
    fs::create_directories(dir);
    fs::copy_file(from, dir / program, fs::copy_options::overwrite_existing);
    nlohmann::json entry = {{"InstallLocation", dir.string()}};
    if (!version.empty()) entry["DisplayVersion"] = version;
    put(home.path() / ".local/share/tessivar/installed" / (std::string(display) + ".json"), json::write_compact(entry));
    return dir / program;
  }

  fs::path setup_dir() const { return home.path() / "run" / "tessivar-setup"; }
  std::vector<std::string> setup_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(setup_dir(), ec)) names.push_back(e.path().filename().string());
    return names;
  }

  installs::InstallContext context(Recorder& recorder) {
    return {recorder, pool, [this] { return clock_(); }, quick_timing()};
  }
  template <class T>
  T must(boost::asio::awaitable<T> task) {
    auto out = run(std::move(task));
    if (!out) throw std::runtime_error("the task did not end in time");
    return std::move(*out);
  }

  doubles::ReleaseSigner signer{home.path() / "keys"};
  doubles::BackendDouble backend;
  doubles::HttpDouble installer_server{
      [this](const doubles::ReceivedRequest& req, doubles::Connection& c) { serve_request(req, c); }};
  boost::asio::thread_pool pool{2};
  fs::path token_file = home.path() / "token";
  ScopedEnv token_env{doubles::kFakeEngineToken, token_file.string()};
  ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (home.path() / "run").string()};
  ScopedEnv data_home{"XDG_DATA_HOME", nullptr};
  ScopedEnv key_env{"TESSIVAR_TEST_RELEASE_KEY", signer.public_key()};
  // Stopped unless a test moves it: no report between the fixed ones.
  std::function<std::chrono::steady_clock::time_point()> clock_ = [] {
    return std::chrono::steady_clock::time_point{};
  };

 private:
  void serve_request(const doubles::ReceivedRequest& req, doubles::Connection& c) {
    std::optional<Served> served;
    {
      std::lock_guard lock(served_mu_);
      if (auto it = served_.find(req.target); it != served_.end()) served = it->second;
    }
    if (!served) return (void)c.reply(404, "missing");
    if (!served->redirect.empty()) return (void)c.redirect(302, served->redirect);
    if (served->announce) {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(*served->announce) + "\r\n\r\n" + served->body);
      c.close_after();
      return;
    }
    if (served->length)
      return (void)c.reply(served->status, served->body, {{"Content-Type", "application/octet-stream"}});
    if (!c.start_chunked(served->status)) return;
    for (auto& piece : served->chunks) {
      if (!c.chunk(piece)) return;
      std::this_thread::sleep_for(30ms);
    }
    c.end_chunked();
  }

  std::mutex served_mu_;
  std::map<std::string, Served> served_;
};

}  // namespace tessivar::testing
