#include "ui/value.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace vellarena::ui {

Value Value::Error(std::string message) {
  Value v;
  v.v_ = ErrorText{std::move(message)};
  return v;
}

Value::Type Value::type() const { return static_cast<Type>(v_.index()); }

std::string Value::ToString() const {
  switch (type()) {
    case Type::kBool:
      return std::get<bool>(v_) ? "true" : "false";
    case Type::kInt:
      return std::to_string(std::get<int64_t>(v_));
    case Type::kFloat: {
      char text[32];
      // %.17g keeps enough digits to round-trip any double, so 0.1 prints as 0.10000000000000001.
      std::snprintf(text, sizeof text, "%.17g", std::get<double>(v_));
      return text;
    }
    case Type::kString:
      return std::get<std::string>(v_);
    case Type::kError:
      return std::get<ErrorText>(v_).text;
    case Type::kUndefined:
      break;
  }
  return {};
}

bool Value::ToInt(int64_t& out) const {
  switch (type()) {
    case Type::kBool:
      out = std::get<bool>(v_);
      return true;
    case Type::kInt:
      out = std::get<int64_t>(v_);
      return true;
    case Type::kFloat: {
      const double d = std::get<double>(v_);
      // Only whole numbers inside the 64-bit range convert.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return false;
      // 9.2e18 lies below INT64_MAX (about 9.22e18), so the cast cannot overflow; 1e19 is refused
      // instead.
      out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

bool Value::ToFlag() const {
  int64_t i = 0;
  return ToInt(i) && i != 0;
}

double Value::ToDouble() const {
  if (type() == Type::kFloat) return std::get<double>(v_);
  int64_t i = 0;
  return ToInt(i) ? static_cast<double>(i) : 0;
}

nlohmann::json Value::ToJson() const {
  switch (type()) {
    case Type::kBool:
      return std::get<bool>(v_);
    case Type::kInt:
      return std::get<int64_t>(v_);
    case Type::kFloat: {
      const double d = std::get<double>(v_);
      // NaN and infinities have no JSON form, so they go out as null.
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json();
    }
    case Type::kString:
      return std::get<std::string>(v_);
    case Type::kError:
      // An error goes out as an object such as {"error": "no native object"}, never as a scalar.
      return {{"error", std::get<ErrorText>(v_).text}};
    case Type::kUndefined:
      break;
  }
  return nullptr;
}

Value Value::FromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return json.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = json.get<uint64_t>();
      // Above INT64_MAX, for example 2^64-1, the number keeps its size as a double and loses its
      // low bits.
      return u <= INT64_MAX ? Value(static_cast<int64_t>(u)) : Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: {
      const double d = json.get<double>();
      int64_t i = 0;
      // A whole float below 9e15 in magnitude, such as 3.0, becomes the integer 3, while 2.5 or
      // 1e16 stay floats.
      return Value(d).ToInt(i) && std::fabs(d) < 9.0e15 ? Value(i) : Value(d);
    }
    case nlohmann::json::value_t::string:
      return json.get<std::string>();
    default:
      return {};
  }
}

}  // namespace vellarena::ui
