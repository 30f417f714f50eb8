// Start-up wipe of the persisted runtime state, switched on by
// OSTRAFEN_WIPE_RUNTIME_STATE_ON_BOOT, and the service's runtime folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrafen {

// "1", "true", "TRUE", "yes" or "YES", exactly; anything else keeps the state.
bool should_wipe_packaged_runtime_state();

// The application data folder joined with sidecar-runtime; nothing when the
// data folder cannot be determined. The folder is not created.
std::optional<std::string> sidecar_runtime_data_dir();

// The folders the wipe removes, in order, without duplicates: data, cache,
// config, service runtime, the service's packaged fallback folder.
std::vector<std::string> runtime_wipe_list();

// Removes a folder tree; links met inside are removed, never followed.
using TreeRemover = std::function<void(const std::string& path, std::error_code& ec)>;

// Removes every existing folder of the list and prints one line per folder.
// Never fails; `remove` is replaceable for tests.
void wipe_packaged_runtime_state(const TreeRemover& remove = {});

// Component-wise equality: doubled or trailing separators do not matter.
bool same_path(const std::string& a, const std::string& b);

}  // namespace ostrafen
