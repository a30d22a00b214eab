// Accounting records written out: CSV rows, the API's JSON, and the checked
// parameters of /api/accounting.
#include "accounting.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "text.h"

namespace vd {
namespace {

// Turns accounting records into CSV or JSON text and checks the query parameters that choose them.
// Both outputs share the time and UTF-8 conversions, but each spells out its columns by itself:
// this list heads the CSV, accounting_csv_row writes values in the same order, and
// render_accounting_json names its own keys. A new column has to go into all three. The query
// parser tests each value with a small strict helper before storing it.
constexpr std::string_view kColumns[] = {"record",    "node",    "queue", "id",      "serial",
                                         "name",      "owner",   "bytes", "copies",  "media",
                                         "submitted", "started", "ended", "outcome", "reason"};

// A time of 0 or less counts as not known and gives an empty text.
std::string when(std::time_t t) {
  return t > 0 ? iso_time_text(static_cast<std::int64_t>(t)) : std::string();
}

// Appends one text cell. The order matters: the formula guard may add a character in front, and
// quoting then wraps the result. So =A,"B" first becomes '=A,"B" and is written as "'=A,""B""".
void csv_text(std::string& out, std::string_view raw) {
  std::string t = utf8_text(raw);
  if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t'))
    t.insert(t.begin(), '\'');
  if (t.find_first_of(",\"\r\n") == std::string::npos) {
    out += t;
    return;
  }
  out += '"';
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Takes the whole text as a decimal number from lo to hi, both included; out is left alone on
// failure. INT64_MAX has 19 digits, so longer text is refused at once, and from_chars reports a
// 19-digit value that overflows. The end check refuses trailing characters, as in 12x.
bool parse_int(std::string_view v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (v.empty() || v.size() > 19) return false;
  std::int64_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) return false;
  out = n;
  return true;
}

// Unix seconds, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC).
bool parse_time(std::string_view v, std::time_t& out) {
  std::int64_t n = 0;
  // Without a dash the text is taken as seconds, so 2024 means 2024 seconds after the epoch, not a
  // year.
  if (v.find('-') == std::string_view::npos) {
    if (!parse_int(v, 0, 253402300799, n)) return false;  // up to the year 9999
    out = static_cast<std::time_t>(n);
    return true;
  }
  // The length picks the pattern and keeps v[i] within bounds below; once the pattern matches, num
  // can rely on finding digits.
  if (v.size() != 10 && v.size() != 20) return false;
  const std::string_view fmt = v.size() == 10 ? "dddd-dd-dd" : "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < fmt.size(); ++i)
    if (fmt[i] == 'd' ? (v[i] < '0' || v[i] > '9') : v[i] != fmt[i]) return false;
  auto num = [&](std::size_t at, std::size_t len) {
    int x = 0;
    for (std::size_t i = at; i < at + len; ++i) x = x * 10 + (v[i] - '0');
    return x;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  if (v.size() == 20) {
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
  }
  // These ranges must be tested before timegm, which would carry minute 60 into the next hour
  // without changing the day or month compared below.
  if (tm.tm_year < 70 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 59)
    return false;
  // timegm rewrites tm, so the fields as given are kept: 2023-02-29 comes back as 1 March and no
  // longer matches.
  const std::tm given = tm;
  const std::time_t t = timegm(&tm);
  // timegm normalises 31 February into March: such a date is no date.
  if (t < 0 || tm.tm_mday != given.tm_mday || tm.tm_mon != given.tm_mon) return false;
  out = t;
  return true;
}

// A queue name as the node takes one: 1 to 16 printable characters, no
// blank, no comma.
bool queue_name_ok(std::string_view n) {
  if (n.empty() || n.size() > 16) return false;
  for (char c : n) {
    // Unsigned, so that bytes from 0x80 up are refused as too high rather than read as negative
    // where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ',') return false;
  }
  return true;
}

}  // namespace

std::string accounting_csv_header() {
  std::string out;
  for (std::string_view c : kColumns) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// The record number goes first without a comma; both helpers below put one before their value.
// Numbers skip csv_text, so a negative one gets no leading apostrophe.
std::string accounting_csv_row(const AccountingRecord& r) {
  std::string out = std::to_string(r.record);
  auto field = [&](std::string_view text) {
    out += ',';
    csv_text(out, text);
  };
  auto number = [&](std::int64_t n) {
    out += ',';
    out += std::to_string(n);
  };
  field(r.node);
  field(r.queue);
  number(r.id);
  number(r.serial);
  field(r.name);
  field(r.owner);
  number(r.bytes);
  number(r.copies);
  number(r.media);
  field(when(r.submitted));
  field(when(r.started));
  field(when(r.ended));
  field(outcome_name(r.outcome));
  field(r.reason);
  return out;
}

// Parameters that are absent leave q as it was. Values are stored as they are read, so after a
// failure q may hold some of them.
bool parse_accounting_query(std::string_view query, AccountingQuery& q, std::string& err) {
  bool seen[5] = {};
  // The position here indexes seen and selects the switch case below, so all three must change
  // together.
  constexpr std::string_view kNames[] = {"since", "queue", "after", "limit", "format"};
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in a&&b or after a last &, are passed over.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key, value;
    // Splitting comes before decoding, so %26 and %3D in a value stay part of it. A pair without =
    // is malformed.
    if (eq == std::string_view::npos || !percent_decode(pair.substr(0, eq), key) ||
        !percent_decode(pair.substr(eq + 1), value)) {
      err = "malformed parameter";
      return false;
    }
    std::size_t k = 0;
    while (k < std::size(kNames) && kNames[k] != key) ++k;
    if (k == std::size(kNames)) {
      err = "unknown parameter (since, queue, after, limit and format are known)";
      return false;
    }
    // The key is compared decoded, so a repeat spelled with percent escapes is caught as well.
    if (seen[k]) {
      err = "parameter " + key + " given twice";
      return false;
    }
    seen[k] = true;
    std::int64_t n = 0;
    switch (k) {
      case 0:
        if (!parse_time(value, q.since)) {
          err = "since: Unix seconds, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ";
          return false;
        }
        break;
      case 1:
        // An empty name is refused here; every queue is asked for by leaving the parameter out.
        if (!queue_name_ok(value)) {
          err = "queue: a queue name (1 to 16 printable characters, no blank or comma)";
          return false;
        }
        q.queue = value;
        break;
      case 2:
        if (!parse_int(value, 0, INT64_MAX, n)) {
          err = "after: a record number";
          return false;
        }
        q.after = n;
        break;
      case 3:
        if (!parse_int(value, 1, AccountingQuery::kMaxLimit, n)) {
          err = "limit: 1 to " + std::to_string(AccountingQuery::kMaxLimit);
          return false;
        }
        q.limit = static_cast<int>(n);
        break;
      default:
        if (value != "json" && value != "csv") {
          err = "format: json or csv";
          return false;
        }
        q.csv = value == "csv";
        break;
    }
  }
  return true;
}

// Paging relies on rs being in ascending record order, since next_after is taken from the last
// one: after 100, records 101 and 105 give 105, and no records give 100 again.
std::string render_accounting_json(const std::vector<AccountingRecord>& rs, bool more, std::int64_t after) {
  using nlohmann::json;
  // Made an array explicitly, so that no records give [] and not null.
  json list = json::array();
  auto time_or_null = [](std::time_t t) { return t > 0 ? json(when(t)) : json(nullptr); };
  for (const auto& r : rs)
    list.push_back({{"record", r.record},
                    {"node", utf8_text(r.node)},
                    {"queue", utf8_text(r.queue)},
                    {"id", r.id},
                    {"serial", r.serial},
                    {"name", utf8_text(r.name)},
                    {"owner", utf8_text(r.owner)},
                    {"bytes", r.bytes},
                    {"copies", r.copies},
                    {"media", r.media},
                    {"submitted", time_or_null(r.submitted)},
                    {"started", time_or_null(r.started)},
                    {"ended", time_or_null(r.ended)},
                    {"outcome", outcome_name(r.outcome)},
                    {"reason", utf8_text(r.reason)}});
  const json o = {{"records", list}, {"more", more}, {"next_after", rs.empty() ? after : rs.back().record}};
  // With the replace handler, invalid UTF-8 is substituted; the default handler would throw.
  return o.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// No records give the header line alone. Unlike the JSON, this carries no paging fields; the
// record column of the last row serves as the next after.
std::string render_accounting_csv(const std::vector<AccountingRecord>& rs) {
  std::string out = accounting_csv_header() + "\r\n";
  for (const auto& r : rs) out += accounting_csv_row(r) + "\r\n";
  return out;
}

}  // namespace vd
