// Application updates: a JSON manifest from the update feed, a minisign
// (Ed25519) signature over the downloaded archive, and the replacement of
// the unpacked application folder once the signature checks passed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrafen::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // may hold {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // Base64 of the public-key file
  std::string current_version;
  std::string install_dir;             // the unpacked application folder
  long connect_timeout_ms = 30000;
  long timeout_ms = 600000;  // whole request, feed or download
};

struct Update {
  std::string version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;  // Base64 of the signature file
};

// The endpoint with its placeholders filled for this system.
std::string expand_endpoint(const std::string& endpoint, const std::string& current_version);

// -1, 0 or 1 as a < b, a == b, a > b (major.minor.patch, a pre-release
// before its release).
int compare_versions(const std::string& a, const std::string& b);

// Reads a manifest; nothing with `error` when it is malformed or unsigned.
std::optional<Update> parse_manifest(const nlohmann::json& manifest, std::string* error);

// Checks `data` against the signature file with the public key: key ids
// must match, the signature (over the data, or over its BLAKE2b-512 hash
// for "ED") and the global signature over the trusted comment must verify.
bool verify_signature(const std::string& data, const std::string& signature_b64,
                      const std::string& pubkey_b64, std::string* error);

// Asks the endpoints in order; an update newer than the current version,
// nothing when there is none; false with `error` on failure.
bool check(const UpdaterConfig& config, std::optional<Update>& update, std::string* error);

// Downloads, verifies and installs. Nothing is changed unless both
// signatures verify.
bool download_and_install(const UpdaterConfig& config, const Update& update, std::string* error);

// The failure texts carry the words the page recognises: "updater" and
// "configured" for a missing feed, "Signature" for a signature that does not
// vouch for the update, "timeout" for a request that took too long.
inline constexpr const char* kNoFeedText = "The updater has no configured update feed.";

// True for a feed on a reserved ".invalid" host: the built-in placeholder,
// which can never answer.
bool is_placeholder_endpoint(const std::string& endpoint);

inline constexpr const char* kManagedText =
    "Updates for this installation are managed by the system package manager.";

}  // namespace ostrafen::updater
