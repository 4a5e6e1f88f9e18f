/*
 * Keeps the signed list of content servers on disk, turns it into the ordered hosts that downloads
 * may use, and builds the HTTP clients for reaching them. A refresh fetches the list and hands its
 * body to take, which decodes it, has it accepted against the registry and the key, and then
 * writes the file. The accepted list is not held in memory: current reads and checks the file
 * again on each call and falls back to the built-in hosts. One mutex covers both take and current,
 * so a reader never overlaps a write made through the same object.
 */
#include "hosts/content_hosts.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/files.h"
#include "config/deployment.h"
#include "hosts/host_list.h"
#include "log/log.h"
#include "selfupdate/replace_launcher.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "settings/settings.h"
#include "service/update_service.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeptName = "content_hosts.json";
constexpr const char* kReportContext = "content_hosts";

// The content hosts' trust: normal verification, the development root where the deployment has one, no pins.
HttpClientOptions contentHostOptions(bool http2) {
  return HttpClientOptions{.pinnedKeyHashes = {}, .extraRootCertPem = deployment().extraRootCertPem, .http2 = http2};
}

}  // namespace

HostListTrust deployedHostListTrust() {
  return HostListTrust{launcherSignerKey(), deployment().contentHosts, deployment().contentHostsAllowHttp};
}

ContentHosts::ContentHosts(const platform::Folders& folders, platform::Registry& registry, HostListTrust trust)
    : folders_(folders), registry_(registry), trust_(std::move(trust)) {}

fs::path ContentHosts::keptPath() const { return launcherDataFolder(folders_) / kKeptName; }

Status ContentHosts::refresh(const UpdateService& service) {
  auto response = service.client.fetch({.url = service.baseURL + endpoints::kContentHosts});
  if (!response) {
    logf("Список серверов контента не получен: {}", response.error().text());
    return fail(response.error());
  }
  if (response->status != 200) {
    logf("Список серверов контента не получен: статус {}", response->status);
    return fail(fmt::format("сервис не отдал список серверов контента: статус {}", response->status));
  }
  // Capturing the service by reference is enough, because take calls the reporter before it
  // returns and doesn't store it.
  return take(response->body, [&service](const Error& refusal) {
    service.report(kReportContext, "Список серверов контента отклонён", &refusal);
  });
}

Status ContentHosts::take(std::string_view body, const std::function<void(const Error& refusal)>& report) {
  std::lock_guard lock(mutex_);
  auto refuse = [&](Error error) -> Status {
    logf("Список серверов контента отклонён: {}", error.text());
    // Refusals are told apart by their text, remembered for this object's lifetime. The reporter
    // runs with the mutex held, so it must not call take or current on the same object.
    if (reported_.insert(error.text()).second && report) report(error);
    return fail(std::move(error));
  };
  auto list = decodeHostList(body);
  if (!list) return refuse(list.error());
  if (auto accepted = acceptHostList(registry_, *list, trust_.publicKeyHex); !accepted) return refuse(accepted.error());
  // Written beside its place and renamed over it, so the kept list is always a whole one.
  const fs::path kept = keptPath();
  const fs::path partial = partialBeside(kept);
  Status written = makeDirs(kept.parent_path(), fs::perms(0700));
  // The body is kept exactly as served, so current can decode and check the same text again.
  if (written) written = writeWholeFile(partial, body, fs::perms(0600));
  if (written) written = placeFile(partial, kept);
  // A failed save is returned to the caller but doesn't go through refuse, so it is logged and not
  // reported.
  if (!written) {
    logf("Список серверов контента не сохранён: {}", written.error().text());
    return written;
  }
  logf("Принят список серверов контента: серийный номер {}, серверов {}", list->serial, list->hosts.size());
  // Such hosts stay in the kept file and are only logged here; current filters them out.
  for (const ContentHost& host : list->hosts)
    if (!trust_.allowHttp && host.url.starts_with("http:"))
      logf("Сервер контента {} без TLS не используется: сборка не разрешает http", host.url);
  return {};
}

std::vector<ContentHost> ContentHosts::current() const {
  auto usable = [this](std::vector<ContentHost> hosts) {
    // The colon matters: "https:" doesn't start with "http:", so only plain http hosts are
    // removed.
    std::erase_if(hosts, [this](const ContentHost& host) { return !trust_.allowHttp && host.url.starts_with("http:"); });
    // Stable, so hosts A, B, C with priorities 5, 1, 5 come out as B, A, C.
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const ContentHost& a, const ContentHost& b) { return a.priority < b.priority; });
    return hosts;
  };
  std::lock_guard lock(mutex_);
  auto text = readWholeFile(keptPath());
  Result<HostList> kept = text ? decodeHostList(*text) : Result<HostList>(fail(text.error()));
  if (kept)
    if (auto holds = checkKeptHostList(registry_, *kept, trust_.publicKeyHex); !holds) kept = fail(holds.error());
  if (!kept) {
    // A missing file is normal before the first accepted list, so only a file that exists but
    // can't be used is logged.
    if (pathStatus(keptPath()).exists())
      logf("Сохранённый список серверов контента не используется: {}", kept.error().text());
    return usable(trust_.builtIn);
  }
  std::vector<ContentHost> hosts = usable(std::move(kept->hosts));
  // A kept list can be emptied by the filter too: if its one host is plain http and http isn't
  // allowed, the built-in hosts are used.
  return hosts.empty() ? usable(trust_.builtIn) : hosts;
}

std::unique_ptr<HttpClient> createContentHostClient() { return std::make_unique<HttpClient>(contentHostOptions(true)); }

HttpClient& contentHostClient() {
  // A local static is initialised once even when threads race to the first call, and releasing the
  // pointer means no destructor runs at exit.
  static HttpClient* const client = createContentHostClient().release();
  return *client;
}

HttpClient& bulkContentHostClient() {
  static HttpClient* const client = new HttpClient(contentHostOptions(false));
  return *client;
}

}  // namespace varnok
