/*
 * Gathers the first view of a mailbox in two stages. First the requested folder loads on the
 * caller's thread while profile and labels, if wanted, load on detached threads; a failure of any
 * of them fails the whole call. Then the preview folders load in parallel within a time limit, and
 * a failed or late fetch there does not fail the call. Workers report through reference-counted
 * state under its mutex, so a late one still has somewhere to write.
 */
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "gmail_api_service/mailbox.h"
#include "logging/logging.h"

namespace postwarden::gmail {
namespace {

constexpr const char* kLogger = "gmail_api_service";
std::atomic<long> prefetch_limit_ms{4000};

// Shared with the prefetch workers, which may outlive the request.
struct PrefetchState {
  // Guards pending and pages. The separate atomic flag can be handed to a running fetch without
  // this lock.
  std::mutex mutex;
  std::condition_variable done;
  std::size_t pending = 0;
  std::map<std::string, MessagePage> pages;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

// Runs `work` on a thread of its own; its result or failure through the future-less slot.
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<T> value;
  std::exception_ptr failure;
};

template <class T, class Work>
std::shared_ptr<Slot<T>> run_detached(Work work) {
  auto slot = std::make_shared<Slot<T>>();
  std::thread([slot, work = std::move(work)]() mutable {
    std::optional<T> value;
    std::exception_ptr failure;
    // An exception leaving the thread function would end the process, so it is stored for the
    // waiter to rethrow.
    try {
      value = work();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->failure = failure;
    slot->done = true;
    slot->cv.notify_all();
  }).detach();
  return slot;
}

// Moves the value out, so a slot can be waited on just once.
template <class T>
T wait_for(const std::shared_ptr<Slot<T>>& slot) {
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->done; });
  if (slot->failure) std::rethrow_exception(slot->failure);
  return std::move(*slot->value);
}

}  // namespace

void set_prefetch_limit_for_tests(std::chrono::milliseconds limit) { prefetch_limit_ms.store(limit.count()); }

MailboxBootstrap Mailbox::get_bootstrap(const std::string& folder, int page_size, bool include_profile,
                                        bool include_labels, bool include_folder_previews) {
  // Main page here; profile and labels beside it.
  std::shared_ptr<Slot<MailProfile>> profile;
  std::shared_ptr<Slot<std::vector<MailLabel>>> labels;
  // Workers get the service pointer and a copy of the account, since this Mailbox may be gone
  // before they finish. The service itself must outlive them.
  GmailService* service = service_;
  const AccountContext account = account_;
  if (include_profile)
    profile = run_detached<MailProfile>([service, account] { return Mailbox(*service, account).get_profile(); });
  if (include_labels)
    labels = run_detached<std::vector<MailLabel>>([service, account] { return Mailbox(*service, account).get_labels(); });

  MailboxBootstrap out;
  std::exception_ptr failure;
  try {
    out.page = get_folder_messages(folder, page_size);
  } catch (...) {
    failure = std::current_exception();
  }
  // Wait for both before failing, so no worker is left reporting into nothing.
  std::optional<MailProfile> profile_value;
  std::optional<std::vector<MailLabel>> labels_value;
  try {
    if (profile) profile_value = wait_for(profile);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    if (labels) labels_value = wait_for(labels);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // The main page's failure wins, then the profile's, then the labels'.
  if (failure) std::rethrow_exception(failure);
  if (profile_value) out.profile = std::move(*profile_value);
  if (labels_value) out.labels = std::move(*labels_value);
  if (!include_folder_previews) return out;

  auto state = std::make_shared<PrefetchState>();
  std::vector<std::string> folders;
  for (auto key : BOOTSTRAP_PREVIEW_FOLDERS)
    if (key != folder) folders.emplace_back(key);
  // Set in full before the first thread starts; otherwise a fast worker would decrement a count
  // that does not include it yet.
  state->pending = folders.size();
  for (const auto& key : folders) {
    try {
      std::thread([state, service, account, key, page_size] {
        std::optional<MessagePage> page;
        try {
          page = Mailbox(*service, account).get_folder_messages(key, page_size, "", state->abandoned);
        } catch (...) {
          // A failed folder is missing from the result.
        }
        std::lock_guard lock(state->mutex);
        if (page) state->pages.emplace(key, std::move(*page));
        --state->pending;
        state->done.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No worker exists to count this folder down, so it is done here; otherwise the wait would
      // run to its limit.
      std::lock_guard lock(state->mutex);
      --state->pending;
    }
  }
  std::unique_lock lock(state->mutex);
  const bool all_done = state->done.wait_for(lock, std::chrono::milliseconds(prefetch_limit_ms.load()), [&] { return state->pending == 0; });
  if (all_done) {
    out.prefetched_folders = state->pages;
  } else {
    // Partial results are dropped: one late folder leaves the map empty even if the others
    // arrived. The flag is shared with the fetches still running.
    state->abandoned->store(true);
    out.prefetched_folders = std::map<std::string, MessagePage>{};
    log::info(kLogger, "Bootstrap folder prefetch timed out after 4s, returning primary folder only");
  }
  return out;
}

}  // namespace postwarden::gmail
