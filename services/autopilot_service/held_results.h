#pragma once
// What a cycle could not write to the state store, kept for a later cycle.
//
// An event that ran has answers (notes) and a final mark ("completed",
// "failed"). When the store does not take them (it is down, or its retries
// ran out) they are held here in the order they were made and written at a
// later cycle's launch, so an outage loses no answer. While an event's
// results are held, and after it completed here, the event is not run again
// even when the cloud lists it as unfinished: its record only lags.
//
// Held in memory only, and bounded: past kMaxHeldEvents the oldest event's
// results are dropped (with an error line), past kMaxCompletedIds the
// oldest completed ID is forgotten. Not thread-safe: one cycle at a time.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/json.h"

namespace spdlog { class logger; }

namespace vt {

class HeldResults {
 public:
  static constexpr std::size_t kMaxHeldEvents = 1000;
  static constexpr std::size_t kMaxCompletedIds = 10000;

  // The writes the store offers; each is true when the row was written.
  struct Store {
    std::function<bool(const Json& event_id, const std::string& note, const Json& task_id)> note;
    std::function<bool(const Json& event_id, const std::string& status, const std::string& log)> mark;
  };

  explicit HeldResults(std::shared_ptr<spdlog::logger> log);

  // True when the event has results waiting: its later writes must wait
  // behind them to keep their order.
  bool holds(const Json& event_id) const;
  void hold_note(const Json& event_id, const Json& task_id, std::string note);
  void hold_mark(const Json& event_id, std::string status, std::string log);
  // An event whose final mark is "completed" (written or held).
  void completed(const Json& event_id);
  // Whether a listed event must not run: it completed here, or its results wait.
  bool ran_here(const Json& event_id) const;
  // Writes what is held, oldest first, and stops at the first write the
  // store refuses (it is most likely down again). How many events' results
  // were written in full.
  std::size_t write(const Store& store);
  std::size_t held_events() const { return held_.size(); }

 private:
  struct Event {
    Json event_id;
    Json task_id;
    std::deque<std::string> notes;
    std::optional<std::pair<std::string, std::string>> mark;  // status, log
  };
  Event& entry_(const Json& event_id, const Json& task_id);

  std::shared_ptr<spdlog::logger> log_;
  std::deque<Event> held_;
  std::deque<std::string> completed_order_;
  std::unordered_set<std::string> completed_;
};

}  // namespace vt
