// The double's side of the MCP link: answers the engine's requests as the
// FAKE_MCP_* variables of its entry script them. The scripts, all optional:
//   FAKE_MCP_INIT       "ok" (default), "refuse" (an error), "no_info" (no
//                       serverInfo), "numeric_name", "silent" (never answers)
//   FAKE_MCP_INIT_DELAY_MS  initialize is answered after this long
//   FAKE_MCP_PAGES      a JSON array of tools/list results: the first answers
//                       a listing without cursor, page k the cursor "c<k>"
//                       (the empty cursor asks for page 1);
//                       past the end, {"tools":[]}
//   FAKE_MCP_ENDLESS    "1": every page holds one tool "t<k>" and the cursor
//                       of the next
//   FAKE_MCP_LIST_ERROR a text: tools/list answers with that error message
//   FAKE_MCP_AFTER_INIT a JSON array of lines written as given (plus "\n")
//                       once notifications/initialized has come: requests of
//                       its own, log notifications, plain text
//   FAKE_MCP_LIST_CHANGED  after those, this many
//                       notifications/tools/list_changed in a row
//   FAKE_MCP_FLOOD_LIST_CHANGED_MS  then that notification without a pause
//                       for this long, beside the answers; "flood ended" is
//                       appended to FAKE_MCP_EVENTS after it
// Tools (tools/call by name): echo {message}; raw {lines} written as given,
// "$ID" replaced by the call's id; delay {ms, message}, an echo answered
// later on its own thread; hang, never answered; exit {code} during the
// call; stop_reading, which stops reading its input for good; env {name};
// oversized {bytes}, answered by a line of that many bytes and more; any
// other name answers the error "Unknown tool: <name>".
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace fake_mcp {

// Whole lines to standard output, one writer at a time.
class LineOut {
 public:
  void write(std::string_view text);  // appends "\n"

 private:
  std::mutex mu_;
};

// Handles one line the engine sent. False when the double stops reading.
bool answer(const std::string& line, LineOut& out);

// The default tools when no FAKE_MCP_PAGES is set.
std::string default_tools();

}  // namespace fake_mcp
