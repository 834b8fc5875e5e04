// A PostgREST-like REST interface over in-memory tables, under
// kSupabasePrefix + "/rest/v1/<table>". It behaves as PostgREST does where the
// state store client depends on it: select, eq./neq./gt./gte./lt./lte./in./is.
// filters, order (with nullsfirst/nullslast), limit/offset; POST 201 (with
// "columns" for several rows), PATCH/DELETE 204 with "Prefer: return=minimal"
// (even when no row matches) or 200 with the rows (as selected) for
// "return=representation"; GET 200 with a JSON array and Content-Range (the
// total with "Prefer: count=exact"); one object, or 406, for
// "Accept: application/vnd.pgrst.object+json"; 401 for a wrong apikey; 400 with
// PostgREST's error body for an unknown column; 404 for an unknown table.
//
// Seed data: seed["supabase"] maps a table name to its rows, and
// seed["supabase_api_key"] sets the accepted key (default kSupabaseSimApiKey).
// Tables missing from the seed start empty, except autopilot_state, which is
// provisioned with its thirteen rows in state_bit order.
#include "sim/sim_supabase.h"
#include "platform/json.h"
#include "platform/json_parse.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <httplib.h>

#include "platform/time_util.h"
#include "sim/platform_sim.h"

namespace vt::sim {
namespace {
// The order is data: ensure_tables numbers these from 1 and uses the number as both id and
// state_bit, so "Launch" gets 1 and "rest" gets 13. Inserting a line in the middle renumbers all
// that follow it.
const std::vector<std::string>& cycle_state_descriptions() {
  static const std::vector<std::string> d = {
      "Launch",
      "Get Task list",
      "Get Event workflows for each task",
      "Get Notes for each task",
      "Get Updated account info",
      "Get last N conversation history for each task",
      "Get Current Schedule",
      "Create events for each task",
      "Create system event to update schedule",
      "Create system event to clean up memory",
      "Create system event for Reflection",
      "Execute events for the current session",
      "rest",
  };
  return d;
}

// Columns of the provisioned tables; columns found in seeded rows are added.
const std::map<std::string, std::vector<std::string>>& base_schema() {
  // Each key here is also a table that exists without being seeded. A column missing from a list
  // is refused in queries and in bodies unless a seeded row brings it in, so a new column used by
  // a client has to be added here.
  static const std::map<std::string, std::vector<std::string>> s = {
      {"autopilot_state", {"id", "description", "status", "updated_at", "log", "state_bit", "created_at"}},
      {"node_host_autopilot", {"id", "person_id", "created_at", "node_instance_id", "node_host_autopilot_id"}},
      {"node_event",
       {"id", "created_at", "updated_at", "person_id", "task_id", "map_node_id", "status", "summary", "description",
        "execution_time", "log"}},
      {"node_note", {"id", "event_id", "task_id", "person_id", "note", "created_at"}},
      {"autopilot_chat_session", {"id", "task_id", "person_id", "session_id", "title", "created_at"}},
      {"node_chat_conversation",
       {"id", "created_at", "node_chat_session_id", "message", "cipher", "iv", "tag", "initiator_id",
        "recipient_id"}},
  };
  return s;
}

// An error as a value: parse_query returns one and leaves it to its caller to send, so it needs no
// access to the response.
struct PgError {
  int status;
  Json body;
};

// All four keys are present even when there is nothing to say, with details and hint as null.
PgError pg_error(int status, const std::string& code, const std::string& message) {
  return {status, Json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}};
}

// The tables live in data["supabase"]; their columns in data["supabase_schema"].
void ensure_tables(Json& data) {
  // A seed without tables, or with something other than an object there, is treated as having
  // none.
  if (!data.contains("supabase") || !data["supabase"].is_object()) data["supabase"] = Json::object();
  // Built on the first call only. Rows changed afterwards by requests cannot widen it, since
  // unknown columns are refused; set_table_rows widens it itself.
  if (!data.contains("supabase_schema")) {
    Json schema = Json::object();
    for (const auto& [table, cols] : base_schema()) schema[table] = cols;
    // A seeded table outside base_schema takes its columns wholly from its rows. If it is seeded
    // with no rows it has no columns, and naming one is an error.
    for (const auto& [table, rows] : data["supabase"].items()) {
      if (!schema.contains(table)) schema[table] = Json::array();
      for (const auto& row : rows)
        if (row.is_object())
          for (const auto& [col, v] : row.items()) {
            (void)v;
            // Keeps each column once, in the order first seen.
            if (std::find(schema[table].begin(), schema[table].end(), col) == schema[table].end())
              schema[table].push_back(col);
          }
    }
    data["supabase_schema"] = schema;
  }
  // Taken once `data` has gained its members: a member moves when its object
  // gains another.
  Json& tables = data["supabase"];
  // Only adds what is absent, so seeded rows stay as they are.
  for (const auto& [table, cols] : base_schema()) {
    (void)cols;
    if (!tables.contains(table)) tables[table] = Json::array();
  }
  // The flag is needed besides the empty check: once the table has been provisioned, a test may
  // empty it by DELETE or set_table_rows, and without the flag the next request would bring the
  // thirteen rows back.
  if (tables["autopilot_state"].empty() && !data.value("supabase_states_provisioned", false)) {
    int bit = 1;
    for (const auto& d : cycle_state_descriptions()) {
      tables["autopilot_state"].push_back(Json{{"id", bit},
                                               {"description", d},
                                               {"status", "not started"},
                                               {"updated_at", nullptr},
                                               {"log", nullptr},
                                               {"state_bit", bit},
                                               {"created_at", "2026-01-01T00:00:00"}});
      ++bit;
    }
  }
  // Set even when the seed brought its own states, so those too can be deleted for good.
  data["supabase_states_provisioned"] = true;
}

// The table must already be in the schema: operator[] on a const Json does not create a missing
// key, and reading one is undefined. handle() meets this by answering 404 for unknown tables
// before it parses the query.
bool has_column(const Json& data, const std::string& table, const std::string& col) {
  const Json& cols = data["supabase_schema"][table];
  return std::find(cols.begin(), cols.end(), col) != cols.end();
}

// Strings are returned bare, since dump() would put quotes around them and "new" would then not
// equal the new of a filter. A null becomes the text null, so callers deal with nulls first.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// The whole text has to be a number: "12" gives 12, while "12a" leaves end short of the end of the
// text and gives nothing.
std::optional<double> as_number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// -1, 0, 1; numbers compare as numbers, everything else as text.
int compare_values(const Json& a, const std::string& b) {
  // The type of the stored value decides. The number 10 against "9" gives 1, but the string "10"
  // against "9" gives -1, as text compares by character. Timestamps are strings here and so order
  // correctly only when they share one format.
  if (a.is_number()) {
    if (auto nb = as_number(b)) {
      double na = a.get<double>();
      return na < *nb ? -1 : (na > *nb ? 1 : 0);
    }
  }
  std::string ta = value_text(a);
  return ta < b ? -1 : (ta > b ? 1 : 0);
}

// A comma inside quotes belongs to the item and the quotes themselves are dropped, so "a,b",c
// gives the two items a,b and c. An empty list gives one empty item, because the last item is
// added after the loop whatever it holds.
std::vector<std::string> split_in_list(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// One condition from the query string, such as status=eq.pending, kept as column "status", op "eq"
// and arg "pending".
struct Filter {
  std::string column;
  std::string op;
  std::string arg;
  bool matches(const Json& row) const {
    // A column the row lacks reads as null, so seeded rows need not spell out every column.
    const Json v = row.contains(column) ? row[column] : Json();
    // Has to come before the null check below, since "is" is the operator that can match a null.
    if (op == "is") {
      if (arg == "null") return v.is_null();
      if (arg == "true") return v.is_boolean() && v.get<bool>();
      if (arg == "false") return v.is_boolean() && !v.get<bool>();
      return false;
    }
    // As in SQL, comparing with null is not true in either direction: a row whose status is null
    // matches neither status=eq.new nor status=neq.new.
    if (v.is_null()) return false;
    if (op == "in") {
      std::string inner = arg;
      // Takes (1,2) down to 1,2 before splitting. Without this the first item would be "(1" and
      // the last "2)".
      if (inner.size() >= 2 && inner.front() == '(' && inner.back() == ')') inner = inner.substr(1, inner.size() - 2);
      for (const auto& item : split_in_list(inner))
        if (compare_values(v, item) == 0) return true;
      return false;
    }
    int c = compare_values(v, arg);
    if (op == "eq") return c == 0;
    if (op == "neq") return c != 0;
    if (op == "gt") return c > 0;
    if (op == "gte") return c >= 0;
    if (op == "lt") return c < 0;
    if (op == "lte") return c <= 0;
    return false;
  }
};

struct OrderTerm {
  std::string column;
  bool descending = false;
  bool nulls_first = false;  // PostgreSQL's default: last ascending, first descending
};

// What parse_query makes of the query string. The defaults mean no restriction: all columns, all
// rows, table order.
struct Query {
  std::vector<std::string> select;  // empty: all
  std::vector<Filter> filters;
  std::vector<OrderTerm> order;
  // No value means no limit, which differs from a limit of 0, which answers no rows.
  std::optional<std::size_t> limit;
  std::size_t offset = 0;
  std::optional<std::vector<std::string>> columns;  // of an insert: only these are taken from each row
};

// Gives at least one piece, even for empty text, which is why parse_query can read parts[0]
// unchecked. Empty pieces are kept: "a,,b" gives three.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    // At the last piece pos is npos, and the huge length that results is cut by substr to the end
    // of the text.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Fills q and returns nothing, or returns the error to send, in which case q may be half filled
// and must not be used. Parameter names other than the reserved ones (select, order, columns,
// limit, offset) are taken as columns to filter on. Params can hold a name more than once, so
// id=gt.1&id=lt.9 gives two filters that must both match.
std::optional<PgError> parse_query(const Json& data, const std::string& table, const httplib::Request& req,
                                   Query& q) {
  auto unknown = [&](const std::string& col) {
    return pg_error(400, "42703", "column " + table + "." + col + " does not exist");
  };
  for (const auto& [key, value] : req.params) {
    if (key == "select") {
      // Leaves select empty, which project() reads as the whole row.
      if (value == "*") continue;
      for (auto col : split(value, ',')) {
        if (!has_column(data, table, col)) return unknown(col);
        q.select.push_back(col);
      }
    } else if (key == "order") {
      for (const auto& term : split(value, ',')) {
        auto parts = split(term, '.');
        if (!has_column(data, table, parts[0])) return unknown(parts[0]);
        OrderTerm t{parts[0], false, false};
        for (std::size_t i = 1; i < parts.size(); ++i) {
          if (parts[i] == "desc") t.descending = true;
          else if (parts[i] == "nullsfirst") t.nulls_first = true;
          else if (parts[i] != "asc" && parts[i] != "nullslast")
            return pg_error(400, "PGRST100", "failed to parse order (" + value + ")");
        }
        // Done after the loop because the modifiers may come in either order. For
        // execution_time.desc this sets nulls_first, while execution_time.desc.nullslast keeps it
        // false.
        if (t.descending && std::find(parts.begin(), parts.end(), "nullslast") == parts.end()) t.nulls_first = true;
        q.order.push_back(t);
      }
    } else if (key == "columns") {
      // An insert of several rows names the union of their columns, quoted.
      q.columns.emplace();
      for (auto col : split(value, ',')) {
        // Unquoted names are accepted as well. The schema holds bare names, so the quotes must go
        // before the lookup.
        if (col.size() >= 2 && col.front() == '"' && col.back() == '"') col = col.substr(1, col.size() - 2);
        if (!has_column(data, table, col))
          return pg_error(400, "PGRST204", "Could not find the '" + col + "' column of '" + table + "' in the schema cache");
        q.columns->push_back(col);
      }
    } else if (key == "limit" || key == "offset") {
      // Text that is not a number and negative values are refused here, before the conversion to
      // an unsigned type would turn -1 into a huge count.
      auto n = as_number(value);
      if (!n || *n < 0) return pg_error(400, "PGRST102", "Invalid " + key + " value: " + value);
      if (key == "limit") q.limit = static_cast<std::size_t>(*n);
      else q.offset = static_cast<std::size_t>(*n);
    } else {
      if (!has_column(data, table, key)) return unknown(key);
      // Splits at the first dot only, as the argument may hold more: lt.2026-01-01T10:00:00.5
      // gives the op "lt" and keeps the fraction in the argument.
      auto dot = value.find('.');
      if (dot == std::string::npos)
        return pg_error(400, "PGRST100", "failed to parse filter (" + value + ")");
      q.filters.push_back(Filter{key, value.substr(0, dot), value.substr(dot + 1)});
    }
  }
  return std::nullopt;
}

// Filters combine with AND. With no filters this is true for each row, so a PATCH or DELETE
// without any applies to the whole table.
bool matches_all(const Query& q, const Json& row) {
  return std::all_of(q.filters.begin(), q.filters.end(), [&](const Filter& f) { return f.matches(row); });
}

// A selected column that the row lacks is answered as null, so the answered rows share the same
// keys.
Json project(const Query& q, const Json& row) {
  if (q.select.empty()) return row;
  Json out = Json::object();
  for (const auto& col : q.select) out[col] = row.contains(col) ? row[col] : Json();
  return out;
}

// Nulls sort last ascending and first descending unless the term says.
bool row_less(const std::vector<OrderTerm>& order, const Json& a, const Json& b) {
  // The first term that tells the two rows apart decides; later terms only break ties.
  for (const auto& t : order) {
    Json va = a.contains(t.column) ? a[t.column] : Json();
    Json vb = b.contains(t.column) ? b[t.column] : Json();
    // Nulls are placed before the direction is looked at, so descending does not flip them a
    // second time. Two nulls count as equal and pass to the next term.
    if (va.is_null() || vb.is_null()) {
      if (va.is_null() && vb.is_null()) continue;
      return t.nulls_first ? va.is_null() : vb.is_null();
    }
    // Turning b into text loses nothing for numbers, since compare_values reads it back as a
    // number when a is one: 9 sorts before 10.
    int c = compare_values(va, value_text(vb));
    if (c == 0) continue;
    return t.descending ? c > 0 : c < 0;
  }
  // Equal rows must give false both ways, as the sort requires of its comparison.
  return false;
}

// "Accept: application/vnd.pgrst.object+json" (the client's single()) asks
// for exactly one row as an object.
bool wants_object(const httplib::Request& req) {
  return req.get_header_value("Accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

// Answers rows as PostgREST does: an array, or the one object when asked,
// else 406.
void reply_rows(httplib::Response& res, int status, const Json& rows, const httplib::Request& req) {
  if (!wants_object(req)) {
    reply_json(res, status, rows);
    return;
  }
  // No row and several rows are both refused, and the details give the count.
  if (rows.size() != 1) {
    reply_json(res, 406, Json{{"code", "PGRST116"},
                              {"details", "The result contains " + std::to_string(rows.size()) + " rows"},
                              {"hint", nullptr},
                              {"message", "JSON object requested, multiple (or no) rows returned"}});
    return;
  }
  reply_json(res, status, rows[0]);
}

// Searches within the header because Prefer can carry several preferences at once, such as
// return=representation,count=exact.
bool wants_representation(const httplib::Request& req) {
  return req.get_header_value("Prefer").find("return=representation") != std::string::npos;
}

void reply(httplib::Response& res, int status, const Json& body) { reply_json(res, status, body); }

void reply_error(httplib::Response& res, const PgError& e) { reply(res, e.status, e.body); }

// A table's next row number, as a sequence gives it: the last one plus one,
// kept per table, so that an insert costs the same however long the table
// is. The rows are scanned once, when a table is first numbered (or after
// its rows were replaced).
long long next_id(Json& data, const std::string& table, const Json& rows) {
  // Requires "supabase_next_id" to exist already. Creating it here would add a member to data and
  // move the tables, leaving the caller's rows reference dangling.
  Json& next = data["supabase_next_id"];
  if (!next.contains(table)) {
    // Starts from 0, so an empty table numbers its first row 1, and rows with ids 3 and 7 give 8.
    // Ids that are not integers are passed over.
    long long max_id = 0;
    for (const auto& r : rows)
      if (r.contains("id") && r["id"].is_number_integer()) max_id = std::max(max_id, r["id"].get<long long>());
    next[table] = max_id + 1;
  }
  // Only reads the number. It is numbered() that advances it, so the two must be called in turn
  // for each inserted row.
  return next[table].get<long long>();
}

// An inserted row's own number moves the sequence past it.
void numbered(Json& data, const std::string& table, const Json& row) {
  if (!row.contains("id") || !row["id"].is_number_integer()) return;
  // For a table not numbered yet this creates a null entry, which the integer check below then
  // replaces.
  Json& next = data["supabase_next_id"][table];
  const long long after = row["id"].get<long long>() + 1;
  // Only moves forward: with 9 next, a row that brings id 20 makes it 21, and one that brings id 3
  // leaves it at 9.
  if (!next.is_number_integer() || next.get<long long>() < after) next = after;
}

// Runs one request against the tables, under the simulator's data lock.
void handle(PlatformSim& sim, const httplib::Request& req, httplib::Response& res) {
  // The table name is the one captured group of the route pattern in register_supabase_routes.
  const std::string table = req.matches[1];
  sim.with_data([&](Json& data) {
    ensure_tables(data);
    auto qmark = req.target.find('?');
    // Logged before the key and the table are checked, so supabase_requests() also shows refused
    // requests. The query is kept as it came, still URL-encoded.
    data["supabase_log"].push_back(Json{{"method", req.method},
                                        {"table", table},
                                        {"query", qmark == std::string::npos ? "" : req.target.substr(qmark + 1)},
                                        {"body", req.body}});
    const std::string key = data.value("supabase_api_key", std::string(kSupabaseSimApiKey));
    if (req.get_header_value("apikey") != key) {
      reply(res, 401, Json{{"message", "Invalid API key"},
                           {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
      return;
    }
    if (!data["supabase"].contains(table)) {
      reply_error(res, pg_error(404, "PGRST205", "Could not find the table 'public." + table + "' in the schema cache"));
      return;
    }
    // Made before `rows` is taken: a new member would move the others.
    if (!data.contains("supabase_next_id")) data["supabase_next_id"] = Json::object();
    // Stays valid to the end of the request only while data and data["supabase"] gain no members.
    // The code below adds to rows and inside "supabase_next_id", which leaves this reference in
    // place.
    Json& rows = data["supabase"][table];
    Query query;
    // Parsed for all methods before anything is written, so a bad query changes no rows.
    if (auto err = parse_query(data, table, req, query)) {
      reply_error(res, *err);
      return;
    }
    if (req.method == "GET") {
      // Copies, so that sorting the answer leaves the stored order alone.
      std::vector<Json> found;
      for (const auto& r : rows)
        if (matches_all(query, r)) found.push_back(r);
      // A stable sort keeps rows that tie on all terms in table order, so paging through them
      // gives repeatable pages.
      if (!query.order.empty())
        std::stable_sort(found.begin(), found.end(),
                         [&](const Json& a, const Json& b) { return row_less(query.order, a, b); });
      Json out = Json::array();
      // Offset and limit count rows after filtering and sorting, and columns are cut last, so
      // order may name a column that select leaves out. With five rows found, offset=2 and limit=2
      // answer the third and fourth.
      for (std::size_t i = query.offset; i < found.size() && (!query.limit || out.size() < *query.limit); ++i)
        out.push_back(project(query, found[i]));
      // The range of rows answered, and the total when "count=exact" asked for it.
      const bool counted = req.get_header_value("Prefer").find("count=exact") != std::string::npos;
      const std::string total = counted ? std::to_string(found.size()) : "*";
      // An empty page has no last row to name: at offset 0 the subtraction would wrap below zero.
      res.set_header("Content-Range", out.empty() ? "*/" + total
                                                  : std::to_string(query.offset) + "-" +
                                                        std::to_string(query.offset + out.size() - 1) + "/" + total);
      reply_rows(res, 200, out, req);
      return;
    }
    Json body;
    if (req.method == "POST" || req.method == "PATCH") {
      body = vt::parse_json(req.body, false);
      // Several rows at once make sense only for an insert, so an array is refused for PATCH.
      if (body.is_discarded() || !(body.is_object() || (req.method == "POST" && body.is_array()))) {
        reply_error(res, pg_error(400, "PGRST102", "Empty or invalid json"));
        return;
      }
      // Wraps a single object in an array, so that one loop checks both forms. A PATCH then finds
      // its object at body[0].
      Json items = body.is_array() ? body : Json::array({body});
      // All items are checked before the first is stored, so a bad third row does not leave two
      // inserted.
      for (const auto& item : items) {
        if (!item.is_object()) {
          reply_error(res, pg_error(400, "PGRST102", "Empty or invalid json"));
          return;
        }
        for (const auto& [col, v] : item.items()) {
          (void)v;
          if (!has_column(data, table, col)) {
            reply_error(res, pg_error(400, "PGRST204",
                                      "Could not find the '" + col + "' column of '" + table + "' in the schema cache"));
            return;
          }
        }
      }
      body = items;
    }
    Json changed = Json::array();
    if (req.method == "POST") {
      // A copy, as the item is completed below before it is stored.
      for (auto item : body) {
        if (query.columns) {
          Json kept = Json::object();
          // Keys that "columns" does not name are dropped and named ones that are absent become
          // null. An absent id is still numbered below, which treats null as missing, but a
          // created_at made null here stays null.
          for (const auto& col : *query.columns) kept[col] = item.contains(col) ? item[col] : Json();
          item = kept;
        }
        if (has_column(data, table, "id") && (!item.contains("id") || item["id"].is_null()))
          item["id"] = next_id(data, table, rows);
        // Must run before the next item asks for its number: two rows without ids in an empty
        // table get 1 and 2 because of it.
        numbered(data, table, item);
        if (has_column(data, table, "created_at") && !item.contains("created_at"))
          item["created_at"] = timeutil::iso_utc_now();
        // Gives the stored row all columns of its table, so that the answer shows the ones the
        // client left out as null.
        for (const auto& col : data["supabase_schema"][table])
          if (!item.contains(col.get<std::string>())) item[col.get<std::string>()] = nullptr;
        rows.push_back(item);
        changed.push_back(project(query, item));
      }
      if (wants_representation(req)) reply_rows(res, 201, changed, req);
      else res.status = 201;
      return;
    }
    if (req.method == "PATCH") {
      for (auto& r : rows)
        if (matches_all(query, r)) {
          // Overwrites only the columns sent; the others keep their values. The row is projected
          // after this, so the answer shows the new values.
          for (const auto& [col, v] : body[0].items()) r[col] = v;
          changed.push_back(project(query, r));
        }
    } else if (req.method == "DELETE") {
      // Builds the list of remaining rows instead of erasing during the loop, which would disturb
      // the iteration. Their order is kept, and the stored next number is not touched.
      Json kept = Json::array();
      for (auto& r : rows) {
        if (matches_all(query, r)) changed.push_back(project(query, r));
        else kept.push_back(r);
      }
      rows = kept;
    }
    // Shared by PATCH and DELETE. Matching no row is a success too, with an empty array or a bare
    // 204.
    if (wants_representation(req)) reply_rows(res, 200, changed, req);
    else res.status = 204;
  });
}

}  // namespace

// Returns copies made under the data lock, so a test can inspect them while the server goes on.
// The call to ensure_tables makes the provisioned rows visible even before the first request; an
// unknown table gives an empty list.
std::vector<Json> table_rows(PlatformSim& sim, const std::string& table) {
  return sim.with_data([&](Json& data) {
    ensure_tables(data);
    std::vector<Json> rows;
    if (data["supabase"].contains(table))
      for (const auto& r : data["supabase"][table]) rows.push_back(r);
    return rows;
  });
}

// The logged requests, oldest first, each with its method, table, query and body. The log appears
// with the first request, so before that the list is empty.
std::vector<Json> supabase_requests(PlatformSim& sim) {
  return sim.with_data([&](Json& data) {
    std::vector<Json> out;
    if (data.contains("supabase_log"))
      for (const auto& r : data["supabase_log"]) out.push_back(r);
    return out;
  });
}

void set_table_rows(PlatformSim& sim, const std::string& table, const std::vector<Json>& rows) {
  sim.with_data([&](Json& data) {
    // Runs first so that the states count as provisioned: setting autopilot_state to no rows then
    // leaves it empty.
    ensure_tables(data);
    data["supabase"][table] = rows;
    // Forgets the stored number, so that the next row without an id is numbered from the ids of
    // the new rows.
    if (data.contains("supabase_next_id")) data["supabase_next_id"].erase(table);
    if (!data["supabase_schema"].contains(table)) data["supabase_schema"][table] = Json::array();
    // Taken only once the table has its entry, as adding one could move the others.
    Json& cols = data["supabase_schema"][table];
    for (const auto& row : rows)
      for (const auto& [col, v] : row.items()) {
        (void)v;
        // Columns are only added. Those of the replaced rows stay known, so queries that name them
        // still work.
        if (std::find(cols.begin(), cols.end(), col) == cols.end()) cols.push_back(col);
      }
  });
}

// The handler keeps a reference to sim, so sim must outlive the serving of requests.
void register_supabase_routes(PlatformSim& sim) {
  // Only letters, digits and underscores make a table name; a path with other characters there
  // does not reach handle().
  const std::string pattern = std::string(kSupabasePrefix) + R"(/rest/v1/([A-Za-z0-9_]+))";
  auto handler = [&sim](const httplib::Request& req, httplib::Response& res) { handle(sim, req, res); };
  auto& srv = sim.server();
  // One handler serves the four methods, and handle() branches on req.method.
  srv.Get(pattern, handler);
  srv.Post(pattern, handler);
  srv.Patch(pattern, handler);
  srv.Delete(pattern, handler);
}

}  // namespace vt::sim
