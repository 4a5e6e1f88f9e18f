// The taskbar button's progress as the shell's ITaskbarList3 is told it, with a recording stand-in for the list.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "webview2/taskbar.h"

namespace varnok::shell {
namespace {

class RecordingTaskbarList final : public ITaskbarList3 {
 public:
  std::vector<std::string> calls;
  HWND seen = nullptr;
  ULONG references = 1;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE HrInit() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProgressValue(HWND window, ULONGLONG done, ULONGLONG total) override {
    seen = window;
    calls.push_back(fmt::format("value {}/{}", done, total));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetProgressState(HWND window, TBPFLAG flag) override {
    seen = window;
    const char* name = flag == TBPF_NOPROGRESS      ? "none"
                       : flag == TBPF_INDETERMINATE ? "indeterminate"
                       : flag == TBPF_NORMAL        ? "normal"
                       : flag == TBPF_ERROR         ? "error"
                       : flag == TBPF_PAUSED        ? "paused"
                                                    : "?";
    calls.push_back(fmt::format("state {}", name));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return E_NOTIMPL; }
};

// A download as the window sees it: started before the button exists, counted, paused, resumed, failed, and
// the next one done. Each state reaches the list in order, the value before the state it belongs to.
TEST(TaskbarButton, CarriesTheDownloadsStatesInOrder) {
  RecordingTaskbarList list;
  HWND window = reinterpret_cast<HWND>(0x1234);
  {
    TaskbarButton button;
    button.show(TaskbarState::normal, 0, 0);  // no button yet: kept for when there is one
    button.attach(window, &list);
    button.show(TaskbarState::normal, 25, 100);
    button.show(TaskbarState::paused, 40, 100);
    button.show(TaskbarState::normal, 40, 100);
    button.show(TaskbarState::error, 150, 100);  // more than announced shows a full bar
    button.show(TaskbarState::normal, 0, 0);
    button.show(TaskbarState::none, 100, 100);
    EXPECT_EQ(list.references, 2u);
  }
  EXPECT_EQ(list.references, 1u);  // the button let go of the list
  EXPECT_EQ(list.seen, window);
  EXPECT_EQ(list.calls, (std::vector<std::string>{"state indeterminate", "value 25/100", "state normal",
                                                 "value 40/100", "state paused", "value 40/100", "state normal",
                                                 "value 100/100", "state error", "state indeterminate",
                                                 "state none"}));
}

}  // namespace
}  // namespace varnok::shell
