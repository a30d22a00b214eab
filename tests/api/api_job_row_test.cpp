// The job row of the JSON API, written once: the bytes written directly
// (the daemon's job lists) are the bytes of the row built as a JSON value
// and dumped (qadmin's and plotq's documents), and a value not known is
// null or left out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/api_json.h"

namespace {

using nlohmann::json;

std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

api::JobRow plain_row() {
  return api::JobRow({.position = 1,
                      .id = 7,
                      .name = "J",
                      .comment = "c",
                      .state = "active",
                      .released = true,
                      .priority = 50,
                      .copies = 2,
                      .media = 1});
}

TEST(ApiJobRow, TheDaemonsBytesAreTheRowDumped) {
  std::vector<api::JobRow> rows;
  rows.push_back(plain_row());  // nothing but the record's facts
  api::JobRow full = plain_row();
  full.size = 2000;
  full.submitted = "2023-11-14T22:13:20Z";
  full.owner = "ann (uid 1000)";
  full.progress = api::JobProgress{
      .copy = 2, .copies_done = 1, .copy_offset = 500, .bytes = 1500, .total = 2000, .percent = 74.96};
  rows.push_back(full);
  api::JobRow held = plain_row();
  held.facts.state = "held";
  held.facts.released = false;
  held.hold_reason = "out of paper";
  held.hold_time = "2023-11-14T22:13:21Z";
  held.owner = "";
  rows.push_back(held);
  // Texts the JSON library escapes or replaces: quote, backslash, control
  // bytes, UTF-8 and bytes that are not UTF-8.
  const std::string hostile = "q\" b\\ \x01\x1f\x7f \xC3\xA9 \xFF\xFE";
  api::JobRow odd = plain_row();
  odd.facts.name = hostile;
  odd.facts.comment = hostile;
  odd.owner = hostile;
  rows.push_back(odd);
  for (const api::JobRow& r : rows) {
    SCOPED_TRACE(r.facts.name);
    std::string out;
    api::put_job_row(out, r);
    EXPECT_EQ(out, dumped(api::job_row_json(r)));
    EXPECT_TRUE(json::accept(out));
  }
  std::string out;
  api::put_job_row(out, full);
  EXPECT_EQ(
      out,
      R"j({"comment":"c","copies":2,"hold_reason":null,"hold_time":null,"id":7,"media":1,"name":"J",)j"
      R"j("owner":"ann (uid 1000)","position":1,"priority":50,"progress":{"bytes":1500,"copies_done":1,)j"
      R"j("copy":2,"copy_offset":500,"percent":75.0,"total":2000},"released":true,"size":2000,)j"
      R"j("state":"active","submitted":"2023-11-14T22:13:20Z"})j");
}

TEST(ApiJobRow, ValuesNotKnownAreNullOrLeftOut) {
  EXPECT_EQ(dumped(api::job_row_json(plain_row())),
            R"j({"comment":"c","copies":2,"hold_reason":null,"hold_time":null,"id":7,"media":1,"name":"J",)j"
            R"j("owner":null,"position":1,"priority":50,"progress":null,"released":true,"size":null,)j"
            R"j("state":"active","submitted":null})j");
  EXPECT_EQ(dumped(api::job_row_json(plain_row(), api::Unknown::kLeftOut)),
            R"j({"comment":"c","copies":2,"id":7,"media":1,"name":"J","position":1,"priority":50,)j"
            R"j("released":true,"state":"active"})j");
}

}  // namespace
