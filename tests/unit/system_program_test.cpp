#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "system/system_program.h"

namespace varnok {
namespace {

// The system program's command line: what it refuses before it touches anything, with the exit status that
// tells the launcher a refused command line (2) from a failed job (1).
TEST(SystemProgram, RefusesWhatItDoesNotKnowBeforeAnything) {
  testing::TempDir dir;
  const std::string store = "--store=" + (dir / "store" / "system.json").string();
  const struct {
    std::vector<std::string> words;
    int status;
    std::string error;
  } cases[] = {
      {{}, 2, "нужны задание и папка: varnok-system ЗАДАНИЕ ПАПКА"},
      {{"prepare"}, 2, "нужны задание и папка: varnok-system ЗАДАНИЕ ПАПКА"},
      {{"update-everything", dir.path().string()},
       2,
       "неизвестное задание «update-everything»; известные: «prepare», «update-launcher»"},
      {{"prepare", dir.path().string(), "--game-path=/usr"}, 2, "лишний аргумент: --game-path=/usr"},
      {{"prepare", "relative/game", store}, 1, "папка игры указана не полным путём: relative/game"},
      {{"prepare", (dir / "missing").string(), store}, 1, "папка игры не найдена: " + (dir / "missing").string()},
  };
  for (const auto& c : cases) {
    std::ostringstream errors;
    EXPECT_EQ(runSystemProgram(c.words, errors), c.status) << c.error;
    EXPECT_EQ(errors.str(), c.error + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "store")) << "nothing is made for a refused command line";
}

}  // namespace
}  // namespace varnok
