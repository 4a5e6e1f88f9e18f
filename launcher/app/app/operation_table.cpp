#include "app/operation_table.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include "base/ascii.h"
#include "common/files.h"
#include "log/log.h"
#include "update/verified_manifest.h"

namespace varnok {
namespace {

using Json = nlohmann::json;

// Success becomes an empty optional, which callOperation writes as the text null; an error passes
// through unchanged.
OperationResult none(Status status) {
  if (!status) return fail(status.error());
  return std::optional<nlohmann::ordered_json>{};
}

// Serves results that the JSON library converts by itself, such as text, bool and int. The record
// types need the overloads below.
template <class T>
OperationResult value(Result<T> result) {
  if (!result) return fail(result.error());
  return std::optional<nlohmann::ordered_json>{nlohmann::ordered_json(*result)};
}

// For this type overload resolution prefers the plain function to the template, so the record goes
// through toJson.
OperationResult value(Result<UpdateCheckResult> result) {
  if (!result) return fail(result.error());
  return std::optional<nlohmann::ordered_json>{toJson(*result)};
}

// GetGameState returns a bare state, not a Result, so there is no error to pass on here.
OperationResult value(GameState state) { return std::optional<nlohmann::ordered_json>{toJson(state)}; }

constexpr auto Text = ArgType::Text;
constexpr auto Int64 = ArgType::Int64;
constexpr auto Number = ArgType::Number;
constexpr auto FileList = ArgType::FileList;
constexpr auto GameFolder = ArgType::GameFolder;

// What the writing operations tell one another, and the player while the game runs.
constexpr FolderUse kCheck{"проверка файлов", "проверить файлы"};
constexpr FolderUse kDownload{"загрузка файлов", "скачать файлы"};
constexpr FolderUse kCleanup{"очистка лишних файлов", "удалить лишние файлы"};
constexpr FolderUse kReinstall{"переустановка", "переустановить файлы"};
constexpr FolderUse kArchive{"установка игры из архива", "установить игру из архива"};
// Shared by the preparation operations that are given a game folder. EnableDirectPlay takes no
// folder and its entry claims none.
constexpr FolderUse kPreparation{"подготовка системы", "подготовить систему"};
constexpr FolderUse kLaunch{"запуск игры", "запустить её снова"};

// Never destroyed: calls still running on their threads while the process exits go on using it.
const std::vector<Operation>& kOperations = *new std::vector<Operation>{
    // --- window and start-up ---
    {"Quit",
     {},
     [](App& app, const Arguments&) {
       app.Quit();
       return none({});
     }},
    {"Greet", {Text}, [](App& app, const Arguments& a) { return value(Result<std::string>(app.Greet(a.text(0)))); }},

    // --- launcher settings and game folder ---
    {"GetGameFolder", {}, [](App& app, const Arguments&) { return value(app.GetGameFolder()); }},
    {"SelectGameFolder", {}, [](App& app, const Arguments&) { return value(app.SelectGameFolder()); }},
    {"OpenGameFolder", {}, [](App& app, const Arguments&) { return none(app.OpenGameFolder()); }},
    {"GetDownloadThreads",
     {},
     [](App& app, const Arguments&) { return value(Result<int>(app.GetDownloadThreads())); }},
    {"SetDownloadThreads",
     {Int64},
     [](App& app, const Arguments& a) { return none(app.SetDownloadThreads(a.int64(0))); }},
    {"GetDownloadSpeedLimit",
     {},
     [](App& app, const Arguments&) { return value(Result<double>(app.GetDownloadSpeedLimit())); }},
    {"SetDownloadSpeedLimit",
     {Number},
     [](App& app, const Arguments& a) { return none(app.SetDownloadSpeedLimit(a.number(0))); }},

    // --- service access and session ---
    {"CheckAuth", {Text}, [](App& app, const Arguments& a) { return value(app.CheckAuth(a.text(0))); }},

    // --- client update ---
    {"CheckClientUpdate", {}, [](App& app, const Arguments&) { return value(app.CheckClientUpdate()); }, kCheck},
    {"DownloadClientFiles",
     {FileList},
     [](App& app, const Arguments& a) { return none(app.DownloadClientFiles(a.files(0))); },
     kDownload},
    // Not writers themselves: the paused download holds the game folder while it waits.
    {"PauseDownload", {}, [](App& app, const Arguments&) { return none(app.PauseDownload()); }},
    {"ResumeDownload", {}, [](App& app, const Arguments&) { return none(app.ResumeDownload()); }},
    {"CleanupFiles",
     {GameFolder, FileList},
     [](App& app, const Arguments& a) -> OperationResult {
       // What stays is what the last verified manifest lists, whatever list the caller sent.
       auto manifest = lastVerifiedManifest(app.platform());
       if (!manifest) return fail(manifest.error());
       return none(app.CleanupFiles(a.text(0), manifest->Files.value_or(std::vector<ClientFileInfo>{})));
     },
     kCleanup},
    {"ResetInstallOnceFiles",
     {},
     [](App& app, const Arguments&) { return none(app.ResetInstallOnceFiles()); },
     kReinstall},

    // --- archive install ---
    {"DownloadAndExtractArchive",
     {Text, Text, Int64},
     [](App& app, const Arguments& a) {
       // The indexes and accessors must match the parameter list above: {Text, Text, Int64} is
       // read as text(0), text(1), int64(2). A mismatch still compiles, but std::get or at() then
       // throws when the call runs.
       return none(app.DownloadAndExtractArchive(a.text(0), a.text(1), a.int64(2)));
     },
     kArchive},
    {"CleanupAfterArchive", {}, [](App& app, const Arguments&) { return none(app.CleanupAfterArchive()); }, kCleanup},

    // --- game environment ---
    {"EnsureRegistryKeys",
     {GameFolder},
     [](App& app, const Arguments& a) { return none(app.EnsureRegistryKeys(a.text(0))); },
     kPreparation},
    {"EnsureRuntimeDirs",
     {GameFolder},
     [](App& app, const Arguments& a) { return none(app.EnsureRuntimeDirs(a.text(0))); },
     kPreparation},
    {"EnsureProgramDataCore",
     {GameFolder},
     [](App& app, const Arguments& a) { return none(app.EnsureProgramDataCore(a.text(0))); },
     kPreparation},
    {"EnableDirectPlay", {}, [](App& app, const Arguments&) { return none(app.EnableDirectPlay()); }},
    {"EnsureVCppRedistributable",
     {GameFolder},
     [](App& app, const Arguments& a) { return none(app.EnsureVCppRedistributable(a.text(0))); },
     kPreparation},
    {"EnsureDirectX",
     {GameFolder},
     [](App& app, const Arguments& a) { return none(app.EnsureDirectX(a.text(0))); },
     kPreparation},
    {"FinalizeInstallation",
     {GameFolder},
     [](App& app, const Arguments& a) { return none(app.FinalizeInstallation(a.text(0))); },
     kPreparation},
    {"PrepareSystem",
     {GameFolder},
     [](App& app, const Arguments& a) { return none(app.PrepareSystem(a.text(0))); },
     kPreparation},

    // --- game launch ---
    {"LaunchGame", {Text}, [](App& app, const Arguments& a) { return none(app.LaunchGame(a.text(0))); }, kLaunch},
    {"GetGameState", {}, [](App& app, const Arguments&) { return value(app.GetGameState()); }},

    // --- launcher self-update ---
    {"CheckLauncherUpdate", {}, [](App& app, const Arguments&) { return value(app.CheckLauncherUpdate()); }},
    {"PerformLauncherUpdate", {}, [](App& app, const Arguments&) { return none(app.PerformLauncherUpdate()); }},
};

// A null counts as the empty text, as it counts as 0 and as an empty list in the decoders below;
// other types are refused, not converted.
Result<std::string> decodeText(const Json& value) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return fail("ожидается текст");
  return value.get<std::string>();
}

Result<std::int64_t> decodeInt64(const Json& value) {
  if (value.is_null()) return std::int64_t{0};
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
  // kinds. So -5 is taken here and 5 by the next test, which also refuses 9223372036854775808, one
  // above the int64 maximum. A number written as 1.0 is a float and fails.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return fail("ожидается целое число");
}

Result<double> decodeNumber(const Json& value) {
  if (value.is_null()) return 0.0;
  if (!value.is_number()) return fail("ожидается число");
  return value.get<double>();
}

// Record keys match fields without regard to case; unknown keys are ignored; a later key wins.
Result<std::vector<ClientFileInfo>> decodeFileList(const Json& value) {
  std::vector<ClientFileInfo> files;
  if (value.is_null()) return files;
  if (!value.is_array()) return fail("ожидается список файлов");
  for (const auto& item : value) {
    if (item.is_null()) {
      files.emplace_back();
      continue;
    }
    if (!item.is_object()) return fail("ожидается описание файла");
    ClientFileInfo file;
    for (const auto& [key, member] : item.items()) {
      std::string name = asciiLower(key);
      if (name == "path" || name == "sha256") {
        auto text = decodeText(member);
        if (!text) return fail("поле " + key + ": " + text.error().text());
        (name == "path" ? file.Path : file.SHA256) = *text;
      } else if (name == "size") {
        auto size = decodeInt64(member);
        if (!size) return fail("поле " + key + ": " + size.error().text());
        file.Size = *size;
      }
    }
    files.push_back(std::move(file));
  }
  return files;
}

Result<Arguments::Value> decodeArgument(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::Text:
    case ArgType::GameFolder:
      return decodeText(value);
    case ArgType::Int64:
      return decodeInt64(value);
    case ArgType::Number:
      return decodeNumber(value);
    case ArgType::FileList:
      return decodeFileList(value);
  }
  return fail("неизвестный тип аргумента");
}

