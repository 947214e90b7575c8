// The baseline of the HTTP load run: Beast on the same runtime, one
// coroutine per connection, a fixed small JSON body, no guard and no router.
// Prints its port, then serves until killed.
#include "bare_listener.hpp"
#include "bare_session.hpp"

int main() { bare::serve_forever(bare::session); }
