#pragma once
// GET /api/features: which parts of the service are present and whether
// Google and Microsoft sign-in can run. Needs no session and never fails:
// when the remote administration service does not answer, both sign-in
// flags are false.
//
// (Not named features.h: on the include path that name would hide the C
// library's own header.)

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "http/frame.h"

namespace postwarden::features {

using Json = nlohmann::json;

// The remote service's mail sign-in status object, or nothing.
using StatusFetcher = std::function<std::optional<Json>()>;

// The reply for a status object (or none), read with the route-group flags
// and the Graph client's availability as they are now.
Json feature_flags(const std::optional<Json>& status);

// Registers GET /api/features. Without a fetcher the process-wide remote
// client's status probe is used (5 s per attempt).
void add_features_endpoint(http::Frame& frame, StatusFetcher fetch = {});

}  // namespace postwarden::features
