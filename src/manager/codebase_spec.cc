/*
 * Turns a codebase kind into the ignore rules its scan starts from. A raw byte first passes
 * codebase_kind_from_byte, which rejects values without an enumerator; builtin_ignore_text then
 * picks one of the constant texts, and ignore_config_for_kind cuts that text into patterns and
 * decides on Git's own ignore files. The texts follow gitignore rules, where the last matching
 * pattern wins, so the order of lines within a text carries meaning. Nothing here keeps state: the
 * texts are constants and each call builds a fresh IgnoreConfig.
 */
#include "src/manager/codebase_spec.h"

namespace vorlan::manager {
namespace {

// A deny list: whatever no line names stays in, so settings.json is captured while state.db falls
// to `*.db`. The text begins directly after the opening parenthesis, because a line break there
// would add an empty first pattern.
constexpr std::string_view kEditorDataDirIgnore = R"txt(snapshots/
worktrees/

# Exclude `extensions/` contents but keep `extensions.json`.
# Note: Use `extensions/*` (not `extensions/`) so the walker descends into
# the directory, otherwise the negation below cannot match.
extensions/*
!extensions/extensions.json

plugins/marketplaces/

*.log
mcp.json
argv.json
ai-tracking/

*.db
*.db-journal
*.db-wal
)txt";

constexpr std::string_view kClaudeConfigDirIgnore =
    R"txt(# Deny all top-level entries; allowlist re-includes specific ones below.
/*

# User-authored configuration
!/CLAUDE.md
!/agents/
!/commands/
!/output-styles/
!/rules/
!/skills/

# Agent-produced state
!/agent-memory/
!/plans/

# Conversation history
!/history.jsonl
!/projects/

# Plugins
!/plugins/
/plugins/*
!/plugins/cache/
!/plugins/installed_plugins.json
!/plugins/known_marketplaces.json
)txt";

// Built like the Claude text, but under plugins only the cache directory comes back, so a file
// such as plugins/installed_plugins.json is dropped here.
constexpr std::string_view kCodexConfigDirIgnore =
    R"txt(# Deny all top-level entries; allowlist re-includes specific ones below.
/*

# User-authored configuration
!/AGENTS.md
!/AGENTS.override.md
!/agents/
!/hooks.json
!/prompts/
!/rules/
!/skills/

# Agent-produced state
!/memories/
!/memories_extensions/

# Conversation history
!/archived_sessions/
!/history.jsonl
!/session_index.jsonl
!/sessions/

# Plugins
!/plugins/
/plugins/*
!/plugins/cache/
)txt";

constexpr std::string_view kAgentsSkillsDirIgnore =
    R"txt(# Deny all top-level entries; allowlist re-includes specific ones below.
/*

# User-authored configuration
!/skills/
)txt";

// The leading slash ties the pattern to the root of the tree, so a teach-sessions directory deeper
// down is not matched.
constexpr std::string_view kTeachWorkspaceIgnore =
    R"txt(# Teach recordings are transient workflow inputs consumed and removed by the
# learn-from-demonstration flow; none of their video, queue, or PID state is
# part of the reconstructible workspace.
/teach-sessions/
)txt";

constexpr std::string_view kHomeDirIgnore =
    R"txt(# HOME is mostly runtime state, so only reviewed user and agent state is captured.
/*

# Filter ordinary churn before the full task-tree exceptions below.
*.db
*.db-wal
*.db-shm
*.db-journal
*.sqlite
*.sqlite-wal
*.sqlite-shm
*.sqlite-journal
*.log
*.tmp
*.lock
**/cache/
**/logs/
**/temp/
**/tmp/

# Downloads are user/task files. Capture them broadly, then apply the final
# regenerable and credential exclusions below.
!/Downloads/
!/Downloads/**

# Bookmarks are the one small, user-curated Chrome artifact captured in v1.
# Denying children rather than these directories keeps the negation reachable.
!/chrome-profile/
/chrome-profile/*
!/chrome-profile/Default/
/chrome-profile/Default/*
!/chrome-profile/Default/Bookmarks

# Vesk owns this state tree. Capture new agent state by default, and maintain
# the focused secret/runtime denylist below as Vesk adds persistence.
!/vesk-data/

# Capture Vesk-owned agent state broadly across file formats. The focused
# privacy, secret, runtime, and regenerable denylist below remains authoritative.
!/vesk-data/agents/**
!/vesk-data/workflows/**

# Preserve the exact installed plugin source; marketplace catalogs are
# reconstructible and remain excluded below.
!/vesk-data/plugins/cache/
!/vesk-data/plugins/cache/**

# Shared-room inputs are governed by the sender's privacy choice, not this user's.
/vesk-data/agents/*/xuser-attachments/
/vesk-data/agents/*/xuser-attachments/**

# Secrets and credential material.
/vesk-data/box-secrets.json*
/vesk-data/chrome-cookie-seed.json*
/vesk-data/connector-secrets/
/vesk-data/gateway.json*
/vesk-data/host-secrets.json*
/vesk-data/host-token.json*
/vesk-data/mcp-auth.json*
/vesk-data/teach-queue-key.json*

# Runtime coordination, delivery queues, and derived indexes.
/vesk-data/.*
/vesk-data/*.lock*
/vesk-data/ack-obligations.json*
/vesk-data/attachment-staging/
/vesk-data/host-disk-pressure-reminders.json*
/vesk-data/host-pending-wakes.json*
/vesk-data/host-upgrade-resume.json*
/vesk-data/host-xuser-pending-departures.json*
/vesk-data/host-xuser-room-tombstones.json*
/vesk-data/host-xuser-turn-nonces.json*
/vesk-data/local-exec-*
/vesk-data/local-tool-approvals.json*
/vesk-data/local-tool-retirements.json*
/vesk-data/vesk-log-shipper.offsets.json*
/vesk-data/vesk-statsig-bootstrap.json*
/vesk-data/send-acceptance.json*
/vesk-data/source-map.json*
/vesk-data/telemetry/
/vesk-data/agent-transcripts/*/*.journal-*
/vesk-data/agent-transcripts/*/.transcript.*.part
/vesk-data/agents/audit-outbox.json*
/vesk-data/agents/*/audit.jsonl
/vesk-data/agents/*/link-cache/
/vesk-data/plugins/marketplaces/
/vesk-data/search-index.db*
/vesk-data/agents/*/store.db*
/vesk-data/agents/*/conversation-blobs.db*
**/*.box-store-part-*
**/*.box-store-snap-*
**/*.crdownload
**/*.vesk-*.part

# Regenerable trees and credential-shaped paths stay excluded even inside the
# full task/plugin exceptions above.
**/.git/
**/.venv/
**/node_modules/
**/__pycache__/
**/*.parquet
**/.env*
**/.git-credentials
**/.netrc
**/.npmrc
**/.pypirc
**/credentials
**/id_dsa
**/id_ecdsa
**/id_ed25519
**/id_rsa
**/*.key
**/*.p12
**/*.pem
**/*.pfx
)txt";

}  // namespace

