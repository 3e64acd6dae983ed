#include "support/guardian.h"

#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "support/testpeers.h"

namespace qv::testing {

localapi::LocalAPIOptions GuardianOptions(const std::string& configPath, uint32_t ownerUID) {
  localapi::LocalAPIOptions opt;
  opt.OwnerUID = ownerUID;
  opt.ConfigPath = configPath;
  opt.SettingsPath = platform::StateDir() + "/settings.json";
  opt.CoreSocketPath = platform::ProgramDataDir() + "/qv.sock";
  return opt;
}

std::function<localapi::PeerCredentials(int)> EveryPeerAs(uint32_t uid) {
  return [uid](int) { return localapi::PeerCredentials{uid, true, 0}; };
}

std::function<localapi::PeerCredentials(int)> PeersAsTheyAre(uid_t owner) {
  return [ownerSID = platform::SidForUid(owner)](int fd) { return localapi::IdentifyPeer(fd, ownerSID); };
}

base::Error Guardian::Start(localapi::Controllers controllers, const localapi::LocalAPIOptions& opt,
                            localapi::ServerOptions so, int backlog) {
  api_ = std::make_unique<localapi::LocalAPI>(controllers, opt);
  if (!so.Handler) so.Handler = [this](localapi::Request& r) { return api_->Serve(r); };
  return Serve(std::move(so), backlog);
}

base::Error Guardian::Start(localapi::Controllers controllers, const localapi::LocalAPIOptions& opt,
                            std::function<localapi::PeerCredentials(int)> identify, int backlog) {
  localapi::ServerOptions so;
  so.Identify = std::move(identify);
  return Start(controllers, opt, std::move(so), backlog);
}

base::Error Guardian::Serve(localapi::ServerOptions so, int backlog) {
  server_ = std::make_unique<localapi::Server>(std::move(so));
  socketPath_ = platform::ProgramDataDir() + "/guardian.sock";
  int fd = testpeers::ListenUnix(socketPath_, 0666, backlog);
  if (fd < 0) return base::New("listen on " + socketPath_);
  return server_->Start(fd);
}

void Guardian::Stop() {
  if (server_) server_->Close();
  server_.reset();
  api_.reset();
  if (!socketPath_.empty()) std::filesystem::remove(socketPath_);
}

}  // namespace qv::testing
