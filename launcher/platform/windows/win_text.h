#pragma once

// Text and error helpers shared by the Windows implementation: the platform interfaces speak UTF-8,
// Win32 speaks UTF-16.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace varnok::platform::windows_impl {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// An HRESULT (or any 32-bit status) as the reference lists it: "0x80070005".
std::string hresultText(long code);

// The system's own message for an error code, without the trailing line break.
std::string systemErrorText(DWORD code);

// Quotes one argument so that CommandLineToArgvW (and the C runtime) give it back unchanged: no quotes when
// it holds no blank, tab or quote; otherwise quoted, with backslashes doubled before a quote and at the end.
std::wstring quoteArgument(std::wstring_view arg);

// The program followed by its quoted arguments, separated by single blanks.
std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::string>& args);

// A CreateProcessW environment block (CREATE_UNICODE_ENVIRONMENT) from "NAME=value" entries.
std::wstring buildEnvironmentBlock(const std::vector<std::string>& entries);

}  // namespace varnok::platform::windows_impl
