// Adapter records from the IP Helper API (GetAdaptersAddresses).
#include "netdetect/netdetect.h"

#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "base/win32.h"

namespace orvel::netdetect {
namespace {

// Copies the adapter list of the IP Helper API into Adapter records. ListAdapters asks for the
// needed size, has the list written into one buffer and walks its linked adapter, DNS and unicast
// entries. Strings and addresses are copied out, so the result does not depend on the buffer.
constexpr ULONG kIncludePrefix = 0x10;  // GAA_FLAG_INCLUDE_PREFIX

// A null, empty or oversized address yields an AF_UNSPEC entry, which still takes its place in the
// adapter's list.
sockaddr_storage ToStorage(const SOCKET_ADDRESS& address) {
  sockaddr_storage ss{};
  ss.ss_family = AF_UNSPEC;
  if (address.lpSockaddr != nullptr && address.iSockaddrLength > 0 &&
      static_cast<std::size_t>(address.iSockaddrLength) <= sizeof(ss)) {
    std::memcpy(&ss, address.lpSockaddr, static_cast<std::size_t>(address.iSockaddrLength));
  }
  return ss;
}

}  // namespace

Result<std::vector<Adapter>> ListAdapters() {
  ULONG size = 0;
  ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, kIncludePrefix, nullptr, nullptr, &size);
  // With no buffer given, an overflow is the expected answer and carries the size.
  if (rc != ERROR_BUFFER_OVERFLOW) {
    return Failf("GetAdaptersAddresses sizing: {}", win::ErrorText(rc));
  }
  // The list holds pointers into itself; an 8-byte aligned buffer of the reported size.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  // The element count was rounded up: a size of 1001 gives 126 elements, or 1008 bytes.
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  rc = ::GetAdaptersAddresses(AF_UNSPEC, kIncludePrefix, nullptr, first, &size);
  if (rc != ERROR_SUCCESS) return Failf("GetAdaptersAddresses: {}", win::ErrorText(rc));

  std::vector<Adapter> adapters;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    Adapter adapter;
    adapter.if_type = a->IfType;
    // Windows numbers these states as RFC 2863 does, so the value matches the kOper constants
    // directly.
    adapter.oper_status = static_cast<int>(a->OperStatus);
    if (a->Description != nullptr) adapter.description = win::WideToUtf8(a->Description);
    if (a->FriendlyName != nullptr) adapter.friendly_name = win::WideToUtf8(a->FriendlyName);
    for (const IP_ADAPTER_DNS_SERVER_ADDRESS* d = a->FirstDnsServerAddress; d != nullptr;
         d = d->Next) {
      adapter.dns_servers.push_back(ToStorage(d->Address));
    }
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      adapter.unicast_addresses.push_back(ToStorage(u->Address));
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace orvel::netdetect
