#pragma once

// The COM plumbing of the WebView2 shell: reference counting and interface lookup for the objects the web view
// holds of ours, handlers that run a function, and strings and references the web view hands out.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <tuple>

#include "WebView2.h"
#include "platform/windows/win_text.h"

namespace varnok::shell {

// A string the web view allocated, freed with it.
struct CoString {
  LPWSTR text = nullptr;
  ~CoString() { CoTaskMemFree(text); }
  std::string utf8() const { return text ? platform::windows_impl::narrow(text) : std::string(); }
};

inline wchar_t* coCopy(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  return copy;
}

// One COM interface an object of ours implements, with its IID.
template <class I, const IID& kIid>
struct Implements {
  using Interface = I;
  static const IID& iid() { return kIid; }
};

// Reference counting and interface lookup for the COM objects the web view holds of ours. IUnknown is answered
// with the first interface listed.
template <class... Implemented>
class ComObject : public Implemented::Interface... {
 public:
  virtual ~ComObject() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    using First = typename std::tuple_element_t<0, std::tuple<Implemented...>>::Interface;
    *object = nullptr;
    if (iid == IID_IUnknown)
      *object = static_cast<First*>(this);
    else
      (void)((iid == Implemented::iid() && (*object = static_cast<typename Implemented::Interface*>(this))) || ...);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// A completion or event handler of the web view that runs a function.
template <class Interface, const IID& kIid, class... Args>
class Handler final : public ComObject<Implements<Interface, kIid>> {
 public:
  explicit Handler(std::function<HRESULT(Args...)> run) : run_(std::move(run)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return run_(args...); }

 private:
  std::function<HRESULT(Args...)> run_;
};

// Holds one reference and gives it up at the end of its scope.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* owned) : p(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** put() { return &p; }
};

// The event arguments an event handler interface's Invoke takes after the web view.
template <class Invoke>
struct EventArgsOf;
template <class Interface, class Args>
struct EventArgsOf<HRESULT (STDMETHODCALLTYPE Interface::*)(ICoreWebView2*, Args*)> {
  using type = Args;
};

// Calls `handle` with the arguments of each of the web view's `add` events, for as long as the web view lives.
// The web view takes its own reference to the handler; ours ends here.
template <class Interface, const IID& kIid, class View, class Handle>
void subscribe(View* view, HRESULT (STDMETHODCALLTYPE View::*add)(Interface*, EventRegistrationToken*), Handle handle) {
  using EventArgs = typename EventArgsOf<decltype(&Interface::Invoke)>::type;
  Ref<Interface> handler(new Handler<Interface, kIid, ICoreWebView2*, EventArgs*>(
      [handle = std::move(handle)](ICoreWebView2*, EventArgs* args) {
        handle(args);
        return S_OK;
      }));
  EventRegistrationToken token;
  (view->*add)(handler.p, &token);
}

}  // namespace varnok::shell
