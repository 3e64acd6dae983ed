#pragma once
// Server identity and link endpoints: pure functions of names and links that every
// comparison of servers goes through. A link may be a plain proxy link or a qv:// link
// carrying several; every operation accepts both.
#include <optional>
#include <string>
#include <vector>

#include "model/config/config.h"

namespace qv::setup {

bool SameServerName(const std::string& a, const std::string& b);
std::string ServerIdentity(const std::string& link);
std::string ServerMatchKey(const std::string& link);
// The first entry with the link's identity (a pointer into the list), or nullptr.
const config::Server* SameDeployment(const std::vector<config::Server>& list, const std::string& link);
// The one entry with the link's match key, or nullptr when none or several have it.
const config::Server* SameServerOtherCredential(const std::vector<config::Server>& list, const std::string& link);
// The link with the source link's credential (user information); empty when it cannot be done.
std::optional<std::string> WithCredentialOf(const std::string& link, const std::string& source);
std::string MovedUDPLink(const std::string& udp, const std::string& oldMain, const std::string& newMain);
std::string DecodeLink(const std::string& link);
// The link's host without brackets and port; nullopt when no usable host was found.
std::optional<std::string> FindLinkHost(const std::string& link);
std::string LinkHost(const std::string& link);
int LinkPort(const std::string& link);

}  // namespace qv::setup
