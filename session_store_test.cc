/*
 * Drives SessionStore against real SQLite files in a temporary folder and checks what outlives a
 * reopen, what the files reveal, and what happens when sessions age or the file is locked, damaged
 * or shared. The stores of a test share one fake clock, so expiry is reached by advancing time
 * instead of waiting. A session takes one path: signed_in() makes the data, create() stores it and
 * gives an ID, cookie_value() turns the ID into a cookie, verify() turns the cookie back into the
 * ID, and get() reads the data. Two helpers look at the file without going through the store, as
 * raw bytes and over a separate connection.
 */
#include "session_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/log.h"
#include "tests/test_support.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each secret field has its own prefix, so a search of the raw file can tell which one leaked. The
// user name is also part of every secret, so tests must search for the prefix and not for the
// name.
SessionData signed_in(int user_id, const std::string& name) {
  SessionData d;
  d.user_id = user_id;
  d.username = name;
  d.enterprise_token = "ent-secret-" + name;
  d.person_token = "pt-secret-" + name;
  d.brevane_token = "brv-secret-" + name;
  d.person_info = {{"person_id", "pid-secret-" + name}, {"email", name + "@mail.example"}};
  return d;
}

// Every byte SQLite keeps for the store: the file and its WAL companions.
std::string stored_bytes(const fs::path& file) {
  // A file that does not exist adds nothing, so a wrong path gives an empty string. Callers must
  // check for that before they conclude that some text is absent.
  std::string all;
  for (const char* suffix : {"", "-wal", "-shm"})
    if (fs::exists(file.string() + suffix)) all += testing::read_file(file.string() + suffix);
  return all;
}

// The first value a PRAGMA answers on the file, read through a connection of its own.
std::string pragma(const fs::path& file, const std::string& name) {
  // Any failure to open, prepare or step leaves the value empty, so the caller's comparison fails
  // instead of the helper crashing.
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The text belongs to the statement and is copied into value before this call frees it.
    // Finalizing a null statement does nothing, so a failed prepare needs no branch of its own.
    sqlite3_finalize(st);
  }
  // Runs after a failed open too, since SQLite usually hands back a handle even then and it has to
  // be released.
  sqlite3_close(db);
  return value;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // Each call builds a separate store on the same file, so a test can reopen it or hold two at
  // once.
  std::unique_ptr<SessionStore> open(const std::string& secret = "store secret") {
    SessionStoreOptions o;
    o.path = file.string();
    o.secret = secret;
    o.clock = clock;
    o.expiry = 2h;
    return std::make_unique<SessionStore>(o);
  }
  // Must stay above file, which is initialised from it: members are built in the order they are
  // declared.
  testing::TempDir dir;
  fs::path file = dir.path() / "data" / "sessions.sqlite3";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(SessionStoreTest, SessionsSurviveReopeningWithTheSameSecretOnly) {
  std::string cookie;
  {
    auto store = open();
    EXPECT_EQ(store->path(), file.string());
    std::string id = store->create(signed_in(1, "admin"));
    cookie = store->cookie_value(id);
  }
  {
    auto store = open();
    auto id = store->verify(cookie);
    ASSERT_TRUE(id);
    auto data = store->get(*id);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->user_id, 1);
    EXPECT_EQ(data->username, "admin");
    EXPECT_EQ(data->brevane_token, "brv-secret-admin");
    EXPECT_EQ(data->enterprise_token, "ent-secret-admin");
    EXPECT_EQ(data->person_token, "pt-secret-admin");
    EXPECT_EQ(data->person_info["person_id"], "pid-secret-admin");
    // Exact equality works because nothing has advanced the fake clock since the session was
    // created.
    EXPECT_EQ(data->created, clock->now());
  }
  // Another secret, or none (a random one per run): the old cookie fails, and
  // the row is left alone (it may be another node host's on the same file).
  for (const char* secret : {"another secret", ""}) {
    auto store = open(secret);
    EXPECT_FALSE(store->verify(cookie)) << secret;
    // A create and a remove make this store write, which gives it the chance to drop rows it
    // cannot use. The count of 1 then means its own row went and the first secret's row stayed.
    store->remove(store->create(signed_in(1, "admin")));
    EXPECT_EQ(store->size(), 1u) << secret;
  }
  // Rows of another secret still go when they have aged.
  {
    auto back = open();
    EXPECT_TRUE(back->verify(cookie)) << "the first secret's session outlived the other stores";
    // One second past the two-hour expiry. The create() that follows clears aged rows, so the
    // count of 1 is the new session alone.
    clock->advance(2h + 1s);
    back->create(signed_in(1, "admin"));
    EXPECT_EQ(back->size(), 1u);
  }
  // A tampered cookie, or one whose ID never existed, is no session either.
  auto store = open();
  std::string id = store->create(signed_in(1, "admin"));
  std::string tampered = store->cookie_value(id);
  // The replacement depends on the character found, so the cookie differs from the real one
  // whatever it starts with.
  tampered[0] = tampered[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(store->verify(tampered));
  // This cookie is made by the store itself, so it is refused for want of a session and not for a
  // bad signature.
  EXPECT_FALSE(store->verify(store->cookie_value("0123456789abcdef0123456789abcdef")));
  EXPECT_FALSE(store->verify("no-dot"));
}