// The cast happens only after the byte matched a listed case, so a caller never receives a value
// without an enumerator. Bytes 2 and 4 are gaps in the numbering and give nothing, as does 12. A
// new kind must be added here as well as to the enum.
std::optional<CodebaseKind> codebase_kind_from_byte(uint8_t value) {
  switch (value) {
    case 0:
    case 1:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return static_cast<CodebaseKind>(value);
    default:
      return std::nullopt;
  }
}

// The returned view points at static storage and stays valid for the whole run.
std::string_view builtin_ignore_text(CodebaseKind kind) {
  switch (kind) {
    case CodebaseKind::kUnspecified:
    case CodebaseKind::kKind1:
    case CodebaseKind::kKind3:
    case CodebaseKind::kKind5:
      return {};
    case CodebaseKind::kEditorDataDir:
      return kEditorDataDirIgnore;
    case CodebaseKind::kClaudeConfigDir:
      return kClaudeConfigDirIgnore;
    case CodebaseKind::kCodexConfigDir:
      return kCodexConfigDirIgnore;
    case CodebaseKind::kAgentsSkillsDir:
      return kAgentsSkillsDirIgnore;
    case CodebaseKind::kTeachWorkspace:
      return kTeachWorkspaceIgnore;
    case CodebaseKind::kHomeDir:
      return kHomeDirIgnore;
  }
  // Reached only by a value cast from a number that has no enumerator; it is treated like a kind
  // without a text.
  return {};
}

IgnoreConfig ignore_config_for_kind(CodebaseKind kind) {
  IgnoreConfig config;
  std::string_view text = builtin_ignore_text(kind);
  // Each pass takes one line off the front. The line feed goes with its line, so a text ending in
  // one yields no extra empty pattern: "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed consumes the rest, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Keeps the patterns the same whether lines end in a line feed alone or in a carriage return
    // and line feed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    config.extra_patterns.emplace_back(line);
  }
  // These kinds take their rules from the built-in text alone, so a .gitignore inside such a
  // directory cannot hide files from the capture. The default branch covers the ordinary kinds and
  // the teaching workspace.
  switch (kind) {
    case CodebaseKind::kEditorDataDir:
    case CodebaseKind::kClaudeConfigDir:
    case CodebaseKind::kCodexConfigDir:
    case CodebaseKind::kAgentsSkillsDir:
    case CodebaseKind::kHomeDir:
      config.respect_git = false;
      break;
    default:
      config.respect_git = true;
  }
  return config;
}

}  // namespace vorlan::manager
