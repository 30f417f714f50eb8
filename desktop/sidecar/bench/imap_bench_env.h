// What the IMAP benches run in: the service's settings on a private data
// folder (removed at the end), the credential store in memory and no log.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "logging/logging.h"
#include "support/memory_credential_store.h"

namespace bench {

class ImapBenchEnv {
 public:
  explicit ImapBenchEnv(const std::string& name) {
    using namespace postwarden;
    log::set_sink([](std::string_view) {});
    std::string pattern = (std::filesystem::temp_directory_path() / ("postwarden-bench-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    config::Settings settings;
    settings.data_root = dir_;
    settings.db_path = dir_ / "email_client.db";
    settings.secret_key = "bench";
    config::set_current_for_tests(settings);
    credential_store::set_system_for_tests(std::make_shared<testing::MemoryCredentialStore>());
  }
  ~ImapBenchEnv() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ImapBenchEnv(const ImapBenchEnv&) = delete;
  ImapBenchEnv& operator=(const ImapBenchEnv&) = delete;

 private:
  std::filesystem::path dir_;
};

}  // namespace bench