// Puts the settings' game folder in place of each folder argument that names it, and fails for any other.
Status settleGameFolders(App& app, const Operation& op, Arguments& args) {
  for (std::size_t i = 0; i < op.params.size(); ++i) {
    if (op.params[i] != ArgType::GameFolder) continue;
    auto gameFolder = app.GetGameFolder();
    if (!gameFolder) return fail(fmt::format("{}: {}", op.name, gameFolder.error().text()));
    if (!sameFolder(args.text(i), *gameFolder))
      return fail(fmt::format("{}: папка {} — не папка игры из настроек ({})", op.name, args.text(i), *gameFolder));
    args.setText(i, *gameFolder);
  }
  return {};
}

}  // namespace

const std::vector<Operation>& operations() { return kOperations; }

Result<std::pair<const Operation*, Arguments>> decodeCall(std::string_view name, const nlohmann::json& args) {
  auto op = std::find_if(kOperations.begin(), kOperations.end(), [&](const Operation& o) { return o.name == name; });
  if (op == kOperations.end()) return fail(fmt::format("неизвестная операция {}", name));
  if (!args.is_array()) return fail(fmt::format("{}: аргументы должны быть списком", name));
  // The count must match exactly, as no parameter has a default. For SetDownloadThreads, [] fails
  // here while [null] passes and decodes to 0.
  if (args.size() != op->params.size())
    return fail(fmt::format("{}: получено аргументов {}, ожидается {}", name, args.size(), op->params.size()));
  std::vector<Arguments::Value> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto decoded = decodeArgument(op->params[i], args[i]);
    // Positions in the message count from 1, so a bad args[0] is reported as argument 1.
    if (!decoded) return fail(fmt::format("{}: аргумент {}: {}", name, i + 1, decoded.error().text()));
    values.push_back(std::move(*decoded));
  }
  // The pointer leads into kOperations, which is neither changed nor destroyed, so it stays valid
  // for as long as the caller keeps it.
  return std::pair<const Operation*, Arguments>{&*op, Arguments(std::move(values))};
}

