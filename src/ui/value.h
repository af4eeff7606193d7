// Values passed between the page's script and the native side: what a native method
// receives and returns, and what a script function is called with.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace vellarena::ui {

class Value {
 public:
  enum class Type { kUndefined, kBool, kInt, kFloat, kString, kError };

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  // A failure of a native method: the page's promise is rejected with this text.
  static Value Error(std::string message);

  Type type() const;
  bool isError() const { return type() == Type::kError; }

  // The value as text: strings as they are; true/false, decimal numbers; empty otherwise.
  std::string ToString() const;
  // The integer of a bool, an integer or an integral float; false when there is none.
  bool ToInt(int64_t& out) const;
  // A flag: true when the value has an integer and it is not zero.
  bool ToFlag() const;
  double ToDouble() const;  // 0 for values that are not numbers or bools

  // JSON form used on the wire: integers stay integers, whole numbers in float form arrive
  // as integers; null and anything that is not a scalar is undefined.
  nlohmann::json ToJson() const;
  static Value FromJson(const nlohmann::json& json);

  bool operator==(const Value&) const = default;

 private:
  struct ErrorText {
    std::string text;
    bool operator==(const ErrorText&) const = default;
  };
  std::variant<std::monostate, bool, int64_t, double, std::string, ErrorText> v_;
};

}  // namespace vellarena::ui
