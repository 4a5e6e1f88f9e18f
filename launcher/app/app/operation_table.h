#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace varnok {

enum class ArgType { Text, Int64, FileList };

// The arguments of one call, already decoded into the declared types.
class Arguments {
 public:
  using Value = std::variant<std::string, std::int64_t, std::vector<ClientFileInfo>>;
  explicit Arguments(std::vector<Value> values) : values_(std::move(values)) {}
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::int64_t int64(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  const std::vector<ClientFileInfo>& files(std::size_t i) const {
    return std::get<std::vector<ClientFileInfo>>(values_.at(i));
  }

 private:
  std::vector<Value> values_;
};

// A result for the page: a JSON value, or none for operations whose only result is the error.
using OperationResult = Result<std::optional<nlohmann::ordered_json>>;

struct Operation {
  std::string_view name;
  std::vector<ArgType> params;
  std::function<OperationResult(App&, const Arguments&)> run;
};

// Every bound operation, once.
const std::vector<Operation>& operations();

// Decodes `args` (a JSON array of positional arguments) into the operation's declared types and runs it.
// Returns the result as JSON text, "null" when the operation has no result value. An unknown operation or
// an argument that can't be decoded fails before anything runs.
Result<std::string> callOperation(App& app, std::string_view name, const nlohmann::json& args);

}  // namespace varnok
