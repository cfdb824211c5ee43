/*
 * Reads one creator's name from JSON: a string as is, else an object's "name", else its last name
 * alone or first and last names joined.
 */
#include "ingest/creator_names.h"

#include "base/json_text.h"

std::optional<std::string> creator_name(const nlohmann::json& creator, CreatorNameForm form) {
  if (creator.is_string()) return creator.get<std::string>();
  if (!creator.is_object()) return std::nullopt;
  if (auto name = string_at(creator, "name")) return name;
  if (form == CreatorNameForm::kLastName) return string_at(creator, "lastName");
  std::string name = string_member(creator, "firstName");
  if (!name.empty()) name += " ";
  return name + string_member(creator, "lastName");
}
