// A JSON Schema checker for the tests: the keywords the project's schemas
// use ($ref to "#/$defs/...", type, enum, required, properties,
// additionalProperties false, items, minimum, oneOf), each error a path and
// what was wrong.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vktest {

class JsonSchema {
 public:
  explicit JsonSchema(nlohmann::json schema) : root_(std::move(schema)) {}

  // The errors of value against the whole schema (empty: valid).
  std::vector<std::string> check(const nlohmann::json& value) const {
    std::vector<std::string> errors;
    check(root_, value, "$", errors);
    return errors;
  }
  // Against one definition of $defs.
  std::vector<std::string> check(const nlohmann::json& value, const std::string& def) const {
    std::vector<std::string> errors;
    check(root_.at("$defs").at(def), value, "$", errors);
    return errors;
  }

 private:
  static bool has_type(const nlohmann::json& v, const std::string& t) {
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    if (t == "string") return v.is_string();
    if (t == "integer") return v.is_number_integer();
    if (t == "number") return v.is_number();
    if (t == "boolean") return v.is_boolean();
    if (t == "null") return v.is_null();
    return false;
  }

  void check(const nlohmann::json& s, const nlohmann::json& v, const std::string& at,
             std::vector<std::string>& errors) const {
    if (s.contains("$ref")) {
      const std::string ref = s["$ref"];
      const std::string prefix = "#/$defs/";
      if (ref.rfind(prefix, 0) != 0 || !root_["$defs"].contains(ref.substr(prefix.size()))) {
        errors.push_back(at + ": unknown $ref " + ref);
        return;
      }
      check(root_["$defs"][ref.substr(prefix.size())], v, at, errors);
    }
    if (s.contains("oneOf")) {
      int matched = 0;
      for (const auto& option : s["oneOf"]) {
        std::vector<std::string> sub;
        check(option, v, at, sub);
        matched += sub.empty();
      }
      if (matched != 1) errors.push_back(at + ": matches " + std::to_string(matched) + " of oneOf");
    }
    if (s.contains("type")) {
      bool ok = false;
      if (s["type"].is_string()) {
        ok = has_type(v, s["type"]);
      } else {
        for (const auto& t : s["type"]) ok = ok || has_type(v, t);
      }
      if (!ok) {
        errors.push_back(at + ": " + v.dump() + " is not of type " + s["type"].dump());
        return;
      }
    }
    if (s.contains("enum")) {
      bool found = false;
      for (const auto& e : s["enum"]) found = found || e == v;
      if (!found) errors.push_back(at + ": " + v.dump() + " is not one of " + s["enum"].dump());
    }
    if (s.contains("minimum") && v.is_number() && v.get<double>() < s["minimum"].get<double>()) {
      errors.push_back(at + ": " + v.dump() + " is below " + s["minimum"].dump());
    }
    if (v.is_object()) {
      if (s.contains("required")) {
        for (const auto& r : s["required"]) {
          if (!v.contains(r.get<std::string>())) errors.push_back(at + ": missing " + r.get<std::string>());
        }
      }
      const auto* props = s.contains("properties") ? &s["properties"] : nullptr;
      for (const auto& [key, value] : v.items()) {
        if (props != nullptr && props->contains(key)) {
          check((*props)[key], value, at + "." + key, errors);
        } else if (s.contains("additionalProperties") && s["additionalProperties"] == false) {
          errors.push_back(at + ": unexpected " + key);
        }
      }
    }
    if (v.is_array() && s.contains("items")) {
      for (std::size_t i = 0; i < v.size(); ++i)
        check(s["items"], v[i], at + "[" + std::to_string(i) + "]", errors);
    }
  }

  nlohmann::json root_;
};

}  // namespace vktest
