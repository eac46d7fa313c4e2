// The IPv4 TCP table through the IP Helper API, bound by name on first use.
#include <windows.h>

#include <cstring>

#include "base/win32.h"
#include "netutil/netutil.h"

namespace orvel::netutil {
namespace {

static_assert(sizeof(TcpRow) == 20, "a row as the IP Helper API lays it out");

using GetTcpTableFn = DWORD(WINAPI*)(void* table, ULONG* size, BOOL order);
using SetTcpEntryFn = DWORD(WINAPI*)(TcpRow* row);

struct IpHelper {
  GetTcpTableFn get_tcp_table = nullptr;
  SetTcpEntryFn set_tcp_entry = nullptr;
  DWORD get_error = 0;
  DWORD set_error = 0;
};

const IpHelper& Functions() {
  static const IpHelper f = [] {
    IpHelper h;
    h.get_tcp_table = win::BindSystemFunction<GetTcpTableFn>(L"iphlpapi.dll", "GetTcpTable");
    if (h.get_tcp_table == nullptr) h.get_error = ::GetLastError();
    h.set_tcp_entry = win::BindSystemFunction<SetTcpEntryFn>(L"iphlpapi.dll", "SetTcpEntry");
    if (h.set_tcp_entry == nullptr) h.set_error = ::GetLastError();
    return h;
  }();
  return f;
}

class IpHelperTcpTable final : public TcpTable {
  static constexpr int kReadAttempts = 5;
  // Room for a few more rows than were asked for, so that a table that grows a little does not
  // need another round.
  static constexpr ULONG kReadSlack = 16 * sizeof(TcpRow);

 public:
  Result<std::vector<TcpRow>> Read() override {
    rows_.clear();
    const IpHelper& f = Functions();
    if (f.get_tcp_table == nullptr) return Fail(win::SystemError(f.get_error));
    // The table can grow between asking for its size and reading it (connections come and go
    // all the time); the read then asks for a bigger buffer, and is made again with one.
    std::vector<unsigned char> buffer;
    ULONG size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < kReadAttempts && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      buffer.resize(size);
      rc = f.get_tcp_table(buffer.empty() ? nullptr : buffer.data(), &size, FALSE);
      if (rc == ERROR_INSUFFICIENT_BUFFER) size += kReadSlack;
    }
    if (rc != NO_ERROR) return Fail(win::SystemError(rc));
    if (buffer.size() < 4) return rows_;
    std::uint32_t count = 0;
    std::memcpy(&count, buffer.data(), 4);
    std::size_t room = (buffer.size() - 4) / sizeof(TcpRow);
    if (count > room) count = static_cast<std::uint32_t>(room);
    rows_.resize(count);
    if (count > 0) std::memcpy(rows_.data(), buffer.data() + 4, count * sizeof(TcpRow));
    return rows_;
  }

  Result<> Reset(std::size_t index) override {
    if (index >= rows_.size()) return Fail(win::SystemError(ERROR_INVALID_PARAMETER));
    const IpHelper& f = Functions();
    if (f.set_tcp_entry == nullptr) return Fail(win::SystemError(f.set_error));
    TcpRow row = rows_[index];
    row.DwState = kTcpStateDeleteTcb;
    DWORD rc = f.set_tcp_entry(&row);
    if (rc != NO_ERROR) return Fail(win::SystemError(rc));
    return Ok();
  }

 private:
  std::vector<TcpRow> rows_;  // the last table read
};

}  // namespace

std::unique_ptr<TcpTable> NewSystemTcpTable() { return std::make_unique<IpHelperTcpTable>(); }

}  // namespace orvel::netutil
