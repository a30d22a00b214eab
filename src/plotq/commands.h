// What plotq's commands share: their messages and texts, the lost
// connection's report, and the listing commands that listings.cpp runs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "plotq/plotq.h"
#include "plotq/session.h"

// Writes "plotq: " text and a line end on standard error.
void plotq_message(const std::string& text);

// A daemon text for the terminal: control bytes other than tab become '?'.
std::string plotq_clean(std::string_view s);

// The document indented, with a line end.
std::string plotq_dump(const nlohmann::json& j);

// Writes text on standard output as it is.
void plotq_write_out(const std::string& text);

// The worse of two outcomes: unreachable over failed over ok.
PlotqExit plotq_worse(PlotqExit a, PlotqExit b);

// Reports the lost connection to node; returns PlotqExit::kUnreachable.
PlotqExit plotq_lost(const PlotqNode& node, const PlotqSession& s);

// jobs, queues and status on the session's connection; each reports its
// failures and returns the exit status.
PlotqExit plotq_run_jobs(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node);
PlotqExit plotq_run_queues(const PlotqArgs& args, PlotqSession& s, const PlotqNode& node);
PlotqExit plotq_run_status(PlotqSession& s, const PlotqNode& node);
