/*
 * Uses one description of a record in three ways: to publish a JSON schema, to check a value and
 * to put its members in declared order. SchemaOf, Conforms and Ordered walk the same field list
 * and recurse into nested records. Ordered does not check types, so a value has to pass Conforms
 * first. Tool errors and their JSON text are built here too.
 */
#include <algorithm>
#include <map>

#include "base/format.h"
#include "cli/mcp/mcp.h"

namespace qv::mcp {

// The base is built before the members, so code and message are still whole when they are joined;
// the moves come after.
ToolError::ToolError(std::string code, std::string message, std::string remediation, std::vector<std::string> next)
    : base::ErrorRep(code + ": " + message, code), Code(std::move(code)), Msg(std::move(message)),
      Remediation(std::move(remediation)), Next(std::move(next)) {}

base::Error NewToolError(std::string code, std::string message, std::string remediation,
                         std::vector<std::string> next) {
  return base::MakeError<ToolError>(std::move(code), std::move(message), std::move(remediation), std::move(next));
}

std::string ErrResultText(const std::string& code, const std::string& message, const std::string& remediation,
                          const std::vector<std::string>& next) {
  // The keys come out as code, message, next, remediation, status, whatever the order of the
  // assignments below. Empty remediation and next are left out.
  nlohmann::json j = nlohmann::json::object();  // sorted keys
  j["status"] = "error";
  j["code"] = code;
  j["message"] = message;
  if (!remediation.empty()) j["remediation"] = remediation;
  if (!next.empty()) j["next"] = next;
  return base::DumpHTMLSafe(base::Json::parse(j.dump()));
}

namespace {

base::Json typeSchema(const Field& f) {
  base::Json s = base::Json::object();
  switch (f.T) {
    case Field::Type::kBool: s["type"] = "boolean"; break;
    case Field::Type::kInt: s["type"] = "integer"; break;
    case Field::Type::kString: s["type"] = "string"; break;
    case Field::Type::kStrings:
      s["type"] = "array";
      s["items"] = {{"type", "string"}};
      break;
    // This replaces the whole schema, which is why the description is added after the switch. Of
    // must be set for both record types.
    case Field::Type::kRecord: s = SchemaOf(*f.Of); break;
    case Field::Type::kRecords:
      s["type"] = "array";
      s["items"] = SchemaOf(*f.Of);
      break;
    case Field::Type::kMap:
      s["type"] = "object";
      s["additionalProperties"] = true;
      break;
  }
  if (!f.Description.empty()) s["description"] = f.Description;
  return s;
}

const char* typeName(Field::Type t) {
  switch (t) {
    case Field::Type::kBool: return "boolean";
    case Field::Type::kInt: return "integer";
    case Field::Type::kString: return "string";
    case Field::Type::kStrings:
    case Field::Type::kRecords: return "array";
    case Field::Type::kRecord:
    case Field::Type::kMap: return "object";
  }
  return "value";
}

// Whole numbers written as such and within 64 bits; 1.0 or 1e300 are not integers here.
bool isInteger(const base::Json& v) {
  // Unsigned values can pass the signed range: 9223372036854775808 is refused, one less is
  // accepted.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

}  // namespace

// The recursion follows the description, not a value, so a record must not contain itself. Closing
// the object to additional properties matches the refusal of unknown keys in Conforms.
base::Json SchemaOf(const Record& r) {
  base::Json s = base::Json::object();
  s["type"] = "object";
  base::Json props = base::Json::object();
  base::Json req = base::Json::array();
  for (const auto& f : r.Fields) {
    props[f.Key] = typeSchema(f);
    if (!f.Optional) req.push_back(f.Key);
  }
  s["properties"] = std::move(props);
  if (!req.empty()) s["required"] = std::move(req);
  s["additionalProperties"] = false;
  return s;
}

// Returns the first mismatch, or an empty error when the value fits. Unknown keys are looked for
// before the fields are checked. The path grows with the depth: a first finding without its title
// is reported as "findings[0]": missing required property "title".
base::Error Conforms(const Record& r, const base::Json& v, const std::string& at) {
  const std::string where = at.empty() ? "the value" : base::Quote(at);
  if (!v.is_object()) return base::Errorf("%s: want an object", where);
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto f = std::find_if(r.Fields.begin(), r.Fields.end(), [&](const Field& x) { return x.Key == it.key(); });
    if (f == r.Fields.end()) return base::Errorf("%s: unexpected property %q", where, it.key());
  }
  for (const auto& f : r.Fields) {
    auto it = v.find(f.Key);
    const std::string path = at.empty() ? f.Key : at + "." + f.Key;
    if (it == v.end()) {
      // Only absence is excused. An optional field that is present as null still fails its type
      // check.
      if (f.Optional) continue;
      return base::Errorf("%s: missing required property %q", where, f.Key);
    }
    const base::Json& x = *it;
    bool ok = true;
    switch (f.T) {
      case Field::Type::kBool: ok = x.is_boolean(); break;
      case Field::Type::kInt: ok = isInteger(x); break;
      case Field::Type::kString: ok = x.is_string(); break;
      case Field::Type::kStrings:
        ok = x.is_array() && std::all_of(x.begin(), x.end(), [](const base::Json& e) { return e.is_string(); });
        break;
      case Field::Type::kRecord:
        if (auto e = Conforms(*f.Of, x, path)) return e;
        break;
      case Field::Type::kRecords:
        if (!x.is_array()) {
          ok = false;
          break;
        }
        for (size_t i = 0; i < x.size(); ++i)
          if (auto e = Conforms(*f.Of, x[i], path + "[" + std::to_string(i) + "]")) return e;
        break;
      case Field::Type::kMap: ok = x.is_object(); break;
    }
    if (!ok) return base::Errorf("%q: want %s", path, typeName(f.T));
  }
  return {};
}

// Walks the fields rather than the value, so absent members are skipped and undeclared ones would
// be dropped. The content of a map field is copied as it is.
base::Json Ordered(const Record& r, const base::Json& v) {
  base::Json out = base::Json::object();
  for (const auto& f : r.Fields) {
    auto it = v.find(f.Key);
    if (it == v.end()) continue;
    if (f.T == Field::Type::kRecord) {
      out[f.Key] = Ordered(*f.Of, *it);
    } else if (f.T == Field::Type::kRecords) {
      base::Json a = base::Json::array();
      for (const auto& e : *it) a.push_back(Ordered(*f.Of, e));
      out[f.Key] = std::move(a);
    } else {
      out[f.Key] = *it;
    }
  }
  return out;
}

}  // namespace qv::mcp
