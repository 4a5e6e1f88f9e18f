#include "single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log/log.h"

namespace varnok::shell {
namespace {

// The later start's knock: a connection to the first one's socket. The first may still be starting.
bool knock(const std::filesystem::path& socket) {
  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
  bool knocked = false;
  for (int attempt = 0; attempt < 50 && !knocked; ++attempt) {
    if (GSocketConnection* connection =
            g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr)) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
      knocked = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  g_object_unref(address);
  g_object_unref(client);
  return knocked;
}

}  // namespace

bool claimFirstInstance(const std::filesystem::path& folder, std::function<void()> present) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  auto socket = folder / "launcher.socket";
  // Open for the rest of the process: the lock lasts as long as the descriptor.
  int lock = open((folder / "launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    logf("⚠️ Блокировка второго запуска недоступна: {}", std::strerror(errno));
    return true;  // never keep the launcher from starting over it
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    if (!knock(socket)) logf("⚠️ Лаунчер уже запущен, но не ответил");
    return false;
  }
  // The lock is ours, so a socket file left there is a dead launcher's.
  std::filesystem::remove(socket, ignored);
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket.c_str());
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    logf("⚠️ Второй запуск не сможет вывести окно вперёд: {}", error->message);
    g_error_free(error);
  }
  g_object_unref(address);
  g_signal_connect_data(
      service, "incoming", G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer present) -> gboolean {
        (*static_cast<std::function<void()>*>(present))();
        return FALSE;
      }),
      new std::function<void()>(std::move(present)),
      [](gpointer present, GClosure*) { delete static_cast<std::function<void()>*>(present); }, GConnectFlags{});
  g_socket_service_start(service);
  return true;  // the service lives as long as the process
}

}  // namespace varnok::shell
