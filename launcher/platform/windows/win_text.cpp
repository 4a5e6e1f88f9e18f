/*
 * Converts between UTF-8 and UTF-16 and builds the texts that Win32 calls take or give back: error
 * messages, command lines and environment blocks. The builders pass UTF-8 entries through widen,
 * and systemErrorText brings its UTF-16 message back through narrow. The functions share no state.
 */
#include "platform/windows/win_text.h"

#include <cstdio>

namespace varnok::platform::windows_impl {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. The length is passed explicitly, so n counts no terminator and
  // the text needs none.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string hresultText(long code) {
  // Eleven chars hold "0x", eight digits and the terminator; the mask keeps a negative code within
  // eight digits where long is wider than 32 bits.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code) & 0xFFFFFFFFul);
  return text;
}

std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text, hence the pointer's address as argument
  // and LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 unexpanded, as no arguments
  // are supplied.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : L"Winapi error #" + std::to_wstring(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return narrow(text);
}

std::wstring quoteArgument(std::wstring_view arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubled backslashes stay literal and one more escapes the quote: a\"b has a run of 1, so 3
      // backslashes precede the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::string>& args) {
  std::wstring line = quoteArgument(program);
  for (const auto& arg : args) {
    line.push_back(L' ');
    line += quoteArgument(widen(arg));
  }
  return line;
}

std::wstring buildEnvironmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const auto& entry : entries) {
    block += widen(entry);
    block.push_back(L'\0');
  }
  // The block ends with an empty string, so an empty list still needs two terminators.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace varnok::platform::windows_impl
