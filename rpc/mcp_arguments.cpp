/*
 * Validates MCP tool-call arguments against a small subset of JSON Schema. check_arguments first
 * demands every required name. It then walks the given arguments, rejecting names missing from
 * properties when the schema is closed. Each declared argument goes to check_property, which tests
 * type, enum, integer bounds and string length in that order. The first broken rule throws
 * ToolInputError with a message naming the argument.
 */
#include "rpc/mcp_arguments.h"

#include <algorithm>

#include "base/input_limits.h"

namespace lumenfold_mcp {

using json = nlohmann::json;

namespace {

std::string type_name(const json& value) {
  // Integers are tested before other numbers, so 3 reports "integer" and 3.5 reports "number".
  // Other values use the library's own type names.
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  return value.type_name();
}

bool has_type(const json& value, const std::string& type, const json& property) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") {
    if (!value.is_array()) return false;
    // Array elements are checked against items.type, which defaults to "string" when absent.
    const std::string item_type = property.value("/items/type"_json_pointer, std::string("string"));
    return std::all_of(value.begin(), value.end(), [&](const json& item) { return has_type(item, item_type, json()); });
  }
  // Any other type name, such as "number" or "object", accepts every value.
  return true;
}

std::string wanted(const json& property) {
  const std::string type = property.value("type", std::string());
  // Example: an array schema with integer items reads "an array of integers".
  if (type == "array") return "an array of " + property.value("/items/type"_json_pointer, std::string("string")) + "s";
  if (type == "integer") return "an integer";
  return "a " + type;
}

void check_property(const std::string& name, const json& value, const json& property) {
  const std::string type = property.value("type", std::string());
  if (!type.empty() && !has_type(value, type, property)) {
    throw ToolInputError("argument \"" + name + "\" must be " + wanted(property) + ", not " + type_name(value));
  }
  if (auto options = property.find("enum"); options != property.end() &&
                                            std::find(options->begin(), options->end(), value) == options->end()) {
    throw ToolInputError("argument \"" + name + "\" must be one of " + options->dump() + ", not " +
                         input_excerpt(value.dump()));
  }
  if (value.is_number_integer()) {
    // Signed and unsigned integers are both widened to long double, so values above the int64
    // range still compare with the bounds.
    const auto number = value.is_number_unsigned() ? static_cast<long double>(value.get<uint64_t>())
                                                   : static_cast<long double>(value.get<int64_t>());
    if (auto low = property.find("minimum"); low != property.end() && number < low->get<int64_t>()) {
      throw ToolInputError("argument \"" + name + "\" must be at least " + low->dump());
    }
    if (auto high = property.find("maximum"); high != property.end() && number > high->get<int64_t>()) {
      throw ToolInputError("argument \"" + name + "\" must be at most " + high->dump());
    }
  }
  if (auto shortest = property.find("minLength"); shortest != property.end() && value.is_string() &&
                                                  value.get_ref<const std::string&>().size() < shortest->get<size_t>()) {
    throw ToolInputError("argument \"" + name + "\" must not be empty");
  }
}

}  // namespace

void check_arguments(const json& arguments, const json& schema) {
  // Without properties, every argument counts as undeclared.
  const json& properties = schema.contains("properties") ? schema["properties"] : json::object();
  if (schema.contains("required")) {
    for (const auto& name : schema["required"]) {
      if (!arguments.contains(name.get<std::string>())) {
        throw ToolInputError("argument \"" + name.get<std::string>() + "\" is required");
      }
    }
  }
  // Only an explicit false closes the schema. A missing key or true lets undeclared arguments pass
  // unchecked.
  const bool closed = schema.value("additionalProperties", true) == false;
  for (const auto& [name, value] : arguments.items()) {
    auto property = properties.find(name);
    if (property == properties.end()) {
      if (closed) {
        std::string known;
        // Builds the comma-separated list of declared names for the error message.
        for (const auto& [key, unused] : properties.items()) known += (known.empty() ? "" : ", ") + key;
        throw ToolInputError("unknown argument \"" + input_excerpt(name) + "\" (arguments: " + known + ")");
      }
      continue;
    }
    check_property(name, value, *property);
  }
}

}  // namespace lumenfold_mcp
