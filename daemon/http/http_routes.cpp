// The HTTP listener's route table and answers.
#include "http_routes.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "accounting.h"
#include "http_assets.h"
#include "text.h"

namespace vd {
namespace {

// The status code the library wrote for the request on this thread.
thread_local int t_status = 0;

// True for <pre>NAME/jobs with a name of at least one byte, which queue
// gets.
bool queue_jobs(std::string_view path, std::string_view pre, std::string_view& queue) {
  constexpr std::string_view post = "/jobs";
  // The length is tested first: in "/api/queues/jobs" the prefix and the suffix share a slash, so
  // both tests would pass and the subtraction below would wrap. Its 16 bytes are fewer than the 12
  // + 5 needed. "/api/queues//jobs" has exactly 17 and fails for its empty name.
  if (path.size() <= pre.size() + post.size() || !path.starts_with(pre) || !path.ends_with(post))
    return false;
  // A view into path, valid only while path's bytes are. For "/api/queues/lp0/jobs" it is 20 - 12
  // - 5 = 3 bytes, "lp0".
  queue = path.substr(pre.size(), path.size() - pre.size() - post.size());
  return true;
}

void json(httplib::Response& res, int code, const std::string& body) {
  res.status = code;
  res.set_content(body, "application/json");
}

void text(httplib::Response& res, int code, const std::string& body) {
  res.status = code;
  res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace

// route takes the first entry that matches. The entry ending in a slash is a prefix for
// queue_jobs, so "/api/queues/" by itself matches nothing here and is answered 404.
const HttpRoutes::Route HttpRoutes::kRoutes[] = {
    {"/", Match::kExact, &HttpRoutes::page},
    {"/index.html", Match::kExact, &HttpRoutes::page},
    {"/metrics", Match::kExact, &HttpRoutes::metrics},
    {"/api/node", Match::kExact, &HttpRoutes::api_node},
    {"/api/queues", Match::kExact, &HttpRoutes::api_queues},
    {"/api/users", Match::kExact, &HttpRoutes::api_users},
    {"/api/accounting", Match::kExact, &HttpRoutes::accounting},
    {"/api/queues/", Match::kQueueJobs, &HttpRoutes::api_jobs},
};

HttpRoutes::HttpRoutes(const HttpConfig& cfg, HttpServer::SnapshotFn snapshot, const HttpTally& tally)
    : cfg_(cfg), snapshot_(std::move(snapshot)), tally_(tally) {
  httplib::Headers h;
  for (const auto& [k, v] : kSecurityHeaders) h.emplace(k, v);
  set_default_headers(h);
  set_payload_max_length(0);
  // Returning Handled for each request ends the library's own routing, so route alone decides on
  // the answer.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    route(req, res);
    return HandlerResponse::Handled;
  });
  // Called for error statuses. Answers from route already have a body and keep it; a refusal by
  // the library with an empty body gets its number as text, such as "414" and a newline.
  set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
  });
  // The logger runs on the thread that writes the answer, which is how the code gets back to
  // answer through the thread-local.
  set_logger([](const httplib::Request&, const httplib::Response& res) { t_status = res.status; });
}

int HttpRoutes::answer(ConnStream& strm) {
  // A worker thread answers many connections; without the reset, one that ended early would report
  // the code of the request before it.
  t_status = 0;
  bool closed = false;
  // The true asks the library to close after this answer, which keeps to one request per
  // connection.
  process_request(strm, true, closed, nullptr);
  return t_status;
}

