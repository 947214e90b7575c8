// routes: the engine's own routes (status, shutdown, ping, clients and the
// event stream). The main listener's whole route table is main's module
// table, which registers these first.
#pragma once

namespace tessivar::api {

class Router;

void register_routes(Router& router);

}  // namespace tessivar::api
