#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace varnok {

// GameFolder is a text that must name the game folder of the settings (sameFolder): the operation is given
// the settings' spelling, and any other folder fails the call before it runs, so no caller can point an
// operation at a folder of its choosing.
enum class ArgType { Text, Int64, Number, FileList, GameFolder };

// The arguments of one call, already decoded into the declared types.
class Arguments {
 public:
  using Value = std::variant<std::string, std::int64_t, double, std::vector<ClientFileInfo>>;
  explicit Arguments(std::vector<Value> values) : values_(std::move(values)) {}
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::int64_t int64(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  double number(std::size_t i) const { return std::get<double>(values_.at(i)); }
  const std::vector<ClientFileInfo>& files(std::size_t i) const {
    return std::get<std::vector<ClientFileInfo>>(values_.at(i));
  }
  void setText(std::size_t i, std::string text) { values_.at(i) = std::move(text); }

 private:
  std::vector<Value> values_;
};

// A result for the page: a JSON value, or none for operations whose only result is the error.
using OperationResult = Result<std::optional<nlohmann::ordered_json>>;

struct Operation {
  std::string_view name;
  std::vector<ArgType> params;
  std::function<OperationResult(App&, const Arguments&)> run;
  // Set for the operations that write into the game folder: they hold it while they run, and fail at once
  // while another one holds it or the game runs from it.
  std::optional<FolderUse> writes = std::nullopt;
};

// Every bound operation, once.
const std::vector<Operation>& operations();

// Decodes `args` (a JSON array of positional arguments) into the declared types of operation `name`.
// Fails for an unknown operation, a wrong count or an argument that can't be decoded.
Result<std::pair<const Operation*, Arguments>> decodeCall(std::string_view name, const nlohmann::json& args);

// Decodes `args` and runs the operation (a writing one once it holds the game folder). Returns the result as
// JSON text, "null" when the operation has no result value. An unknown operation, an argument that can't be
// decoded or a folder that is not the game folder fails before anything runs; an exception thrown by the
// operation fails the call with its text.
Result<std::string> callOperation(App& app, std::string_view name, const nlohmann::json& args);

// Runs a call from the page on a thread of its own (nothing queues or serialises calls) and hands its
// outcome to `settle` exactly once: the result, the operation's error, an exception's text, or, when no
// thread can be started, an error handed over on the calling thread. A call never ends the program.
using Settle = std::function<void(Result<std::string>)>;
void startCall(App& app, std::string name, nlohmann::json args, Settle settle);

}  // namespace varnok
