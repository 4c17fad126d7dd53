#pragma once

namespace zelqs_http::sync {

// The sync module's state flag: false from creation; nothing in the service sets it.
bool sync_state_flag();

}  // namespace zelqs_http::sync
