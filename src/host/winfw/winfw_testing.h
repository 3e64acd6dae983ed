#pragma once
// Test hooks of the firewall package: whether this process holds what it installed.
namespace qv::winfw {

// Whether this process holds the lifeline (the crash floor's permits) / the DNS-leak block.
bool LifelineHeld();
bool DNSLeakHeld();

}  // namespace qv::winfw
