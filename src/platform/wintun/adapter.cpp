// The adapter's life in the machine model: created with the device, removed when the
// device closes, exactly as a Wintun adapter's interface comes and goes.
#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "platform/enforce/enforce.h"
#include "platform/iphlp/iphlp.h"
#include "platform/syserr/syserr.h"
#include "platform/wintun/wintun.h"

namespace qv::platform::wintun {
namespace {

namespace iphlp = platform::iphlp;

class AdapterDevice final : public Device {
 public:
  AdapterDevice(std::unique_ptr<Device> inner, iphlp::Luid luid) : inner_(std::move(inner)), luid_(luid) {}
  ~AdapterDevice() override { (void)Close(); }

  base::Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  base::Result<int> TryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    return inner_->TryRead(bufs, sizes, offset);
  }
  int ReadWaitFd() const override { return inner_->ReadWaitFd(); }
  base::Result<int> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  base::Result<int> WriteSegments(std::span<const std::span<const uint8_t>> bufs,
                                  std::span<const uint16_t> segment, size_t offset) override {
    return inner_->WriteSegments(bufs, segment, offset);
  }
  size_t AllowSegments(size_t max) override { return inner_->AllowSegments(max); }
  base::Error Close() override {
    std::call_once(once_, [this] {
      // The interface goes first: its routes and addresses leave the model (and, when
      // enforcing, the kernel) while the device still exists.
      if (auto err = iphlp::RemoveInterface(luid_))
        base::Logf("wintun: removing the adapter %s from the interface table: %v", inner_->Name(), err);
      (void)inner_->Close();
    });
    return {};
  }
  std::string Name() const override { return inner_->Name(); }
  uint32_t MTU() const override { return inner_->MTU(); }
  int BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::unique_ptr<Device> inner_;
  const iphlp::Luid luid_;
  std::once_flag once_;
};

// Adds the interface under the lowest free index above every index in use; a second
// process racing for the same index makes the add fail, and the next try takes another.
base::Result<std::pair<iphlp::Luid, uint32_t>> AddToModel(const std::string& name, uint32_t mtu) {
  (void)mtu;
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto ifs = iphlp::GetAdaptersAddresses();
    if (!ifs.ok()) return ifs.error();
    uint32_t index = 0;
    for (const auto& i : *ifs) {
      if (i.alias == name && i.type == iphlp::kIfTypePropVirtual) {
        (void)iphlp::RemoveInterface(i.luid);  // left behind by a run that died
        continue;
      }
      index = std::max(index, i.index);
    }
    ++index;
    iphlp::Interface ifc;
    ifc.luid = iphlp::MakeLuid(iphlp::kIfTypePropVirtual, index);
    ifc.index = index;
    ifc.alias = name;
    ifc.description = "Wintun Userspace Tunnel";
    ifc.type = iphlp::kIfTypePropVirtual;
    ifc.status = iphlp::OperStatus::kUp;
    last = iphlp::AddInterface(ifc);
    if (!last) return std::pair{ifc.luid, index};
    if (WinCodeOf(last) != kErrorObjectAlreadyExists) return last;
  }
  return last;
}

}  // namespace

base::Result<Adapter> CreateAdapter(const std::string& name, uint32_t mtu) {
  std::unique_ptr<Device> dev;
  if (enforce::InNamedNetns()) {
    auto d = CreateTUN(name, mtu);
    if (!d.ok()) return d.error();
    dev = std::move(*d);
  } else {
    base::Logf(
        "wintun: not in a network namespace of its own, so the adapter %s is an in-memory device that no "
        "traffic of this machine reaches",
        name);
    dev = NewPipe(name, mtu).Device;
  }
  auto added = AddToModel(dev->Name(), mtu);
  if (!added.ok()) {
    (void)dev->Close();
    return base::Errorf("adding the adapter to the interface table: %w", added.error());
  }
  Adapter a;
  a.LUID = added->first;
  a.Index = added->second;
  a.Device = std::make_shared<AdapterDevice>(std::move(dev), a.LUID);
  return a;
}

}  // namespace qv::platform::wintun
