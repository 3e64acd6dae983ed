// A manifest a member's store hands back: as raw bytes, and as JSON signed and sealed by the
// fleet's own key (so that a well-formed but hostile manifest reaches the plan and the apply).
// Whatever it holds, the apply answers a code of its table, and a refused manifest leaves
// config.yaml and member.json as they were.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "fleet/fleet/fleet.h"
#include "guardian/fleetmember/fleetmember.h"
#include "guardian/fleetstate/fleet_state.h"
#include "model/config/config.h"

namespace {

using namespace qv;

// A file that can't be opened reads as an empty string, so in check a deleted config.yaml differs
// from cfgText and aborts.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One member's files on disk, made once per process and put back by Reset before each apply. It
// also holds the fleet's private key and shared key, so that inputs can be sealed as blobs this
// member accepts.
struct World {
  std::string dir, cfg, state, priv, key;
  std::string cfgText, stateText;
  World() {
    dir = std::filesystem::temp_directory_path() / ("qv-fuzz-fleet-apply-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cfg = dir + "/config.yaml";
    state = fleetstate::MemberStatePath(cfg);
    priv = *base::Ed25519GenerateKey();
    key = std::string(32, '\x21');
    cfgText =
        "servers:\n  - name: alpha\n    link: \"vless://11111111-1111-4111-8111-111111111111@a.example:443?"
        "security=reality&pbk=PA&sid=01&sni=s.example\"\n  - name: home\n    link: \"vless://"
        "99999999-9999-4999-8999-999999999999@h.example:443?security=reality&pbk=PH&sid=01&sni=s.example\"\n"
        "current: alpha\n";
    fleetstate::MemberState st;
    st.FleetID = "0123456789abcdef0123456789abcdef";
    st.Admin = "Bob";
    // The public half starts at byte 32 of the private key string. Manifests sealed with priv
    // verify only because this matches.
    st.SignPub = priv.substr(32);
    st.Key = key;
    st.Member = "ann";
    st.Cred = {"11111111-1111-4111-8111-111111111111", "pw"};
    st.AppliedVersion = 3;
    // Only alpha is tied to a fleet id; home is in config.yaml but not here, so an apply meets
    // both kinds of server.
    st.Names = {{"00000000000000a1", "alpha"}};
    st.Device = "d0d0d0d0d0d0d0d0";
    (void)fleetstate::SaveFleetSecret(state, fleetstate::ToJSON(st));
    // Read back from disk, so that check compares against the exact bytes that were saved.
    stateText = slurp(state);
  }
  ~World() { std::filesystem::remove_all(dir); }
  // An apply may rewrite both files, so the next one must not start from what the last one left.
  void Reset() {
    std::ofstream(cfg) << cfgText;
    std::ofstream(state) << stateText;
  }
};

// The empty code is allowed too. A code newly returned by the apply has to be added here, or check
// aborts on it.
const std::set<std::string> kCodes = {"",
                                      "fleet_not_a_member",
                                      "fleet_manifest_untrusted",
                                      "fleet_manifest_stale",
                                      "fleet_manifest_unusable",
                                      "servers_switch_busy",
                                      "fleet_apply_failed",
                                      "fleet_core_unreachable",
                                      "arm_failed",
                                      "rolled_back",
                                      "rollback_failed",
                                      "commit_failed",
                                      "servers_hot_switch_failed",
                                      "settings_restart_deferred",
                                      "settings_restart_failed"};

// Valid only when Reset ran right before the apply, since the files are compared with the texts
// Reset wrote. The three manifest codes promise untouched files; for the others only membership in
// kCodes is checked.
void check(World& w, const fleetmember::ApplyResult& r) {
  if (!kCodes.count(r.Code)) std::abort();
  if (r.Code == "fleet_manifest_untrusted" || r.Code == "fleet_manifest_stale" ||
      r.Code == "fleet_manifest_unusable")
    if (slurp(w.cfg) != w.cfgText || slurp(w.state) != w.stateText) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  // Counts SwitchTo calls across inputs, so the answers of the two callbacks below depend on what
  // ran earlier in the process.
  static int round = 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  fleetmember::Deps d;
  d.Reload = [] { return base::Error{}; };
  d.SwitchTo = [](const std::string&, const std::string&, const std::string&) {
    // The first call makes round 1 and succeeds, the second makes it 2 and is refused, and so on
    // in turn.
    return ++round % 2 ? base::Error{} : base::New("switch refused");
  };
  d.Restart = [](const base::Context&) -> base::Result<std::string> {
    // Answers "deferred" while round is a multiple of 3, including 0 before any switch, and "now"
    // otherwise.
    return std::string(round % 3 ? "now" : "deferred");
  };
  w.Reset();
  check(w, fleetmember::ApplyFleetBlob(base::Context::Background(), w.cfg, in, d));
  auto j = base::ParseJson(in);
  if (!j.ok()) return 0;
  fleet::Manifest m;
  if (fleet::FromJSON(*j, &m)) return 0;
  auto sealed = fleet::Seal(w.priv, w.key, m);
  if (!sealed.ok()) return 0;
  auto cfg = config::Parse(w.cfgText);
  auto st = fleetstate::LoadMemberState(w.state);
  // Plans against the state file as the first apply left it; the result is dropped, as only a
  // crash matters here.
  if (cfg.ok() && st.ok()) (void)fleetmember::PlanApply(*cfg, st->State, m);
  // Without this second reset, changes made by the first apply would look like a refused manifest
  // touching the files.
  w.Reset();
  check(w, fleetmember::ApplyFleetBlob(base::Context::Background(), w.cfg, *sealed, d));
  return 0;
}
