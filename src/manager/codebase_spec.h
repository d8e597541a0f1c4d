// CodebaseSpec is one codebase the editor wants tracked: its UUID, the root of its tree, its
// environment and its kind. CodebaseKind decides the codebase's ignore settings: ordinary
// workspaces (kinds 0, 1, 3 and 5) use only the built-in defaults and honour Git's ignore files;
// the special kinds 6 to 11 (the editor's own data directory, the Claude and Codex configuration
// directories, the shared agents directory, a teaching workspace, the home directory) add a
// built-in text of their own, and all of them but the teaching workspace ignore Git's files.
//
// The built-in texts are part of the stored format: every line, empty and comment lines
// included, goes into the ignore fingerprint and the ignore-configuration blob of each snapshot.
//
// Value types and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/ignore_config.h"

namespace vorlan::manager {

enum class CodebaseKind : uint8_t {
  kUnspecified = 0,
  kKind1 = 1,
  kKind3 = 3,
  kKind5 = 5,
  kEditorDataDir = 6,
  kClaudeConfigDir = 7,
  kCodexConfigDir = 8,
  kAgentsSkillsDir = 9,
  kTeachWorkspace = 10,
  kHomeDir = 11,
};

// The kind of byte `value`: 0, 1, 3, 5 and 6 to 11; nothing for every other byte.
std::optional<CodebaseKind> codebase_kind_from_byte(uint8_t value);

// Where a codebase lives, as one byte: 0 unset, 1 to 3 the known environments. The manager
// carries it for the uploader, which sends it to the backend unchanged.
using CodebaseEnvironment = uint8_t;

struct CodebaseSpec {
  // Canonical lower-case hyphenated UUID; names the codebase's shadow repository.
  std::string codebase_uuid;
  // Absolute path of the root of the tree.
  std::string path;
  // Carried, never read by the manager; 0 when unset.
  CodebaseEnvironment environment = 0;
  CodebaseKind kind = CodebaseKind::kUnspecified;

  friend bool operator==(const CodebaseSpec&, const CodebaseSpec&) = default;
};

// The built-in ignore text of `kind`, each line ended by a line feed; empty for kinds 0 to 5.
std::string_view builtin_ignore_text(CodebaseKind kind);

// The ignore settings of a codebase of `kind`: its built-in text split into lines as extra
// patterns, and whether Git's ignore files are honoured.
IgnoreConfig ignore_config_for_kind(CodebaseKind kind);

}  // namespace vorlan::manager
