#pragma once
// How the fleet's records and state files are read from JSON: a field that is absent or
// null stays empty (a list written as null is an empty list), a field of another type is
// an error that names it, and byte fields are standard Base64 with padding.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::fleet {

class JSONFields {
 public:
  // record names the type in errors ("Manifest").
  JSONFields(const base::Json& value, std::string record);

  void Str(const char* key, std::string* out);
  void Int(const char* key, int64_t* out);
  void Bool(const char* key, bool* out);
  void Bytes(const char* key, std::string* out);
  // The value's JSON text as it is (compact); empty when absent or null.
  void Raw(const char* key, std::string* out);
  void StrList(const char* key, std::vector<std::string>* out);
  void StrMap(const char* key, std::map<std::string, std::string>* out);
  // Optional flag: absent or null leaves *present false.
  void OptBool(const char* key, bool* out, bool* present);
  // An object field decoded by read; absent or null leaves it as it is.
  void Object(const char* key, const std::function<base::Error(const base::Json&)>& read);
  // A list of objects; each element goes to read.
  void List(const char* key, const std::function<base::Error(const base::Json&)>& read);

  // The first problem met, or none.
  const base::Error& Err() const { return err_; }

 private:
  const base::Json* find(const char* key);
  void fail(const char* key, const base::Json& v, const char* want);
  const base::Json& v_;
  std::string record_;
  base::Error err_;
};

// "json: cannot unmarshal <kind> into a <record>" when value is not an object.
base::Error ExpectObject(const base::Json& value, const std::string& record);

}  // namespace qv::fleet
