// Names of the creators of a Zotero item as the plug-in sends them: a plain
// string, or an object with a single-field "name" or a two-field
// "firstName"/"lastName". The one reader for indexing group items and for
// formatting their citations, which differ only in the form of a two-field
// name (`CreatorNameForm`).
//
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

enum class CreatorNameForm {
  kFullName,  // "firstName lastName" (the blank only after a non-empty first name)
  kLastName,  // "lastName" alone; a creator without one gives no name
};

// The name of one creator: a string creator itself; an object's "name" when
// that is a string (even ""); otherwise its two-field name in `form`.
// nullopt for values of other types, and for kLastName when "lastName" is
// not a string.
std::optional<std::string> creator_name(const nlohmann::json& creator, CreatorNameForm form);
