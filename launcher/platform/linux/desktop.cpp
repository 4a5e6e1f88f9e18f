#include <gio/gio.h>

#include <cstring>

#include "platform/linux/linux_platform.h"

namespace varnok::platform::linux_impl {
namespace {

// Opens the address with the user's default handler. A launcher run as root for a player has GIO's own
// command do it as that player, so the browser or file manager never runs as root.
Status launchUri(const std::string& uri) {
  auto account = playerAccount();
  if (!account) return fail(Error::wrap(uri + " не открыт", account.error()));
  if (*account) {
    LinuxProcesses processes;
    return processes.startDetached(ProcessCommand{
        .program = "gio", .args = {"open", uri}, .env = {}, .workingDir = {}, .hidden = false, .asPlayer = true});
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "не удалось открыть " + uri;
    if (error) g_error_free(error);
    return fail(text);
  }
  return {};
}

}  // namespace

Status LinuxDesktop::openFolder(const fs::path& folder) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(folder).c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "недопустимый путь";
    if (error) g_error_free(error);
    return fail(text);
  }
  std::string copy = uri;
  g_free(uri);
  return launchUri(copy);
}

Status LinuxDesktop::openUrl(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "mailto:"})
    if (g_ascii_strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0) return launchUri(url);
  return fail("адрес не открывается: " + url);
}

}  // namespace varnok::platform::linux_impl

namespace varnok::platform {

// Never destroyed: operations still running on their threads while the process exits go on using it.
Platform& systemPlatform() {
  using namespace linux_impl;
  static auto* folders = new LinuxFolders();
  static auto* registry = new TextRegistry(defaultRegistryFile(*folders));
  static auto* userRegistry = new TextRegistry(userRegistryFile(*folders));
  static auto* systemStore = readSystemStore().release();
  static auto* processes = new LinuxProcesses();
  static auto* machine = new LinuxMachine();
  static auto* desktop = new LinuxDesktop();
  static auto* platform = new Platform{*folders, *registry, *userRegistry, *systemStore, *processes, *machine, *desktop};
  return *platform;
}

}  // namespace varnok::platform
