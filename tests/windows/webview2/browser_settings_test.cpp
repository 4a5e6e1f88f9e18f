/*
 * Checks which settings applyBrowserSettings writes and which context menu items contextMenuKeeps
 * lets through, with no browser running. A fake settings object answers interface queries up to a
 * chosen level and stores written values by property name, and the tests compare that map with
 * what they expect. The menu test needs no fake: it calls the function once for each column of its
 * table.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "browser_settings.h"

namespace varnok::shell {
namespace {

// A settings object that records what is put into it. It answers for the settings interfaces up to `newest`
// (1 to 6), as a runtime of that age would.
class RecordingSettings final : public ICoreWebView2Settings6 {
 public:
  explicit RecordingSettings(int newest) : newest_(newest) {}
  // A missing key means the setter was not called, which the tests tell apart from a stored FALSE.
  std::map<std::string, BOOL> put;

  // Each settings interface extends the one before it, so the same pointer serves every level.
  // With newest_ at 3 the loop accepts the first three IDs; the later ones get a null pointer and
  // E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    const IID* levels[] = {&IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                           &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6};
    bool known = iid == IID_IUnknown;
    for (int level = 0; level < newest_; ++level) known = known || iid == *levels[level];
    *object = known ? this : nullptr;
    return known ? S_OK : E_NOINTERFACE;
  }
  // The counts are constants and nothing is ever deleted, because the tests keep the object on the
  // stack. It must outlive any pointer obtained from it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

// The property's spelling becomes the map key, so names in the test tables must match it exactly.
// A getter answers TRUE until something is put.
#define VARNOK_RECORDED(Name)                                  \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
    *value = put.contains(#Name) ? put[#Name] : TRUE;          \
    return S_OK;                                               \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {  \
    put[#Name] = value;                                        \
    return S_OK;                                               \
  }
  VARNOK_RECORDED(IsScriptEnabled)
  VARNOK_RECORDED(IsWebMessageEnabled)
  VARNOK_RECORDED(AreDefaultScriptDialogsEnabled)
  VARNOK_RECORDED(IsStatusBarEnabled)
  VARNOK_RECORDED(AreDevToolsEnabled)
  VARNOK_RECORDED(AreDefaultContextMenusEnabled)
  VARNOK_RECORDED(AreHostObjectsAllowed)
  VARNOK_RECORDED(IsZoomControlEnabled)
  VARNOK_RECORDED(IsBuiltInErrorPageEnabled)
  VARNOK_RECORDED(AreBrowserAcceleratorKeysEnabled)
  VARNOK_RECORDED(IsPasswordAutosaveEnabled)
  VARNOK_RECORDED(IsGeneralAutofillEnabled)
  VARNOK_RECORDED(IsPinchZoomEnabled)
  VARNOK_RECORDED(IsSwipeNavigationEnabled)
#undef VARNOK_RECORDED
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { return E_NOTIMPL; }
  // Stores TRUE only as a mark that the setter was called; the string itself is dropped.
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override {
    put["UserAgent"] = TRUE;
    return S_OK;
  }

 private:
  int newest_;
};

// One row a property: what production builds and test builds put (-1: left alone).
TEST(BrowserSettings, EachPropertyInProductionAndTestBuilds) {
  // The values are int rather than bool so that -1 can stand beside FALSE (0) and TRUE (1).
  struct Row {
    const char* property;
    int production, test;
  };
  const Row rows[] = {
      {"AreDevToolsEnabled", FALSE, TRUE},
      {"IsStatusBarEnabled", FALSE, FALSE},
      {"IsZoomControlEnabled", FALSE, FALSE},
      {"AreDefaultContextMenusEnabled", TRUE, TRUE},  // trimmed per menu instead: copy and paste in fields stay
      {"AreBrowserAcceleratorKeysEnabled", FALSE, FALSE},
      {"IsPinchZoomEnabled", FALSE, FALSE},
      {"IsSwipeNavigationEnabled", FALSE, FALSE},
      {"IsScriptEnabled", -1, -1},
      {"IsWebMessageEnabled", -1, -1},
      {"AreDefaultScriptDialogsEnabled", -1, -1},
      {"AreHostObjectsAllowed", -1, -1},
      {"IsBuiltInErrorPageEnabled", -1, -1},
      {"IsPasswordAutosaveEnabled", -1, -1},
      {"IsGeneralAutofillEnabled", -1, -1},
      {"UserAgent", -1, -1},
  };
  for (bool testBuild : {false, true}) {
    // A new object for each pass keeps values put by the production pass from hiding a property
    // that the test build pass leaves alone.
    RecordingSettings settings(6);
    applyBrowserSettings(&settings, testBuild);
    for (const auto& row : rows) {
      int want = testBuild ? row.test : row.production;
      // Asking contains first matters: operator[] on an absent key would insert 0, and an
      // untouched property would read as FALSE instead of -1.
      int got = settings.put.contains(row.property) ? settings.put[row.property] : -1;
      EXPECT_EQ(got, want) << row.property << (testBuild ? " (test build)" : " (production)");
    }
  }
}

// A runtime without the newer settings interfaces still gets the older properties, and nothing fails.
TEST(BrowserSettings, OlderSettingsInterfacesAreLeftOut) {
  // Level 3 is where AreBrowserAcceleratorKeysEnabled arrives; pinch zoom needs level 5 and swipe
  // navigation level 6.
  RecordingSettings settings(3);
  applyBrowserSettings(&settings, false);
  // at throws for an absent key, so a property that was never put fails the test instead of
  // passing as FALSE.
  EXPECT_EQ(settings.put.at("AreBrowserAcceleratorKeysEnabled"), FALSE);
  EXPECT_EQ(settings.put.at("AreDevToolsEnabled"), FALSE);
  EXPECT_FALSE(settings.put.contains("IsPinchZoomEnabled"));
  EXPECT_FALSE(settings.put.contains("IsSwipeNavigationEnabled"));
}

// Editing commands depend on being in a field, and inspectElement on developer tools. For example,
// copy is kept for (true, false) and dropped for (false, false), while inspectElement appears only
// for (true, true). An empty name is dropped in all three columns.
TEST(BrowserSettings, ContextMenuKeepsOnlyEditingInFields) {
  struct Case {
    const wchar_t* name;
    bool inField, elsewhere, inFieldWithDevTools;
  };
  const Case cases[] = {
      {L"reload", false, false, false},
      {L"back", false, false, false},
      {L"forward", false, false, false},
      {L"saveAs", false, false, false},
      {L"print", false, false, false},
      {L"createQrCode", false, false, false},
      {L"copy", true, false, true},
      {L"cut", true, false, true},
      {L"paste", true, false, true},
      {L"pasteAndMatchStyle", true, false, true},
      {L"selectAll", true, false, true},
      {L"undo", true, false, true},
      {L"redo", true, false, true},
      {L"emoji", false, false, false},
      {L"inspectElement", false, false, true},
      {L"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contextMenuKeeps(c.name, true, false), c.inField) << c.name;
    EXPECT_EQ(contextMenuKeeps(c.name, false, false), c.elsewhere) << c.name;
    EXPECT_EQ(contextMenuKeeps(c.name, true, true), c.inFieldWithDevTools) << c.name;
  }
}

}  // namespace
}  // namespace varnok::shell
