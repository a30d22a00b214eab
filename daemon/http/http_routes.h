// The HTTP listener's answers: the library's parser set up for the view
// (security headers, no request body, plain error bodies) and the route
// table of the page, the assets, the JSON API and the metrics.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "http_server.h"
#include "http_stream.h"
#include "http_tally.h"

namespace vd {

class HttpRoutes final : public httplib::Server {
 public:
  // cfg and tally outlive the routes; snapshot is called for every request
  // that shows the node.
  HttpRoutes(const HttpConfig& cfg, HttpServer::SnapshotFn snapshot, const HttpTally& tally);
  HttpRoutes(const HttpRoutes&) = delete;
  HttpRoutes& operator=(const HttpRoutes&) = delete;

  // Parses the one request strm holds and writes its answer: the status
  // code written, 0 when none was (the connection ended first).
  int answer(ConnStream& strm);

 private:
  // Answers one request: an asset, else by the route table.
  void route(const httplib::Request& req, httplib::Response& res);

  // The routes: a path, or the jobs of a queue (/api/queues/NAME/jobs), and
  // the answer. A path not in the table is answered 404.
  enum class Match { kExact, kQueueJobs };
  using Answer = void (HttpRoutes::*)(std::string_view target, std::string_view queue,
                                      httplib::Response& res);
  struct Route {
    std::string_view path;
    Match match;
    Answer answer;
  };
  static const Route kRoutes[];

  void page(std::string_view, std::string_view, httplib::Response& res);
  void metrics(std::string_view, std::string_view, httplib::Response& res);
  void api_node(std::string_view, std::string_view, httplib::Response& res);
  void api_queues(std::string_view, std::string_view, httplib::Response& res);
  void api_users(std::string_view, std::string_view, httplib::Response& res);
  void api_jobs(std::string_view, std::string_view queue, httplib::Response& res);
  void accounting(std::string_view target, std::string_view, httplib::Response& res);
  void no_resource(std::string_view, std::string_view, httplib::Response& res);

  const HttpConfig& cfg_;
  HttpServer::SnapshotFn snapshot_;
  const HttpTally& tally_;
};

}  // namespace vd
