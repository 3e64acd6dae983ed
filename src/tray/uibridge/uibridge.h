#pragma once
// The one channel between the program's web pages and the rest of the system. A page posts
// a JSON request naming a method; the bridge types and checks its parameters and either sends
// exactly one request to the Guardian's local API (as the signed-in user, whose rights the
// Guardian alone decides) or hands a typed call to the window host for what only the user's
// own desktop can do. The bridge grants nothing: it only narrows what a page can ask for.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::uibridge {

// The Guardian as the bridge needs it: one request, the 200 answer as raw JSON text.
class GuardianClient {
 public:
  virtual ~GuardianClient() = default;
  // body is empty for GET.
  virtual base::Result<std::string> Raw(const base::Context& ctx, const std::string& method,
                                        const std::string& path, std::string_view body) = 0;
};

struct NativeCall {
  std::string Method, Path, Page, Highlight, Text, Person, Device, For, Name;
  std::map<std::string, std::string> SSH;  // server name to SSH target
  bool HasSSH = false;
  std::string Window;
  bool On = false;
  std::string Language, Action, Item, Bundle;
};

// A host that does not offer a method answers this; the page then gets "unsupported".
extern const base::Error ErrNotAvailable;

class NativeHooks {
 public:
  virtual ~NativeHooks() = default;
  // The value is sent to the page as its JSON encoding (null when it is null).
  virtual base::Result<base::Json> Native(const base::Context& ctx, const NativeCall& call) = 0;
};

struct Reply {
  std::string ID;  // the request's id as raw JSON, white space dropped; empty when none
  bool OK = false;
  std::string Result = "null";  // raw JSON
  std::string Code;
  std::string Message;
  int Status = 0;
};

// One per web window.
struct Bridge {
  GuardianClient* Guardian = nullptr;
  NativeHooks* Native = nullptr;
  std::function<void()> SettingsChanged;

  // One request in, one encoded reply out. Safe to call from several threads at once.
  std::string HandleMessage(const base::Context& ctx, std::string_view message) const;
  Reply Dispatch(const base::Context& ctx, const std::string& method, std::string_view params) const;
};

std::string EncodeReply(const Reply& r);

// The method table as declared: name to (parameter name, type word) in reading order.
struct MethodDecl {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Params;
  bool Native = false;
};
std::vector<MethodDecl> Methods();

// ---- checks shared with the host ----
bool ArgumentOK(std::string_view text);
bool SSHTargetOK(std::string_view text);
bool BundlePathOK(std::string_view text);
// The explain target as the route's query value: every byte but A-Z a-z 0-9 . - _ : [ ] escaped.
std::string EscapeExplainTarget(std::string_view target);

}  // namespace qv::uibridge
