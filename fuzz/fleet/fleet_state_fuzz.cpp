// admin.json and member.json as their loaders read them, and a passphrase backup (its key
// derivation swapped for a cheap one: scrypt would cost 128 MiB an input).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "guardian/fleetstate/fleet_state.h"

namespace {

// One HMAC over salt and passphrase in place of scrypt. Sealing and opening below must both be
// given it, or the keys would not match.
qv::base::Result<std::string> CheapKDF(const std::string& pass, const std::string& salt) {
  return qv::base::HMACSHA256(salt, pass);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static const std::string dir = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                 "/qv-fuzz-fleet-state-" + std::to_string(::getpid());
  // The folder goes with the process.
  static const struct Cleanup {
    // Statics are destroyed in reverse order of construction, so dir is still a live string here.
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup;
  // Runs once per process. EEXIST counts as made, so a folder left under a reused pid serves
  // again; on any other failure the two loaders are skipped and the backup checks still run.
  static bool made = [] { return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST; }();
  std::string in(reinterpret_cast<const char*>(data), size);
  if (made) {
    // The stream is a temporary, closed at the end of this statement, so the loaders below see the
    // whole input.
    std::ofstream(dir + "/state.json", std::ios::binary | std::ios::trunc) << in;
    if (auto a = fleetstate::LoadAdminState(dir + "/state.json"); a.ok() && a->Exists)
      (void)fleetstate::SealAdminBackup("p", a->State, CheapKDF);
    if (auto m = fleetstate::LoadMemberState(dir + "/state.json"); m.ok() && m->IsMember)
      (void)fleetstate::ToJSON(m->State);
  }
  (void)fleetstate::OpenAdminBackup(in, "p", CheapKDF);
  const std::string salt(16, '\x03'), nonce(12, '\x04');
  auto key = CheapKDF("p", salt);
  // The key comes from the same passphrase and salt that the blob carries, and "qvfb1" is both its
  // prefix and the associated data, so the input gets past decryption as plaintext.
  auto ct = base::AESGCMSeal(*key, nonce, in, "qvfb1");
  if (ct.ok()) (void)fleetstate::OpenAdminBackup("qvfb1" + salt + nonce + *ct, "p", CheapKDF);
  (void)fleetstate::ValidAdminName(in);
  (void)fleetstate::ValidSSHTarget(in);
  (void)fleetstate::CleanDeviceName(in);
  return 0;
}
