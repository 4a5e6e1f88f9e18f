/*
 * Describes the machine: a number for the root file system, the network interfaces and the os/arch
 * text. The first two ask the system on each call and fail with errno's text; the last is fixed
 * when the program is built.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/linux_platform.h"

namespace varnok::platform::linux_impl {

Result<std::uint32_t> LinuxMachine::systemVolumeSerial() {
  struct statfs info {};
  if (statfs("/", &info) != 0) return fail(errnoText());
  // The file-system id is this system's nearest thing to a volume serial number.
  std::uint32_t serial;
  // Keeps only the first four bytes of the id, copied as raw memory because the fields of fsid_t
  // are not meant to be named.
  std::memcpy(&serial, &info.f_fsid, sizeof serial);
  return serial;
}

Result<std::vector<NetworkInterface>> LinuxMachine::networkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(errnoText());
  std::vector<NetworkInterface> out;
  // The link-layer entries come in interface-index order, the system's own order.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface also has an entry for each of its IP addresses; skipping those lists it once.
    // The address pointer may be null.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetworkInterface item;
    item.name = a->ifa_name;
    item.up = (a->ifa_flags & IFF_UP) != 0;
    item.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    item.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    out.push_back(std::move(item));
  }
  // Only now: the names and addresses copied above point into this list.
  freeifaddrs(list);
  return out;
}

std::string LinuxMachine::osInfo() const {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__i386__)
  return "linux/386";
#else
  return "linux/unknown";
#endif
}

}  // namespace varnok::platform::linux_impl
