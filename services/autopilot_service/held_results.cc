/*
 * Queues the notes and final mark of events whose writes failed, and replays them later through
 * callbacks the caller supplies. Holding a note or mark goes through entry_, which finds or
 * appends the event's slot, and write drains the slots from the front. A separate set and queue of
 * completed IDs lets ran_here answer for events that no longer hold anything.
 */
#include "services/autopilot_service/held_results.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/value_text.h"

namespace vt {
namespace {
// Event IDs are compared as text: the cloud may send 7 once and "7" once.
std::string key(const Json& event_id) { return value_text(event_id); }
}  // namespace

HeldResults::HeldResults(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

bool HeldResults::holds(const Json& event_id) const {
  const std::string k = key(event_id);
  return std::any_of(held_.begin(), held_.end(), [&](const Event& e) { return key(e.event_id) == k; });
}

HeldResults::Event& HeldResults::entry_(const Json& event_id, const Json& task_id) {
  const std::string k = key(event_id);
  for (auto& e : held_)
    if (key(e.event_id) == k) return e;
  if (held_.size() >= kMaxHeldEvents) {
    // The reference points into the front slot, so the error line is written before pop_front
    // destroys it.
    const Event& oldest = held_.front();
    log_->error("❌ Too many events' results wait for the state store; dropping those of event {} ({} notes{})",
                key(oldest.event_id), oldest.notes.size(), oldest.mark ? ", mark " + oldest.mark->first : "");
    held_.pop_front();
  }
  held_.push_back(Event{event_id, task_id, {}, std::nullopt});
  return held_.back();
}

void HeldResults::hold_note(const Json& event_id, const Json& task_id, std::string note) {
  entry_(event_id, task_id).notes.push_back(std::move(note));
}

void HeldResults::hold_mark(const Json& event_id, std::string status, std::string log) {
  entry_(event_id, Json()).mark = std::make_pair(std::move(status), std::move(log));
}

void HeldResults::completed(const Json& event_id) {
  std::string k = key(event_id);
  // A repeated ID stops here, so the queue holds each ID once and evicting its front never forgets
  // an ID still queued further back.
  if (!completed_.insert(k).second) return;
  completed_order_.push_back(std::move(k));
  if (completed_order_.size() > kMaxCompletedIds) {
    completed_.erase(completed_order_.front());
    completed_order_.pop_front();
  }
}

bool HeldResults::ran_here(const Json& event_id) const {
  return completed_.count(key(event_id)) > 0 || holds(event_id);
}

std::size_t HeldResults::write(const Store& store) {
  std::size_t written = 0;
  while (!held_.empty()) {
    Event& e = held_.front();
    while (!e.notes.empty()) {
      // Each note leaves the queue only after the store took it, so a refusal keeps it at the
      // front and the next call resumes there.
      if (!store.note(e.event_id, e.notes.front(), e.task_id)) return written;
      e.notes.pop_front();
    }
    if (e.mark) {
      if (!store.mark(e.event_id, e.mark->first, e.mark->second)) return written;
      e.mark.reset();
    }
    held_.pop_front();
    ++written;
  }
  return written;
}

}  // namespace vt
