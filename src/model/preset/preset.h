#pragma once
// Built-in groups of direct-rule patterns that a user switches on or off as a whole. This
// package only describes the groups and sorts a rule list into them; the edits live in setup.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::preset {

struct Preset {
  std::string Name;                  // the key clients name the group by
  std::string Summary;               // what the group keeps working, for people
  std::string Title;                 // display name
  std::vector<std::string> Direct;   // what enabling the group adds
  std::vector<std::string> Retired;  // what the group used to add; still removed on disable

  // Direct followed by Retired.
  std::vector<std::string> AllDomains() const;
};

// Every preset, sorted by Name; a new list each call.
std::vector<Preset> All();

// Sorts rules (as written, in input order) into the presets that own them and the rest.
// Matching is by whole text after trimming and lower-casing; no suffix matching.
struct Classified {
  std::map<std::string, std::vector<std::string>> Groups;  // preset name -> its rules
  std::vector<std::string> Custom;
};
Classified Classify(const std::vector<std::string>& rules);

}  // namespace qv::preset
