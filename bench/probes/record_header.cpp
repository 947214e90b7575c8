// Probe for bench/tu_cost: a record family's header, nothing used.
#include "records/catalog.hpp"

int probe_record_header = 0;
