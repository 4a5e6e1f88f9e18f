// winsock2 must come before windows.h for the adapter list's headers.
#include <winsock2.h>

#include <iphlpapi.h>

#include "platform/windows/win_text.h"
#include "platform/windows/windows_platform.h"

namespace varnok::platform::windows_impl {

// Just the serial is asked for; the null and zero arguments skip the label, flags and file system
// name.
Result<std::uint32_t> WindowsMachine::systemVolumeSerial() {
  DWORD serial = 0;
  if (!GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
    return fail(systemErrorText(GetLastError()));
  return static_cast<std::uint32_t>(serial);
}

Result<std::vector<NetworkInterface>> WindowsMachine::networkInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  const ULONG everyFamily = 0;  // IPv4 and IPv6 adapters alike
  // On overflow the call writes the needed size into `size`: if 20000 bytes are needed, the second
  // pass resizes from 16384 to 20000. Adapters may appear between calls, hence a third try.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(everyFamily, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != ERROR_SUCCESS) return fail(systemErrorText(rc));
  std::vector<NetworkInterface> out;
  // The entries and the strings they point to live inside `buffer`, so everything kept is copied
  // out before it goes away.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    NetworkInterface item;
    item.name = narrow(a->FriendlyName ? a->FriendlyName : L"");
    item.up = a->OperStatus == IfOperStatusUp;
    item.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // An adapter without a hardware address has length 0 and gives an empty list.
    item.hardwareAddress.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    out.push_back(std::move(item));
  }
  return out;
}

std::string WindowsMachine::osInfo() const { return "windows/amd64"; }

}  // namespace varnok::platform::windows_impl
