// dialog-texts TITLE [BUTTON_ID]: prints the texts of the dialog box titled TITLE, its title first and then
// each control's, one a line in UTF-8; with BUTTON_ID it then clicks that button. Exit status 1 when no such
// dialog is open. Tests use it to read and answer the launcher's own message boxes.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void printLine(const std::wstring& text) {
  std::string out(
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()),
                      nullptr, nullptr);
  out += '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

std::wstring textOf(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 2) return 2;
  HWND dialog = FindWindowW(L"#32770", argv[1]);
  if (!dialog) return 1;
  printLine(textOf(dialog));
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM) -> BOOL {
        printLine(textOf(child));
        return TRUE;
      },
      0);
  if (argc >= 3) {
    HWND button = GetDlgItem(dialog, static_cast<int>(std::wcstol(argv[2], nullptr, 10)));
    if (!button) return 1;
    SendMessageW(button, BM_CLICK, 0, 0);
  }
  return 0;
}
