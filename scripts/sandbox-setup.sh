# Sourced by scripts/run.sh (and by the test that runs every node in the
# sandbox): writes the node host's sandbox folder. Two steps, because the
# simulator needs its seed before it starts and the settings need its address:
#
#   sandbox_write_seed DIR USER CODE     seed.json (the sign-in user, the model
#                                        rules on) and DIR/files, the folder the
#                                        MCP node's file server serves
#   sandbox_write_settings DIR SIM_URL ROOT
#                                        app_config.json (every outside service
#                                        at the simulator, claude offline) and
#                                        servers_config.json
#
# ROOT is the repository (its node_modules hold the MCP file server and claude).

sandbox_write_seed() {
  local dir="$1" user="$2" code="$3"
  mkdir -p "$dir/files"
  cat > "$dir/files/notes.txt" <<'EOF'
Sandbox notes
The MCP node read this file through @modelcontextprotocol/server-filesystem.
EOF
  cat > "$dir/files/todo.md" <<'EOF'
# To do
- try each node
- put your own app_config.json in the repository folder
EOF
  printf 'name,role\nAda,engineer\nGrace,admiral\n' > "$dir/files/people.csv"
  cat > "$dir/seed.json" <<EOF
{
  "supabase_api_key": "sandbox-anon-key",
  "auth_users": [
    {"username": "$user", "access_code": "$code",
     "token": "sandbox-enterprise-token", "brevane_token": "sandbox-brevane-token",
     "person": {"person_id": "sandbox-person", "person_token": "sandbox-person-token", "name": "Sandbox User"}}
  ],
  "sandbox_model": {"files_dir": "$dir/files"}
}
EOF
}

sandbox_write_settings() {
  local dir="$1" sim_url="$2" root="$3"
  mkdir -p "$dir/claude"
  cat > "$dir/app_config.json" <<EOF
{
  "BREVANE_BASE_URL": "$sim_url/brevane",
  "BREVANE_DEFAULT_BASE_URL": "$sim_url/brevane",
  "BREVANE_CREDENTIALS_BASE_URL": "$sim_url/brevane-cred",
  "ENTERPRISE_AUTH_BASE_URL": "$sim_url/auth",
  "SUPABASE_URL": "$sim_url/supabase",
  "SUPABASE_ANON_KEY": "sandbox-anon-key",
  "OPENAI_BASE_URL": "$sim_url/openai/v1",
  "OPENAI_API_KEY": "sandbox-openai-key",
  "ANTHROPIC_BASE_URL": "$sim_url/anthropic",
  "ANTHROPIC_API_KEY": "sandbox-anthropic-key",
  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
  "CLAUDE_CONFIG_DIR": "$dir/claude"
}
EOF
  # The file server started by Node.js itself (no npx: nothing is fetched).
  # "--no-warnings" keeps the served folder third, where the MCP node reads the
  # folders of the server named "filesystem" from.
  cat > "$dir/servers_config.json" <<EOF
{
  "mcpServers": {
    "filesystem": {
      "command": "node",
      "args": ["--no-warnings", "$root/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js", "$dir/files"]
    }
  }
}
EOF
}
