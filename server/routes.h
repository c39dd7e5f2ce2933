#pragma once
#include "http/router.h"

namespace larkhome::server {

// The relay's route table, in registration order, with the token guard in
// front of the protected routes.
http::Router BuildRouter();

}  // namespace larkhome::server