void HttpRoutes::route(const httplib::Request& req, httplib::Response& res) {
  // The length is compared as text, so "0" passes and anything else, even "00", is refused. A
  // Transfer-Encoding header is refused whatever its value.
  if (req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
    text(res, 413, "GET and HEAD take no request body\n");
    return;
  }
  std::string_view target = req.target;
  std::string path;
  // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
  // path. The routes compare against the decoded path.
  if (!percent_decode(target.substr(0, target.find('?')), path)) {
    text(res, 400, "malformed percent escape in the path\n");
    return;
  }
  if (const HttpAsset* a = find_asset(path)) {
    res.set_content(a->body.data(), a->body.size(), std::string(a->content_type));
    // The assets change only with the program; the page is never cached.
    res.set_header("Cache-Control", "max-age=300");
    return;
  }
  for (const Route& r : kRoutes) {
    std::string_view arg;
    // arg points into path, which lives until the answer is made. target is handed on still
    // encoded, because accounting splits the query off itself.
    if (r.match == Match::kExact ? path == r.path : queue_jobs(path, r.path, arg)) {
      (this->*(r.answer))(target, arg, res);
      return;
    }
  }
  // Unknown paths below /api/ get a JSON error, so API clients can parse their 404 like other
  // answers.
  if (path.starts_with("/api/"))
    no_resource(target, {}, res);
  else
    text(res, 404, "404 Not Found\n");
}

void HttpRoutes::page(std::string_view, std::string_view, httplib::Response& res) {
  res.set_content(render_page(snapshot_()), "text/html; charset=utf-8");
}

void HttpRoutes::metrics(std::string_view, std::string_view, httplib::Response& res) {
  NodeSnapshot s = snapshot_();
  res.set_content(render_metrics(s, tally_.counters()), "text/plain; version=0.0.4; charset=utf-8");
}

void HttpRoutes::api_node(std::string_view, std::string_view, httplib::Response& res) {
  json(res, 200, render_node_json(snapshot_()));
}

void HttpRoutes::api_queues(std::string_view, std::string_view, httplib::Response& res) {
  json(res, 200, render_queues_json(snapshot_()));
}

void HttpRoutes::api_users(std::string_view, std::string_view, httplib::Response& res) {
  json(res, 200, render_users_json(snapshot_()));
}

// queue is already percent-decoded by route. A false result from render_jobs_json is taken to mean
// an unknown queue.
void HttpRoutes::api_jobs(std::string_view, std::string_view queue, httplib::Response& res) {
  std::string out;
  if (render_jobs_json(snapshot_(), std::string(queue), out))
    json(res, 200, out);
  else
    json(res, 404, "{\"error\":\"no such queue\"}\n");
}

void HttpRoutes::no_resource(std::string_view, std::string_view, httplib::Response& res) {
  json(res, 404, "{\"error\":\"no such resource\"}\n");
}

// /api/accounting: the records the checked parameters select, one more
// than asked read to tell whether others follow. Without an accounting
// source the path is not a resource.
void HttpRoutes::accounting(std::string_view target, std::string_view, httplib::Response& res) {
  if (!cfg_.accounting) return no_resource(target, {}, res);
  const std::size_t qm = target.find('?');
  AccountingQuery q;
  std::string err;
  // Without a question mark the parser gets an empty query; otherwise it gets what follows the
  // first one.
  if (!parse_accounting_query(qm == std::string_view::npos ? "" : target.substr(qm + 1), q, err)) {
    // dump() adds the quotes and escapes the message, so quotes inside it cannot break the JSON.
    json(res, 400, "{\"error\":" + nlohmann::json(err).dump() + "}\n");
    return;
  }
  std::vector<AccountingRecord> rs;
  if (!cfg_.accounting(q.since, q.queue, q.after, q.limit + 1, rs)) {
    json(res, 503, "{\"error\":\"the store cannot be read\"}\n");
    return;
  }
  // With a limit of 50, 51 records are asked for: 51 back means that more follow and the extra one
  // is dropped, 50 or fewer means the end.
  const bool more = rs.size() > static_cast<std::size_t>(q.limit);
  if (more) rs.pop_back();
  if (q.csv)
    res.set_content(render_accounting_csv(rs), "text/csv; charset=utf-8; header=present");
  else
    json(res, 200, render_accounting_json(rs, more, q.after));
}

}  // namespace vd
