#include "updates.hpp"

namespace launcher_lib::updates {

// ---- launch gate ---------------------------------------------------------------------------------

std::expected<LaunchTicket, std::string> UpdateState::try_enter_launch() {
  std::lock_guard lock(gate_mutex_);
  switch (phase_) {
    case Phase::installing:
      return std::unexpected(std::string(finish_updating_text));
    case Phase::restart_pending:
      return std::unexpected(std::string(restart_text));
    case Phase::idle:
      break;
  }
  ++launches_;
  return LaunchTicket(this);
}

LaunchTicket& LaunchTicket::operator=(LaunchTicket&& o) noexcept {
  if (this != &o) {
    release();
    state_ = o.state_;
    o.state_ = nullptr;
  }
  return *this;
}

void LaunchTicket::release() {
  if (!state_) return;
  UpdateState* s = state_;
  state_ = nullptr;
  {
    std::lock_guard lock(s->gate_mutex_);
    --s->launches_;
  }
  s->gate_changed_.notify_all();
}

InstallGate UpdateState::begin_install() {
  std::unique_lock lock(gate_mutex_);
  // Installations never overlap (the caller holds the pending-update lock); should one still
  // arrive, it waits for the other to end rather than stealing its phase.
  gate_changed_.wait(lock, [&] { return phase_ != Phase::installing; });
  Phase previous = phase_;
  phase_ = Phase::installing;
  gate_changed_.wait(lock, [&] { return launches_ == 0; });
  return InstallGate(this, previous);
}

void InstallGate::succeeded() {
  if (!state_) return;
  UpdateState* s = state_;
  state_ = nullptr;
  {
    std::lock_guard lock(s->gate_mutex_);
    s->phase_ = Phase::restart_pending;
  }
  s->gate_changed_.notify_all();
}

InstallGate::~InstallGate() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->gate_mutex_);
    state_->phase_ = previous_;
  }
  state_->gate_changed_.notify_all();
}

Phase UpdateState::phase() {
  std::lock_guard lock(gate_mutex_);
  return phase_;
}

std::size_t UpdateState::launches_in_progress() {
  std::lock_guard lock(gate_mutex_);
  return launches_;
}

// ---- pending-update lock -------------------------------------------------------------------------

PendingLock UpdateState::lock_pending() {
  std::unique_lock lock(pending_mutex_);
  pending_freed_.wait(lock, [&] { return !pending_held_; });
  pending_held_ = true;
  return PendingLock(this);
}

std::optional<PendingLock> UpdateState::try_lock_pending() {
  std::lock_guard lock(pending_mutex_);
  if (pending_held_) return std::nullopt;
  pending_held_ = true;
  return PendingLock(this);
}

std::optional<PendingUpdate>& PendingLock::value() { return state_->pending_; }

void PendingLock::release() {
  if (!state_) return;
  UpdateState* s = state_;
  state_ = nullptr;
  {
    std::lock_guard lock(s->pending_mutex_);
    s->pending_held_ = false;
  }
  s->pending_freed_.notify_one();
}

}  // namespace launcher_lib::updates
