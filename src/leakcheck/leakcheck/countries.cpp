// Which browser languages and which clock regions are ordinary for an exit country.
#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"

namespace qv::leakcheck {

namespace {

using Table = std::map<std::string, std::vector<std::string>>;

// Rows of (countries sharing one list, the list).
Table Build(std::initializer_list<std::pair<std::vector<std::string>, std::vector<std::string>>> rows) {
  Table t;
  // Each country gets its own copy of the row's list, so the GB, IE, AU, NZ row becomes four
  // entries. A country named in two rows would keep the later list, since the assignment replaces
  // the earlier one.
  for (const auto& [countries, values] : rows)
    for (const std::string& c : countries) t[c] = values;
  return t;
}

}  // namespace

// Covers fewer countries than countryRegions(): LU has a region there but no languages here, so
// one country can get a list from regionsFor and null from languagesFor.
const Table& countryLanguages() {
  static const Table t = Build({
      {{"US"}, {"en", "es"}},
      {{"CA"}, {"en", "fr"}},
      {{"GB", "IE", "AU", "NZ"}, {"en"}},
      {{"SG"}, {"en", "zh", "ms", "ta"}},
      {{"HK", "TW", "CN"}, {"zh", "en"}},
      {{"JP"}, {"ja", "en"}},
      {{"KR"}, {"ko", "en"}},
      {{"DE", "AT"}, {"de", "en"}},
      {{"CH"}, {"de", "fr", "it", "en"}},
      {{"FR"}, {"fr", "en"}},
      {{"NL"}, {"nl", "en"}},
      {{"BE"}, {"nl", "fr", "de", "en"}},
      {{"ES"}, {"es", "ca", "en"}},
      {{"IT"}, {"it", "en"}},
      {{"PT", "BR"}, {"pt", "en"}},
      {{"SE"}, {"sv", "en"}},
      {{"NO"}, {"no", "nb", "nn", "en"}},
      {{"DK"}, {"da", "en"}},
      {{"FI"}, {"fi", "sv", "en"}},
      {{"PL"}, {"pl", "en"}},
      {{"CZ"}, {"cs", "en"}},
      {{"RU"}, {"ru", "en"}},
      {{"UA"}, {"uk", "ru", "en"}},
      {{"TR"}, {"tr", "en"}},
      {{"MX", "AR"}, {"es", "en"}},
      {{"IN"}, {"en", "hi"}},
      {{"ID"}, {"id", "en"}},
      {{"MY"}, {"ms", "en", "zh"}},
      {{"TH"}, {"th", "en"}},
      {{"VN"}, {"vi", "en"}},
      {{"PH"}, {"en", "tl"}},
      {{"IL"}, {"he", "en"}},
      {{"AE"}, {"ar", "en"}},
      {{"ZA"}, {"en", "af"}},
  });
  return t;
}

// The values are the part of a time zone name before the slash. PT lists Atlantic beside Europe
// because the Azores use Atlantic/Azores.
const Table& countryRegions() {
  static const Table t = Build({
      {{"US", "CL"}, {"America", "Pacific"}},
      {{"CA", "MX", "BR", "AR", "CO", "PE", "PA", "CR"}, {"America"}},
      {{"GB", "IE", "DE", "BE", "LU", "CH", "AT", "IT", "SE", "FI", "PL", "CZ", "SK",
        "HU", "RO", "BG", "GR", "RS", "HR", "SI", "UA", "MD", "LV", "LT", "EE", "TR"},
       {"Europe"}},
      {{"FR"}, {"Europe", "Indian", "America", "Pacific"}},
      {{"NL"}, {"Europe", "America"}},
      {{"ES"}, {"Europe", "Atlantic", "Africa"}},
      {{"PT"}, {"Europe", "Atlantic"}},
      {{"NO"}, {"Europe", "Arctic", "Atlantic"}},
      {{"DK"}, {"Europe", "America", "Atlantic"}},
      {{"IS"}, {"Atlantic"}},
      {{"RU"}, {"Europe", "Asia"}},
      {{"CN", "HK", "MO", "TW", "JP", "KR", "SG", "MY", "TH", "VN",
        "ID", "PH", "IN", "PK", "BD", "KZ", "AE", "SA", "QA", "IL"},
       {"Asia"}},
      {{"AU"}, {"Australia", "Indian", "Antarctica"}},
      {{"NZ"}, {"Pacific"}},
      {{"ZA", "EG", "NG", "KE", "MA"}, {"Africa"}},
  });
  return t;
}

namespace {
const std::vector<std::string>* Lookup(const Table& t, std::string_view exitCountry) {
  // Table keys are upper case without spaces, so the input is brought to that form first: " de "
  // finds DE.
  auto it = t.find(base::ToUpper(base::TrimSpace(exitCountry)));
  // Null means the country has no row. Otherwise the pointer leads into the static table, so the
  // caller must not free it.
  return it == t.end() ? nullptr : &it->second;
}
// The comma expression calls both getters during static initialisation, so the tables need not
// wait for the first lookup. An earlier call from another initialiser also works, because each
// table is a function-local static.
[[maybe_unused]] const bool kTablesBuilt = (countryLanguages(), countryRegions(), true);
}  // namespace

const std::vector<std::string>* languagesFor(std::string_view exitCountry) {
  return Lookup(countryLanguages(), exitCountry);
}
const std::vector<std::string>* regionsFor(std::string_view exitCountry) {
  return Lookup(countryRegions(), exitCountry);
}

}  // namespace qv::leakcheck
