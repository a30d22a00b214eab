// The queue names of a plot node for completion at the prompt, read on a
// connection of their own: a login, the first and next queue requests and
// a logout, all within a time budget. Nothing the console's own requests
// use (its connection, records, cursors, current node, error registry) is
// touched.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kQadCompletionActivity[] = "Completing queue names.";
inline constexpr std::size_t kQadMaxQueueNames = 1000;
inline constexpr std::chrono::milliseconds kQadQueueWalkBudget{1500};

// The names of the queues of node ("host" or "port@host", as the console
// names a node; the port is the console's default otherwise), in the
// daemon's order, at most kQadMaxQueueNames. Nothing when the node cannot
// be reached, refuses the login, answers out of form or the budget runs out
// first; an empty list when the node has no queues.
std::optional<std::vector<std::string>> qad_queue_names(
    std::string_view node, std::chrono::milliseconds budget = kQadQueueWalkBudget);