Result<std::string> callOperation(App& app, std::string_view name, const nlohmann::json& args) {
  // An operation reports failures as values; anything thrown is a fault of the program, and it fails this
  // call only, never the whole program.
  try {
    auto call = decodeCall(name, args);
    if (!call) return fail(call.error());
    if (auto settled = settleGameFolders(app, *call->first, call->second); !settled) {
      logf("⚠️ {}", settled.error().text());
      return fail(settled.error());
    }
    std::optional<GameFolder::Hold> hold;
    if (const auto& use = call->first->writes) {
      auto taken = app.gameFolder().take(*use);
      if (!taken) {
        logf("⚠️ {}: {}", name, taken.error().text());
        return fail(taken.error());
      }
      hold.emplace(std::move(*taken));
    }
    auto result = call->first->run(app, call->second);
    if (!result) return fail(result.error());
    return *result ? result->value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                   : std::string("null");
  } catch (const std::exception& e) {
    logf("⚠️ {}: исключение: {}", name, e.what());
    return fail(fmt::format("{}: внутренняя ошибка: {}", name, e.what()));
  } catch (...) {
    logf("⚠️ {}: неизвестное исключение", name);
    return fail(fmt::format("{}: внутренняя ошибка", name));
  }
}

// The detached thread keeps only a reference to app, so app must outlive each call started here.
// Nothing joins these threads.
void startCall(App& app, std::string name, nlohmann::json args, Settle settle) {
  // Shared so that the settle function is still at hand when the thread can't be made.
  auto shared = std::make_shared<Settle>(std::move(settle));
  try {
    // The name is copied, not moved, because the catch below still needs it if the thread can't be
    // created.
    std::thread([&app, name, args = std::move(args), shared] { (*shared)(callOperation(app, name, args)); }).detach();
  } catch (const std::exception& e) {
    logf("⚠️ Не удалось запустить {}: {}", name, e.what());
    (*shared)(fail(fmt::format("{}: не удалось запустить операцию: {}", name, e.what())));
  }
}

}  // namespace varnok
