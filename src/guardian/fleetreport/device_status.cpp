/*
 * Builds a member device's status from the Core's runtime state and member.json, seals it with the
 * member key and puts it into the current server's store through the tunnel. ReportAfterPull is
 * the entry: it makes sure there is a device id, checks key and protection, then lets ReportStatus
 * read, build, seal and put. The outbox is flushed only after that put succeeded.
 */
#include "base/log.h"
#include "base/version.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetreport/fleetreport.h"

namespace qv::fleetreport {

namespace {

constexpr auto kStatusBudget = std::chrono::seconds(30);

}  // namespace

StatusDeps LiveStatusDeps() {
  StatusDeps d;
  d.Runtime = [](const base::Context& c) {
    return coreapi::FetchRuntimeStateContext(c, coreapi::DefaultSocketPath());
  };
  d.Put = [dial = fleetblob::DialThroughTunnel()](const base::Context& c, const std::string& id,
                                                  const std::string& body) {
    return fleetblob::PutBlob(c, *dial, id, body);
  };
  d.DeviceName = fleetstate::LiveDeviceName;
  return d;
}

std::string StatusServerName(const std::string& configPath, const coreapi::RuntimeState& rt) {
  auto cfg = fleetstate::ReadFleetConfig(configPath);
  if (!cfg.ok()) return "";
  auto i = fleetblob::RunningServerForTransport(cfg->Servers, cfg->UDP.Mode, rt);
  return i ? cfg->Servers[*i].Name : "";
}

fleet::DeviceStatus BuildDeviceStatus(const std::string& server, base::Time now,
                                      const fleetstate::MemberState& m, const coreapi::RuntimeState& rt) {
  fleet::DeviceStatus s;
  s.Device = m.Device;
  s.Member = m.Member;
  s.Platform = "windows";
  s.Version = base::kVersion;
  s.Healthy = rt.TunnelHealthy;
  s.Server = server;
  s.Applied = m.AppliedVersion;
  s.LastCode = !m.LastRejected.empty() ? m.LastRejected : m.LastError;
  s.CredID = m.CredID;
  // Whole seconds since the Unix epoch; the fraction is cut, so 12.9 s becomes 12.
  s.At = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s;
}

base::Error StatusWriter::ReportStatus(const base::Context& ctx, const fleetstate::MemberState& m) {
  auto [sctx, cancel] = base::WithTimeout(ctx, kStatusBudget);
  // Releases the timeout on every return below, the early error returns included.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f({}); }
  } guard{cancel};
  if (!Status || !Status->Runtime || !Status->Put) return base::New("no status hooks");
  auto rt = Status->Runtime(sctx);
  if (!rt.ok()) return rt.error();
  std::string server = StatusServerName(ConfigPath, *rt);
  fleet::DeviceStatus s = BuildDeviceStatus(server, Now ? Now() : std::chrono::system_clock::now(), m, *rt);
  if (Status->DeviceName) s.Name = Status->DeviceName();
  // Depends only on the key and the device id, so it stays the same between reports and Leave can
  // erase the same blob.
  std::string id = fleet::StatusPrefix(m.Key) + s.Device;
  auto sealed = fleet::SealReport(id, s, m.Key);
  if (!sealed.ok()) return sealed.error();
  return Status->Put(sctx, id, *sealed);
}

bool StatusWriter::ReportAfterPull(const base::Context& ctx) {
  if (!Status) return false;
  auto [m, ok] = fleetstate::UpdateMemberState(ConfigPath, fleetstate::EnsureDeviceID);
  if (!ok || m.Device.empty() || m.Key.size() != fleet::kMemberKeySize) return false;
  if (!Protected || !Protected()) return false;
  if (base::Error e = ReportStatus(ctx, m)) {
    base::Logf("guardian_fleet_status_write_failed err=%v", e);
    return false;
  }
  // Uses the caller's context, so the flush is not charged to the 30 s of the status.
  FlushFleetOutbox(ctx, ConfigPath, Status->Put, m.Key);
  return true;
}

}  // namespace qv::fleetreport
