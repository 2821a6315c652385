// WHEA-Logger's events in the System log, read with the event log API: each
// call queries the events since the first call (their time, as the log
// keeps it in UTC) and renders each one's event ID.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: winevt.h needs its types.
#include <winevt.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "telemetry/whea_events.h"

namespace kxstress::telemetry {
namespace {

// Closes a handle on every way out of query(), early returns and skipped events included.
struct EvtCloser {
  void operator()(EVT_HANDLE h) const {
    if (h != nullptr) EvtClose(h);
  }
};
using Evt = std::unique_ptr<std::remove_pointer_t<EVT_HANDLE>, EvtCloser>;

std::string now_utc() {
  SYSTEMTIME t{};
  GetSystemTime(&t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                     t.wSecond, t.wMilliseconds);
}

// Returns the IDs of all matching events, oldest first. An empty list means that nothing matched,
// nullopt that the log could not be read, with the reason in `error`.
std::optional<std::vector<unsigned>> query(const std::wstring& xpath, std::string& error) {
  const Evt q(EvtQuery(nullptr, L"System", xpath.c_str(), EvtQueryChannelPath | EvtQueryForwardDirection));
  if (!q) {
    const DWORD code = GetLastError();
    error = code != 0 ? fmt::format("the System log cannot be queried (EvtQuery: Windows error {})", code)
                      : "the System log cannot be queried (EvtQuery gave no handle and no error: a stub)";
    return std::nullopt;
  }
  // A system context makes EvtRender deliver an event's system properties as an array indexed by
  // the EvtSystem constants.
  const Evt context(EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem));
  if (!context) {
    error = fmt::format("no render context for the System log (Windows error {})", GetLastError());
    return std::nullopt;
  }
  std::vector<unsigned> ids;
  std::vector<char> values;
  for (;;) {
    EVT_HANDLE batch[16];
    DWORD got = 0;
    // EvtNext also returns false at the normal end of the results; only the error code tells that
    // from a failure.
    if (!EvtNext(q.get(), 16, batch, 0, 0, &got)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) return ids;
      error = fmt::format("reading the System log failed (EvtNext: Windows error {})", GetLastError());
      return std::nullopt;
    }
    for (DWORD i = 0; i < got; ++i) {
      // Ownership is taken before anything can skip the event, so `continue` still closes its
      // handle.
      const Evt e(batch[i]);
      DWORD used = 0, count = 0;
      // The first call has no buffer and fails on purpose: it stores the bytes needed in `used`,
      // and the second call fills a buffer of that size.
      EvtRender(context.get(), e.get(), EvtRenderEventValues, 0, nullptr, &used, &count);
      values.assign(used, 0);
      if (used == 0 || !EvtRender(context.get(), e.get(), EvtRenderEventValues, used, values.data(), &used, &count) ||
          count <= EvtSystemEventID)
        continue;
      const auto* v = reinterpret_cast<const EVT_VARIANT*>(values.data());
      if (v[EvtSystemEventID].Type == EvtVarTypeUInt16) ids.push_back(v[EvtSystemEventID].UInt16Val);
    }
  }
}

} // namespace

WheaLog system_whea_log() {
  // The start time is taken once and captured in the filter. Each later call runs the query from
  // that same moment, so its list repeats the earlier events and adds the new ones.
  const std::string since = now_utc();
  std::wstring xpath = L"*[System[Provider[@Name='Microsoft-Windows-WHEA-Logger'] and TimeCreated[@SystemTime>='";
  // The time is plain ASCII, so copying it char by char into the wide string is a correct
  // conversion.
  xpath.append(since.begin(), since.end());
  xpath += L"']]]";
  return [xpath](std::string& error) { return query(xpath, error); };
}

} // namespace kxstress::telemetry