TEST_F(SessionStoreTest, TheFileHoldsNoSecretInClearAndOnlyItsOwnerMayReadIt) {
  auto store = open();
  std::string id = store->create(signed_in(1, "admin"));
  std::string id2 = store->create(signed_in(2, "alice"));
  ASSERT_TRUE(store->get(id));  // reads leave nothing in clear either
  std::string bytes = stored_bytes(file);
  ASSERT_FALSE(bytes.empty());
  for (const std::string& secret : {std::string("ent-secret"), std::string("pt-secret"), std::string("brv-secret"),
                                    std::string("pid-secret"), std::string("@mail.example"), id, id2,
                                    std::string("store secret")})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  // Also proves the search works: if the bytes were not the store's real content, the absence
  // checks above would pass for nothing.
  EXPECT_NE(bytes.find("alice"), std::string::npos) << "user names are kept in clear";

  // The store must still be open here. SQLite normally removes the -wal and -shm files when the
  // last connection closes, and stat() would then fail.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((file.string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  struct stat folder {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  EXPECT_EQ(pragma(file, "journal_mode"), "wal");

  // A removed session is gone from the file as well (deleted content is overwritten).
  store->remove(id2);
  EXPECT_FALSE(store->get(id2));
  EXPECT_EQ(store->size(), 1u);
  // A looser mode on an existing file is narrowed again.
  store.reset();
  ::chmod(file.c_str(), 0644);
  // The returned store is destroyed at once; opening alone has to bring the mode from 0644 back to
  // 0600.
  open();
  struct stat st2 {};
  ASSERT_EQ(::stat(file.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 0777, 0600u);
}

TEST_F(SessionStoreTest, UnusedSessionsExpireAndTheNewestAreKeptWithinTheCap) {
  auto store = open();
  std::string id = store->create(signed_in(1, "admin"));
  // Use at 90 minutes moves the expiry to 210, so the session is still good at 180 minutes
  // although it is then three hours old. The last step counts from that second use.
  clock->advance(90min);
  ASSERT_TRUE(store->get(id)) << "use moves the expiry forward";
  clock->advance(90min);
  EXPECT_TRUE(store->get(id));
  clock->advance(2h + 1s);
  EXPECT_FALSE(store->verify(store->cookie_value(id)));
  EXPECT_FALSE(store->get(id));
  store->create(signed_in(1, "admin"));
  EXPECT_EQ(store->size(), 1u) << "expired rows are removed";

  SessionStoreOptions o;
  o.path = (dir.path() / "capped.sqlite3").string();
  o.secret = "s";
  o.clock = clock;
  o.max_sessions = 3;
  SessionStore capped(o);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(capped.create(signed_in(1, "admin")));
    // Spacing the sessions gives each its own time, so which ones are newest is never a tie. Of
    // five with a cap of three, the first two go.
    clock->advance(2min);
  }
  ASSERT_TRUE(capped.get(ids[0]) == std::nullopt);
  EXPECT_EQ(capped.size(), 3u);
  EXPECT_FALSE(capped.get(ids[1]));
  EXPECT_TRUE(capped.get(ids[4]));
}

