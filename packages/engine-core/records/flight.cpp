#include "records/flight.hpp"

namespace tessivar::records {

nlohmann::json flight_status_value(FlightStatus status) { return json::to_value(status); }
nlohmann::json flight_mode_value(FlightMode mode) { return json::to_value(mode); }
nlohmann::json flight_trigger_value(const FlightTrigger& trigger) { return json::to_value(trigger); }

}  // namespace tessivar::records
