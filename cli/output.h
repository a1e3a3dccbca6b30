// korvane-cli's outputs on the standard streams and the report: lost output
// and a lack of memory end the run with a message instead of a false success
// or an abort.
#pragma once

#include <functional>
#include <ostream>

namespace korvane {

// Makes a closed standard output or standard error (a program started with
// >&-) an open descriptor that refuses writes, so that no file the run opens
// later takes its number and receives the summary or the messages, and a
// write to it fails where the run can see it.
void hold_closed_standard_streams();

// Flushes the stream and tells whether everything written to it arrived
// (false on a closed stream or a full device).
bool flushed(std::ostream& out);

// Runs write, which builds and writes the report and returns whether it was
// written. A lack of memory on the way (std::bad_alloc or std::length_error)
// is reported on err as "There is not enough memory to write the report."
// and gives false, like the commands' shortages.
bool write_report_within_memory(const std::function<bool()>& write, std::ostream& err);

}  // namespace korvane
