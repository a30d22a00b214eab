// plotq, the command with which people and programs submit plot files as
// jobs to a plot node's queues and follow them: a thin entry over the
// plotq library (src/plotq), which speaks the daemon's protocol through the
// client library as a client of the product's applications.
#include "plotq/plotq.h"

int main(int argc, char** argv) { return plotq_main(argc, argv); }