// Another process holding the file's write lock (or a full disk) makes every
// write fail: a session ended then is refused at once and its row deleted at a
// later write; a session that cannot be created changes nothing.
TEST_F(SessionStoreTest, ASessionEndedWhileTheFileRefusesWritesStaysEnded) {
  SessionStoreOptions o;
  o.path = file.string();
  o.secret = "store secret";
  o.clock = clock;
  // A short wait for the lock keeps the test quick, as the writes below are meant to fail.
  o.busy_wait = 50ms;
  SessionStore store(o);
  std::string kept = store.create(signed_in(1, "admin"));
  std::string ended = store.create(signed_in(2, "alice"));
  // Stored before the lock is taken, so the empty result of take_flashes() below comes from the
  // session having ended and not from there being no notice.
  store.add_flash(ended, {"info", "hello"});

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, without a write of its own. In WAL mode readers are
  // not blocked by it, which is why get(kept) can still succeed.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    log::Capture capture;
    store.remove(ended);
    EXPECT_TRUE(capture.contains("cannot remove a session")) << capture.dump();
    EXPECT_FALSE(store.verify(store.cookie_value(ended)));
    EXPECT_FALSE(store.get(ended));
    EXPECT_TRUE(store.take_flashes(ended).empty());
    EXPECT_FALSE(store.add_flash(ended, {"info", "again"}));
    EXPECT_THROW(store.create(signed_in(3, "bob")), std::exception);
    EXPECT_TRUE(store.get(kept)) << "reads go on";
  }
  // The count covers rows in the file: the kept session and the ended one that could not be
  // deleted. The failed create() for bob added none.
  EXPECT_EQ(store.size(), 2u);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // With the lock released, this write also deletes the ended row, so the two left are kept and
  // bob's.
  store.create(signed_in(3, "bob"));
  EXPECT_EQ(store.size(), 2u) << "the ended row went with the next write";
  EXPECT_FALSE(store.get(ended));
  EXPECT_TRUE(store.get(kept));
}

TEST_F(SessionStoreTest, NoticesAreBoundedInSessionsAndInCookies) {
  auto store = open();
  std::string id = store->create(signed_in(1, "admin"));
  // Adding succeeds even when the list is full, because the oldest notice makes room. Of n0 to n24
  // the last ten stay, n15 to n24.
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(store->add_flash(id, {"info", "n" + std::to_string(i)}));
  auto taken = store->take_flashes(id);
  ASSERT_EQ(taken.size(), 10u);
  EXPECT_EQ(taken.front().message, "n15");
  EXPECT_EQ(taken.back().message, "n24");
  EXPECT_TRUE(store->take_flashes(id).empty()) << "taken once";
  EXPECT_FALSE(store->add_flash("0123456789abcdef0123456789abcdef", {"info", "x"}));
  EXPECT_EQ(store->size(), 1u);

  // Cookie notices: signed, bounded, and worth nothing under another key.
  std::vector<Flash> many;
  // The messages hold quotes, semicolons, spaces and equals signs, which would break a cookie
  // header; the sealed text must contain none of them.
  for (int i = 0; i < 9; ++i) many.push_back({"info", "c" + std::to_string(i) + " \"quoted\"; with = signs"});
  std::string cookie = store->seal_flashes(many);
  EXPECT_EQ(cookie.find_first_of(" ;,\"="), std::string::npos) << cookie;
  auto back = store->open_flashes(cookie);
  ASSERT_EQ(back.size(), SessionStore::kMaxCookieFlashes);
  // Nine go in and the first to come back is number 4, so numbers 0 to 3 were dropped as the
  // oldest.
  EXPECT_EQ(back.front().message, many[4].message);
  EXPECT_EQ(back.back().category, "info");
  std::string tampered = cookie;
  tampered[1] = tampered[1] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(store->open_flashes(tampered).empty());
  EXPECT_TRUE(store->open_flashes("").empty());
  EXPECT_TRUE(store->open_flashes("garbage.garbage").empty());
  // Both stores use the same file, so only the secret can make the difference here.
  EXPECT_TRUE(open("another secret")->open_flashes(cookie).empty());
}

