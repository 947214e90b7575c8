// doubles/fake_engine: the switches of the fake engine program (built from
// doubles/fake_engine/main.cpp), a stand-in that the hub's tests copy under
// the engine's program name and start, or let the hub start. Each switch is
// an environment variable, so an engine the hub starts takes the test's:
//   VERSION  the version --version prints and the ping answers, default
//            kEngineVersion; "none": --version prints nothing and the ping
//            answers no version
//   BACKEND  the backend the ping answers, default the hub's own
//            (account::auth_config_from_env)
//   MARKER   the ping's "engine" word, default "tessivar"
//   PROOF    "wrong": a proof made from another secret; "none": no proof;
//            else the proof of the app's record under HOME
//   EXIT     serve exits at once with this code, never listening
//   HANG     --version never answers (until the fake's lifetime ends)
//   RECORD   a file that gets one JSON line per run ({"argv", "pid"}) and
//            per request ({"method", "target"})
//   TOKEN    a file read at each GET /engine/v1/account/token: its first
//            line is the status, the rest the body; missing: 401 signed_out
//   GROUND   the same for POST /engine/v1/darovo/ground-all; missing: 200
//            with no bot grounded
// `serve` listens on TESSIVAR_ENGINE_PORT (default programs::kDefaultPort)
// and answers GET /engine/v1/ping like the engine, and the token and
// ground-all routes to the hub's secret (others get 401); other requests
// get 404.
#pragma once

#include <chrono>

namespace tessivar::doubles {

inline constexpr const char* kFakeEngineVersion = "TESSIVAR_FAKE_ENGINE_VERSION";
inline constexpr const char* kFakeEngineBackend = "TESSIVAR_FAKE_ENGINE_BACKEND";
inline constexpr const char* kFakeEngineMarker = "TESSIVAR_FAKE_ENGINE_MARKER";
inline constexpr const char* kFakeEngineProof = "TESSIVAR_FAKE_ENGINE_PROOF";
inline constexpr const char* kFakeEngineExit = "TESSIVAR_FAKE_ENGINE_EXIT";
inline constexpr const char* kFakeEngineHang = "TESSIVAR_FAKE_ENGINE_HANG";
inline constexpr const char* kFakeEngineRecord = "TESSIVAR_FAKE_ENGINE_RECORD";
inline constexpr const char* kFakeEngineToken = "TESSIVAR_FAKE_ENGINE_TOKEN";
inline constexpr const char* kFakeEngineGround = "TESSIVAR_FAKE_ENGINE_GROUND";

// A fake that a failed test left running (the hub starts engines detached)
// ends by itself after this.
inline constexpr std::chrono::seconds kFakeEngineLifetime{60};

}  // namespace tessivar::doubles
