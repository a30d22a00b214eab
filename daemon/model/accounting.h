// Accounting records as the daemon writes them out: a CSV row (the
// accounting log and the API's CSV), the API's JSON, and the parameters of
// /api/accounting.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace vd {

// The CSV header line (no line end): the columns of accounting_csv_row.
std::string accounting_csv_header();
// One record as a CSV row (no line end). Texts are valid UTF-8, quoted when
// they hold a comma, quote or line end; a text that a spreadsheet would
// take for a formula (=, +, -, @) is written with a leading '. Times are
// ISO 8601 UTC, empty when not known.
std::string accounting_csv_row(const AccountingRecord& r);

// The parameters of /api/accounting, checked.
struct AccountingQuery {
  static constexpr int kMaxLimit = 10000;
  std::time_t since = 0;   // records that ended at or after this
  std::string queue;       // empty: every queue
  std::int64_t after = 0;  // records numbered above this (paging)
  int limit = 1000;        // at most this many, 1 to kMaxLimit
  bool csv = false;
};

// Parses the query string of a request target (the part after '?', without
// it): since=TIME (Unix seconds, or YYYY-MM-DD, or YYYY-MM-DDTHH:MM:SSZ),
// queue=NAME, after=N, limit=N, format=json|csv; each at most once. false
// with err set on an unknown, repeated, malformed or out-of-range
// parameter.
bool parse_accounting_query(std::string_view query, AccountingQuery& q, std::string& err);

// The answer as JSON: {"records": [...], "more": bool, "next_after": N}.
// more: limit records came and others may follow (ask again with
// after=next_after; next_after is after when there are none).
std::string render_accounting_json(const std::vector<AccountingRecord>& rs, bool more, std::int64_t after);
// The answer as CSV: the header, then one row per record, each line ended
// with CRLF.
std::string render_accounting_csv(const std::vector<AccountingRecord>& rs);

}  // namespace vd