// A store that cannot be read is set aside with a warning and a fresh one is used.
TEST_F(SessionStoreTest, ADamagedStoreIsMovedAsideAndAFreshOneUsed) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"not a database", [](const fs::path& f) { std::ofstream(f) << std::string(5000, 'x'); }},
      {"damaged pages", [](const fs::path& f) {
         // The first 4096 bytes stay intact, so the file still begins like a database and the
         // damage has to be found further in. The 40 sessions stored beforehand make it long
         // enough.
         std::string bytes = testing::read_file(f);
         ASSERT_GT(bytes.size(), 8192u);
         for (size_t i = 4096; i < 8192; ++i) bytes[i] = static_cast<char>(i * 7);
         std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"foreign table", [](const fs::path& f) {
         // A sound database whose sessions table has the wrong columns, so a check for corruption
         // alone would not catch it.
         fs::remove(f);
         sqlite3* db = nullptr;
         sqlite3_open(f.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE sessions (x TEXT)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so files set aside by an earlier case cannot upset the
    // count of one below.
    fs::remove_all(file.parent_path());
    {
      auto store = open();
      for (int i = 0; i < 40; ++i) store->create(signed_in(1, "admin"));
    }
    // Leaves the file whole (no WAL left over) before damaging it.
    {
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      // Leaving WAL mode folds the log into the main file and removes it. Otherwise good pages in
      // the log could hide the damage.
      sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    c.damage(file);
    log::Capture capture;
    auto store = open();
    EXPECT_TRUE(capture.contains("could not be read; moved it to")) << capture.dump();
    EXPECT_EQ(store->path(), file.string());
    EXPECT_EQ(store->size(), 0u);
    std::string id = store->create(signed_in(1, "admin"));
    EXPECT_TRUE(store->get(id));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().rfind("sessions.sqlite3.damaged-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1);
  }
  // A path that cannot hold a file at all: the store lives in memory for the run.
  fs::remove_all(file);
  // A directory at the file's own path cannot be opened as a database or replaced by one in the
  // usual way. An empty path() is how the store shows it is in memory.
  fs::create_directories(file);
  log::Capture capture;
  auto store = open();
  EXPECT_TRUE(capture.contains("sessions are kept in memory for this run")) << capture.dump();
  EXPECT_EQ(store->path(), "");
  std::string id = store->create(signed_in(1, "admin"));
  EXPECT_TRUE(store->get(id));
}

// Threads of one store, and two stores on one file, write at once without errors.
TEST_F(SessionStoreTest, ConcurrentWritersKeepTheStoreWhole) {
  auto first = open();
  auto second = open();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // Odd threads use one store and even threads the other, so there is contention both inside a
      // store and between two connections.
      SessionStore& store = t % 2 ? *first : *second;
      for (int i = 0; i < 40; ++i) {
        try {
          std::string id = store.create(signed_in(1, "admin"));
          if (!store.add_flash(id, {"info", "hi"})) ++failures;
          auto data = store.get(id);
          if (!data || data->brevane_token != "brv-secret-admin") ++failures;
          if (i % 2) store.remove(id);
        } catch (const std::exception&) {
          // Caught and counted here because an exception that leaves a thread function ends the
          // whole process.
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Each of the six threads creates 40 sessions and removes those with odd i, leaving 20 each, 120
  // in all.
  EXPECT_EQ(first->size(), 6u * 20u);
  // Both stores close before the check, so it reads the file in its final state.
  second.reset();
  first.reset();
  EXPECT_EQ(pragma(file, "integrity_check"), "ok");
}

}  // namespace
}  // namespace vt
