/*
 * Reads typed fields out of a parsed JSON object and remembers the first problem met. Each reader
 * looks its key up through find, which gives nothing once an error is set, so a caller can read
 * all its fields in a row and check Err once at the end. An absent or null field leaves the
 * caller's variable as it was. Values written before an error stay written, so the output counts
 * only when Err is empty.
 */
#include "fleet/fleet/jsonfields.h"

#include "base/encoding.h"
#include "base/format.h"

namespace qv::fleet {
namespace {

const char* KindOf(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

base::Error ExpectObject(const base::Json& value, const std::string& record) {
  if (value.is_object()) return {};
  return base::Errorf("json: cannot unmarshal %s into a %s", KindOf(value), record);
}

// Only a reference to value is kept, so it has to outlive this object; a temporary must not be
// passed and read from later.
JSONFields::JSONFields(const base::Json& value, std::string record) : v_(value), record_(std::move(record)) {
  if (!value.is_null()) err_ = ExpectObject(value, record_);  // null reads as the empty record
}

// The pointer leads into the caller's JSON and is null after any earlier error, which turns all
// later reads into no-ops.
const base::Json* JSONFields::find(const char* key) {
  if (err_ || !v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JSONFields::fail(const char* key, const base::Json& v, const char* want) {
  if (!err_)
    err_ =
        base::Errorf("json: cannot unmarshal %s into field %s.%s of type %s", KindOf(v), record_, key, want);
}

void JSONFields::Str(const char* key, std::string* out) {
  if (auto* v = find(key)) {
    if (!v->is_string()) return fail(key, *v, "string");
    *out = v->get<std::string>();
  }
}

// 9223372036854775808, one above INT64_MAX, is held as unsigned and refused here; get<int64_t>
// would turn it negative.
void JSONFields::Int(const char* key, int64_t* out) {
  if (auto* v = find(key)) {
    // Integers only, as written: 3.0 or 1e3 is not an integer field's value.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
      return fail(key, *v, "int64");
    *out = v->get<int64_t>();
  }
}

void JSONFields::Bool(const char* key, bool* out) {
  if (auto* v = find(key)) {
    if (!v->is_boolean()) return fail(key, *v, "bool");
    *out = v->get<bool>();
  }
}

// *out is written only together with *present, so a wrong type leaves both saying that the flag is
// not there.
void JSONFields::OptBool(const char* key, bool* out, bool* present) {
  *present = false;
  if (auto* v = find(key)) {
    if (!v->is_boolean()) return fail(key, *v, "bool");
    *out = v->get<bool>();
    *present = true;
  }
}

void JSONFields::Bytes(const char* key, std::string* out) {
  if (auto* v = find(key)) {
    if (!v->is_string()) return fail(key, *v, "[]byte");
    auto b = base::Base64Decode(v->get<std::string>());
    if (!b.ok()) {
      // Setting err_ directly loses nothing, since find returned a value only because no error was
      // set.
      err_ = base::Errorf("json: field %s.%s: illegal base64 data: %w", record_, key, b.error());
      return;
    }
    *out = std::move(*b);
  }
}

// The text is printed again from the parsed value, so the spacing of the source is gone and a
// signature over the original bytes cannot be checked against it.
void JSONFields::Raw(const char* key, std::string* out) {
  if (auto* v = find(key)) *out = v->dump();
}

// The list replaces what out held. A null element becomes an empty string, so positions are kept.
// For ["a", 3] the error names the field and the kind "number", and out already holds "a".
void JSONFields::StrList(const char* key, std::vector<std::string>* out) {
  if (auto* v = find(key)) {
    if (!v->is_array()) return fail(key, *v, "[]string");
    out->clear();
    for (const auto& e : *v) {
      if (e.is_null()) {
        out->emplace_back();
        continue;
      }
      if (!e.is_string()) return fail(key, e, "string");
      out->push_back(e.get<std::string>());
    }
  }
}

void JSONFields::StrMap(const char* key, std::map<std::string, std::string>* out) {
  if (auto* v = find(key)) {
    if (!v->is_object()) return fail(key, *v, "map[string]string");
    out->clear();
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        (*out)[it.key()] = "";
        continue;
      }
      if (!it->is_string()) return fail(key, *it, "string");
      (*out)[it.key()] = it->get<std::string>();
    }
  }
}

// An error from read is passed on as it is, without the name of the outer field.
void JSONFields::Object(const char* key, const std::function<base::Error(const base::Json&)>& read) {
  if (auto* v = find(key)) {
    if (base::Error e = read(*v)) err_ = e;
  }
}

// Null elements reach read too. Reading stops at the first one that fails, with those before it
// already handled.
void JSONFields::List(const char* key, const std::function<base::Error(const base::Json&)>& read) {
  if (auto* v = find(key)) {
    if (!v->is_array()) return fail(key, *v, "array");
    for (const auto& e : *v) {
      if (base::Error err = read(e)) {
        err_ = err;
        return;
      }
    }
  }
}

}  // namespace qv::fleet
