// The keys of RAR 2.9 to 4.x archives by salt, derived once each (also ahead, on other threads),
// for the header reader and the decoders.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/crypto.hpp"
#include "support/tasks.hpp"

namespace launcher_lib::archive::formats::rar4 {

// Keys by salt: every salt costs a full key derivation, charged to the archive's key budget (the
// one RAR 5 and 7z archives have; past it the key is refused). Keys asked for later can be
// derived ahead, in that order, on the pool for blocking work.
class KeyCache {
 public:
  explicit KeyCache(const std::optional<std::string>& password, unsigned threads = 1, unsigned max_kdf_log2 = 24)
      : threads_(threads), budget_(std::uint64_t{1} << max_kdf_log2) {
    if (password) password_ = crypto::utf16le(*password);
  }
  ~KeyCache() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    workers_.wait();
  }
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // The key of `salt`; throws the key budget's text when its derivation was refused.
  const crypto::Rar3Key& get(const std::string& salt) {
    std::unique_lock lock(mutex_);
    auto it = slots_.find(salt);
    if (it == slots_.end()) it = slots_.emplace(salt, Slot{}).first;
    Slot& slot = it->second;
    if (slot.phase == Slot::Phase::waiting) derive(lock, salt, slot);
    ready_.wait(lock, [&] { return slot.phase == Slot::Phase::ready || slot.phase == Slot::Phase::refused; });
    if (slot.phase == Slot::Phase::refused) throw std::string(crypto::key_work_text);
    return slot.key;
  }

  // Starts deriving the keys of `salts` (those not known yet), first to last.
  void derive_ahead(const std::vector<std::string>& salts) {
    if (threads_ < 2) return;
    std::lock_guard lock(mutex_);
    for (const auto& salt : salts)
      if (slots_.emplace(salt, Slot{}).second) ahead_.push_back(salt);
    std::size_t workers = std::min<std::size_t>(threads_, ahead_.size());
    for (std::size_t i = 0; i < workers; ++i) workers_.spawn([this] { work(); });
  }

 private:
  struct Slot {
    enum class Phase { waiting, running, ready, refused } phase = Phase::waiting;
    crypto::Rar3Key key;
  };

  void work() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !ahead_.empty()) {
      std::string salt = std::move(ahead_.front());
      ahead_.pop_front();
      Slot& slot = slots_[salt];
      if (slot.phase == Slot::Phase::waiting) derive(lock, salt, slot);  // else taken by the reader
    }
  }

  // Derives the slot's key with the lock released meanwhile.
  void derive(std::unique_lock<std::mutex>& lock, const std::string& salt, Slot& slot) {
    if (!budget_.spend(crypto::rar3_key_cost(password_.size()))) {
      slot.phase = Slot::Phase::refused;
      ready_.notify_all();
      return;
    }
    slot.phase = Slot::Phase::running;
    lock.unlock();
    crypto::Rar3Key key = crypto::rar3_key(password_, salt);
    lock.lock();
    slot.key = std::move(key);
    slot.phase = Slot::Phase::ready;
    ready_.notify_all();
  }

  unsigned threads_;
  crypto::KeyBudget budget_;
  crypto::Secret password_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::string, Slot> slots_;  // nodes stay put: answers are references into it
  std::deque<std::string> ahead_;
  bool stopping_ = false;
  support::TaskGroup workers_;
};

}  // namespace launcher_lib::archive::formats::rar4
