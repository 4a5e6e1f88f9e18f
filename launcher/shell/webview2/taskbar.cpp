#include "taskbar.h"

#include <shellapi.h>

#include <algorithm>
#include <cwchar>

#include "log/log.h"
#include "platform/windows/win_text.h"

namespace varnok::shell {

TaskbarButton::~TaskbarButton() {
  if (list_) list_->Release();
}

void TaskbarButton::attach(HWND window, ITaskbarList3* list) {
  if (!list) return;
  list->AddRef();
  if (list_) list_->Release();
  window_ = window;
  list_ = list;
  apply();
}

void TaskbarButton::show(TaskbarState state, std::int64_t done, std::int64_t total) {
  state_ = state;
  done_ = std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(total, 0));
  total_ = std::max<std::int64_t>(total, 0);
  apply();
}

void TaskbarButton::apply() {
  if (!list_) return;
  TBPFLAG flag = TBPF_NOPROGRESS;
  switch (state_) {
    case TaskbarState::none:
      break;
    case TaskbarState::normal:
      flag = total_ > 0 ? TBPF_NORMAL : TBPF_INDETERMINATE;
      break;
    case TaskbarState::paused:
      flag = TBPF_PAUSED;
      break;
    case TaskbarState::error:
      flag = TBPF_ERROR;
      break;
  }
  // The value first: setting one switches a button without progress to the normal state, which the state
  // that follows then corrects.
  if (flag != TBPF_NOPROGRESS && flag != TBPF_INDETERMINATE && total_ > 0)
    list_->SetProgressValue(window_, static_cast<ULONGLONG>(done_), static_cast<ULONGLONG>(total_));
  list_->SetProgressState(window_, flag);
}

ITaskbarList3* createTaskbarList() {
  ITaskbarList3* list = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&list));
  if (FAILED(hr) || !list) {
    logf("⚠️ Панель задач недоступна: {}", platform::windows_impl::hresultText(hr));
    return nullptr;
  }
  if (FAILED(hr = list->HrInit())) {
    logf("⚠️ Панель задач недоступна: {}", platform::windows_impl::hresultText(hr));
    list->Release();
    return nullptr;
  }
  return list;
}

void flashTaskbarButton(HWND window) {
  FLASHWINFO flash{.cbSize = sizeof(FLASHWINFO), .hwnd = window, .dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG,
                   .uCount = 0, .dwTimeout = 0};
  FlashWindowEx(&flash);
}

namespace {

// The one icon the launcher puts in the notification area, for its notices.
constexpr UINT kTrayIcon = 1;

template <std::size_t N>
void copyInto(wchar_t (&field)[N], const std::string& text) {
  std::wstring wide = platform::windows_impl::widen(text);
  wcsncpy(field, wide.c_str(), N - 1);
  field[N - 1] = L'\0';
}

}  // namespace

TrayNotice::~TrayNotice() { remove(); }

void TrayNotice::show(HWND window, const std::string& title, const std::string& text) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = kTrayIcon;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
  data.hIcon = reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICON));
  if (!data.hIcon) data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  copyInto(data.szTip, title);
  copyInto(data.szInfoTitle, title);
  copyInto(data.szInfo, text);
  data.dwInfoFlags = NIIF_INFO;
  const bool shown = window_ ? Shell_NotifyIconW(NIM_MODIFY, &data) : Shell_NotifyIconW(NIM_ADD, &data);
  if (!shown) {
    logf("⚠️ Уведомление не показано: {}", text);
    return;
  }
  window_ = window;
}

void TrayNotice::remove() {
  if (!window_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window_;
  data.uID = kTrayIcon;
  Shell_NotifyIconW(NIM_DELETE, &data);
  window_ = nullptr;
}

}  // namespace varnok::shell
