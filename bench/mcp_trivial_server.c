/* A trivial MCP server over stdio for bench-mcp: it answers initialize (with
 * the version asked for), tools/list (one tool, read_text_file) and
 * tools/call (a fixed text) at once and exits at the end of its input, so
 * that a task against it costs the client's own work and a process start
 * that is as small as a process start gets. Built without sanitizers. Not a
 * JSON parser: it reads the few fields it needs from the clients it serves. */
#include <stdio.h>
#include <string.h>

/* Copies the raw value after "name": (a number, or a string with its quotes)
 * into out; 0 when absent. */
static int field(const char* line, const char* name, char* out, size_t cap) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\":", name);
  const char* p = strstr(line, key);
  if (!p) return 0;
  p += strlen(key);
  while (*p == ' ') ++p;
  size_t n = 0;
  if (*p == '"') {
    out[n++] = *p++;
    while (*p && *p != '"' && n + 2 < cap) out[n++] = *p++;
    out[n++] = '"';
  } else {
    while (*p && *p != ',' && *p != '}' && *p != ' ' && n + 1 < cap) out[n++] = *p++;
  }
  out[n] = '\0';
  return n > 0;
}

static const char usage[] =
    "usage: bench-mcp-trivial-server [options]\n\n"
    "A trivial MCP server over stdio for bench-mcp: answers initialize, tools/list\n"
    "and tools/call at once and exits at the end of its input.\n\n"
    "options:\n"
    "  -h, --help  print this help and exit\n";

int main(int argc, char** argv) {
  static char line[1 << 16];
  if (argc > 1) {
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
      fputs(usage, stdout);
      return 0;
    }
    fprintf(stderr, "bench-mcp-trivial-server: unknown option %s\n\n%s", argv[1], usage);
    return 2;
  }
  char id[64], method[64], version[64];
  while (fgets(line, sizeof line, stdin)) {
    if (!field(line, "id", id, sizeof id) || !field(line, "method", method, sizeof method)) continue;
    if (strcmp(method, "\"initialize\"") == 0) {
      if (!field(line, "protocolVersion", version, sizeof version)) strcpy(version, "\"2025-06-18\"");
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":%s,\"capabilities\":{\"tools\":{}},"
             "\"serverInfo\":{\"name\":\"trivial\",\"version\":\"1.0.0\"}}}\n", id, version);
    } else if (strcmp(method, "\"tools/list\"") == 0) {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"tools\":[{\"name\":\"read_text_file\","
             "\"description\":\"Reads a file\",\"inputSchema\":{\"type\":\"object\",\"properties\":"
             "{\"path\":{\"type\":\"string\"}},\"required\":[\"path\"]}}]}}\n", id);
    } else if (strcmp(method, "\"tools/call\"") == 0) {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"content\":[{\"type\":\"text\","
             "\"text\":\"hello from the benchmark\\n\"}]}}\n", id);
    } else {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n", id);
    }
    fflush(stdout);
  }
  return 0;
}
