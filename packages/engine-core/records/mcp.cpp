#include "records/mcp.hpp"

namespace tessivar::records {

nlohmann::json log_line_value(const LogLine& line) { return json::to_value(line); }

}  // namespace tessivar::records
