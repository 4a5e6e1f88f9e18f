#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/operation_table.h"
#include "settings/settings.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "transfer/speed_limit.h"

namespace varnok {
namespace {

using nlohmann::json;
using testing::FakePlatform;
using testing::readFile;
using testing::writeFile;

struct EncodingCase {
  std::string path;
  std::string written;
};

TEST(Settings, WritesExactBytesAndReadsThemBack) {
  const EncodingCase cases[] = {
      {"C:\\Games\\Varnok", R"({"game_path":"C:\\Games\\Varnok"})"},
      {"C:\\Игры\\Варнок", R"({"game_path":"C:\\Игры\\Варнок"})"},
      {"D:\\a&b <c> \"q\"", R"({"game_path":"D:\\a\u0026b \u003cc\u003e \"q\""})"},
      {"E:\\x\u2028y\u2029", R"({"game_path":"E:\\x\u2028y\u2029"})"},
      {"F:\\tab\there\nnl\x01", R"({"game_path":"F:\\tab\there\nnl\u0001"})"},
      {"G:/slash/", R"({"game_path":"G:/slash/"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeSettings(c.path), c.written) << c.path;
    auto back = decodeSettings(c.written);
    ASSERT_TRUE(back && back->gamePath) << c.path;
    EXPECT_EQ(*back->gamePath, c.path);
  }
  // The download count follows the folder once chosen, and stands alone without one.
  EXPECT_EQ(encodeSettings(LauncherSettings{.gamePath = "C:\\G", .downloadThreads = 3}), R"({"game_path":"C:\\G","download_threads":"3"})");
  EXPECT_EQ(encodeSettings(LauncherSettings{.downloadThreads = 1}), R"({"download_threads":"1"})");
  EXPECT_EQ(encodeSettings(LauncherSettings{.gamePath = "C:\\G", .downloadThreads = 3, .downloadSpeedLimit = 2.5}),
            R"({"game_path":"C:\\G","download_threads":"3","download_speed_limit":"2.5"})");
  EXPECT_EQ(encodeSettings(LauncherSettings{.downloadSpeedLimit = 0}), R"({"download_speed_limit":"0"})");
  EXPECT_EQ(encodeSettings(LauncherSettings{}), "{}");
}

TEST(Settings, ReadingRules) {
  struct Case {
    std::string text;
    bool readable;
    std::optional<std::string> folder;
    std::optional<int> threads = std::nullopt;
    std::optional<double> speedLimit = std::nullopt;
  };
  const Case cases[] = {
      {R"({"game_path":"C:\\G"})", true, "C:\\G"},
      {" {\n \"other\" : \"x\", \"game_path\": \"C:\\\\G\" } ", true, "C:\\G"},
      {R"({"other":"x"})", true, std::nullopt},
      {"null", true, std::nullopt},
      {"", false, std::nullopt},
      {R"({"game_path":"C:\\G")", false, std::nullopt},
      {R"(["C:\\G"])", false, std::nullopt},
      {R"({"game_path":5})", false, std::nullopt},
      {R"({"game_path":"C:\\G","n":true})", false, std::nullopt},
      {R"({"game_path":{"a":"b"}})", false, std::nullopt},
      {R"({"game_path":null})", false, std::nullopt},
      {R"({"download_threads":"3","game_path":"C:\\G"})", true, "C:\\G", 3},
      {R"({"download_threads":"6"})", true, std::nullopt, 6},
      // A count the launcher cannot use reads as none chosen; the folder stays readable.
      {R"({"game_path":"C:\\G","download_threads":"0"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_threads":"7"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_threads":" 3"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_threads":"три"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_threads":3})", false, std::nullopt},
      {R"({"download_speed_limit":"5","download_threads":"3"})", true, std::nullopt, 3, 5.0},
      {R"({"download_speed_limit":"0.5"})", true, std::nullopt, std::nullopt, 0.5},
      {R"({"download_speed_limit":"0"})", true, std::nullopt, std::nullopt, 0.0},
      // A cap the launcher cannot use reads as none chosen.
      {R"({"game_path":"C:\\G","download_speed_limit":"-1"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_speed_limit":"0.01"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_speed_limit":"1e3"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_speed_limit":"nan"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_speed_limit":"5 МБ/с"})", true, "C:\\G"},
      {R"({"game_path":"C:\\G","download_speed_limit":5})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = decodeSettings(c.text);
    ASSERT_EQ(result.has_value(), c.readable) << c.text;
    if (result) {
      EXPECT_EQ(result->gamePath, c.folder) << c.text;
      EXPECT_EQ(result->downloadThreads, c.threads) << c.text;
      EXPECT_EQ(result->downloadSpeedLimit, c.speedLimit) << c.text;
    } else {
      EXPECT_EQ(result.error().text(), "ошибка чтения конфига");
    }
  }
}

// Answers the folder dialog at once with whatever the test put in answer, and keeps the title it
// was asked with. The other calls do nothing.
class ScriptedShell : public ShellContext {
 public:
  void emit(const std::string&, const std::string&) override {}
  Result<std::string> pickFolder(const std::string& title) override {
    lastTitle = title;
    return answer;
  }
  void setBackground(int, int, int, int) override {}
  void quit() override {}
  // An empty string is a successful result that stands for a cancelled dialog; a failure stands
  // for a dialog that did not open.
  Result<std::string> answer = std::string();
  std::string lastTitle;
};

class GameFolderTest : public ::testing::Test {
 protected:
  // Declared before app, which is built from its platform: members are initialised in the order of
  // declaration.
  FakePlatform fake;
  App app{fake.platform};
  ScriptedShell shell;
  std::filesystem::path settingsFile() { return fake.folders.appData() / "Varnok" / "launcher_config.json"; }
  // Without this call SelectGameFolder would wait for the window's context, as the test below
  // shows.
  void SetUp() override { app.startup(&shell); }
};

// The page loads while the start-up hook runs: a dialog asked for before the hook has stored the window's
// context opens once it has, instead of failing.
TEST(GameFolderBeforeStartup, TheDialogWaitsForTheStartupHook) {
  FakePlatform fake;
  App app{fake.platform};
  ScriptedShell shell;
  shell.answer = std::string("/chosen");
  auto chosen = std::async(std::launch::async, [&] { return app.SelectGameFolder(); });
  // Still unfinished after 200 ms means the call is waiting, not failing; startup then releases it
  // and get() collects its answer.
  EXPECT_EQ(chosen.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  app.startup(&shell);
  auto result = chosen.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, "/chosen");
}

TEST_F(GameFolderTest, FirstRunHasNoFolder) {
  auto folder = app.GetGameFolder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "папка игры не выбрана");
  EXPECT_EQ(app.OpenGameFolder().error().text(), "папка игры не выбрана");
}

TEST_F(GameFolderTest, SelectSavesAndGetReadsBack) {
  shell.answer = std::string("C:\\Игры\\a&b");
  auto chosen = app.SelectGameFolder();
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, "C:\\Игры\\a&b");
  EXPECT_EQ(shell.lastTitle, "Выберите папку для установки игры");
  EXPECT_EQ(readFile(settingsFile()), R"({"game_path":"C:\\Игры\\a\u0026b"})");
  // The file is readable and writable by its owner and by nobody else; the mask leaves the file
  // type out of the comparison.
  EXPECT_EQ(std::filesystem::status(settingsFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(app.GetGameFolder().value(), "C:\\Игры\\a&b");
  ASSERT_TRUE(app.OpenGameFolder());
  EXPECT_EQ(fake.desktop.opened, std::vector<std::string>{"C:\\Игры\\a&b"});
}

TEST_F(GameFolderTest, CancelKeepsThePreviousFolder) {
  writeFile(settingsFile(), R"({"game_path":"/old","keep":"x"})");
  shell.answer = std::string();
  EXPECT_EQ(app.SelectGameFolder().value(), "");
  // The extra member is the proof that nothing was written: a save would have dropped "keep" even
  // with the folder unchanged.
  EXPECT_EQ(readFile(settingsFile()), R"({"game_path":"/old","keep":"x"})");
}

TEST_F(GameFolderTest, SaveDropsExtraMembers) {
  writeFile(settingsFile(), R"({"keep":"x","game_path":"/old"})");
  shell.answer = std::string("/new");
  ASSERT_TRUE(app.SelectGameFolder());
  EXPECT_EQ(readFile(settingsFile()), R"({"game_path":"/new"})");
}

TEST_F(GameFolderTest, FailuresCarryTheirTexts) {
  // The dialog's own error reaches the caller unaltered.
  shell.answer = fail("диалог не открылся");
  EXPECT_EQ(app.SelectGameFolder().error().text(), "диалог не открылся");

  writeFile(settingsFile(), R"({"game_path":7})");
  EXPECT_EQ(app.GetGameFolder().error().text(), "ошибка чтения конфига");
  // Opening hides the reason: an unreadable file reads as no folder.
  EXPECT_EQ(app.OpenGameFolder().error().text(), "папка игры не выбрана");

  // This file decodes without error, but an empty path counts as no folder chosen.
  writeFile(settingsFile(), R"({"game_path":""})");
  EXPECT_EQ(app.GetGameFolder().error().text(), "папка игры не выбрана");
}

TEST_F(GameFolderTest, UnwritableSettingsFailWithTheSystemText) {
  std::filesystem::create_directories(settingsFile());  // a folder where the file should be
  shell.answer = std::string("/games");
  auto chosen = app.SelectGameFolder();
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().text().find("Is a directory"), std::string::npos) << chosen.error().text();
}

// The download count is the player's until changed: it survives a restart (a new App over the same file)
// and a change of folder, and a change of count keeps the folder.
TEST_F(GameFolderTest, DownloadThreadsAreKeptBesideTheFolder) {
  // With no file yet the count is 6, the upper end of the accepted range.
  EXPECT_EQ(app.GetDownloadThreads(), 6);  // first run
  ASSERT_TRUE(app.SetDownloadThreads(3));
  EXPECT_EQ(readFile(settingsFile()), R"({"download_threads":"3"})");

  shell.answer = std::string("C:\\Игры");
  ASSERT_TRUE(app.SelectGameFolder());
  EXPECT_EQ(readFile(settingsFile()), R"({"game_path":"C:\\Игры","download_threads":"3"})");
  ASSERT_TRUE(app.SetDownloadThreads(1));
  EXPECT_EQ(readFile(settingsFile()), R"({"game_path":"C:\\Игры","download_threads":"1"})");

  // This App gets no startup call and shares no memory with the first, so both values can only
  // come from the file. Reading them needs no window.
  App restarted{fake.platform};
  EXPECT_EQ(restarted.GetDownloadThreads(), 1);
  EXPECT_EQ(restarted.GetGameFolder().value(), "C:\\Игры");

  // Refused counts and an unreadable file change nothing on disk.
  for (std::int64_t wrong : {0, 7, -1}) {
    auto refused = app.SetDownloadThreads(wrong);
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(refused.error().text(), "число потоков загрузки должно быть от 1 до 6");
  }
  EXPECT_EQ(readFile(settingsFile()), R"({"game_path":"C:\\Игры","download_threads":"1"})");
  // The count is now a bare number, which makes the file unreadable. Setting a count has to read
  // the file first to keep the folder, so it fails and leaves the file alone instead of replacing
  // it and losing the folder. Getting the count reports no error and falls back to 6.
  writeFile(settingsFile(), R"({"game_path":"C:\\Игры","download_threads":1})");
  EXPECT_EQ(app.SetDownloadThreads(6).error().text(), "ошибка чтения конфига");
  EXPECT_EQ(readFile(settingsFile()), R"({"game_path":"C:\\Игры","download_threads":1})");
  EXPECT_EQ(app.GetDownloadThreads(), 6);
}

// The cap on the download speed is the player's until changed, beside the download count: it survives a
// restart, where it holds the transfers from the start-up on, and a change holds them at once.
TEST_F(GameFolderTest, TheSpeedLimitIsKeptAndHoldsTheTransfers) {
  constexpr double MB = 1024 * 1024;
  auto call = [&](App& on, const char* name, json args) { return callOperation(on, name, std::move(args)); };
  EXPECT_EQ(json::parse(call(app, "GetDownloadSpeedLimit", json::array()).value()), 0);  // first run: none
  ASSERT_TRUE(app.SetDownloadThreads(3));
  ASSERT_TRUE(call(app, "SetDownloadSpeedLimit", json::array({2.5})));
  EXPECT_EQ(readFile(settingsFile()), R"({"download_threads":"3","download_speed_limit":"2.5"})");
  EXPECT_EQ(downloadSpeedLimit().rate(), static_cast<std::int64_t>(2.5 * MB));

  limitDownloadSpeed(0);  // a new process
  App restarted{fake.platform};
  EXPECT_EQ(restarted.GetDownloadSpeedLimit(), 2.5);
  EXPECT_EQ(restarted.GetDownloadThreads(), 3);
  restarted.startup(&shell);
  EXPECT_EQ(downloadSpeedLimit().rate(), static_cast<std::int64_t>(2.5 * MB));

  // Caps out of range, and what is no number, change nothing.
  for (const json& wrong : {json(-1), json(0.05), json(10001), json("5")}) {
    auto refused = call(app, "SetDownloadSpeedLimit", json::array({wrong}));
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(refused.error().text(),
              wrong.is_string() ? "SetDownloadSpeedLimit: аргумент 1: ожидается число"
                                : "ограничение скорости должно быть 0 (без ограничения) или от 0.1 до 10000 МБ/с")
        << wrong;
  }
  EXPECT_EQ(readFile(settingsFile()), R"({"download_threads":"3","download_speed_limit":"2.5"})");
  EXPECT_EQ(downloadSpeedLimit().rate(), static_cast<std::int64_t>(2.5 * MB));

  ASSERT_TRUE(app.SetDownloadSpeedLimit(0));
  EXPECT_EQ(downloadSpeedLimit().rate(), 0);
  EXPECT_EQ(app.GetDownloadSpeedLimit(), 0);
}

TEST_F(GameFolderTest, SelectRegistersTheFolderAndSurvivesARegistryFailure) {
  shell.answer = std::string("C:\\Games\\Varnok");
  ASSERT_TRUE(app.SelectGameFolder());
  EXPECT_EQ(fake.registry.values["SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All\\1.7"]["InstallDir"],
            "C:\\Games\\Varnok");

  // From here the registry refuses the key. The choice must still succeed and be saved, with the
  // failure going only to the log.
  testing::LogCapture log;
  fake.registry.failingKeys = {"SOFTWARE\\WOW6432Node\\Multi Theft Auto: San Andreas All\\1.7"};
  shell.answer = std::string("D:\\Other");
  EXPECT_EQ(app.SelectGameFolder().value(), "D:\\Other");
  EXPECT_EQ(app.GetGameFolder().value(), "D:\\Other");
  EXPECT_TRUE(log.contains("Не удалось записать ключи реестра: не удалось создать ключ 1.7: Access is denied."))
      << log.text();
}

}  // namespace
}  // namespace varnok
