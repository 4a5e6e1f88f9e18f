#include "common/windows_names.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace varnok {
namespace {

bool isDeviceName(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);  // "NUL .txt" is NUL too
  const std::string upper = asciiUpper(stem);
  constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kDevices.begin(), kDevices.end(), upper) != kDevices.end()) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

std::optional<std::string> windowsNameProblem(std::string_view component) {
  if (component.find(':') != std::string_view::npos) return "двоеточие в имени";
  bool forbidden = std::any_of(component.begin(), component.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos;
  });
  if (forbidden) return "знак, недопустимый в именах Windows";
  if (!component.empty() && (component.back() == '.' || component.back() == ' '))
    return "имя оканчивается точкой или пробелом";
  if (isDeviceName(component)) return "имя устройства Windows";
  return std::nullopt;
}

}  // namespace varnok
