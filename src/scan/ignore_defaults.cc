/*
 * Holds the default pattern text and condenses it, together with a codebase's own ignore settings,
 * into a short fingerprint. open_codebase_storage hands that fingerprint to the shared root to
 * find a matching baseline, so a change to the text or to the hashing order stops earlier
 * baselines from matching.
 */
#include "src/scan/ignore_defaults.h"

#include <cstdint>

#include <fmt/format.h>

#include "src/git/sha256.h"

namespace vorlan::scan {

const std::string_view kDefaultIgnorePatterns =
    ".env*\n"
    ".git/\n"
    ".svn/\n"
    ".hg/\n"
    "*.bak\n"
    "*.tmp\n"
    "*.bin\n"
    "*.exe\n"
    "*.dll\n"
    "*.so\n"
    "*.qwoff\n"
    "*.isl\n"
    "*.mp3\n"
    "*.wav\n"
    "*.wma\n"
    "*.ogg\n"
    "*.flac\n"
    "*.aac\n"
    "*.mp4\n"
    "*.mov\n"
    "*.wmv\n"
    "*.flv\n"
    "*.avi\n"
    "*.zip\n"
    "*.tar\n"
    "*.gz\n"
    "*.7z\n"
    "*.rar\n"
    "*.tgz\n"
    "*.dmg\n"
    "*.iso\n"
    "*.cue\n"
    "*.mdf\n"
    "*.mds\n"
    "*.vcd\n"
    "*.toast\n"
    "*.img\n"
    "*.apk\n"
    "*.msi\n"
    "*.cab\n"
    "*.tar.gz\n"
    "*.tar.xz\n"
    "*.tar.bz2\n"
    "*.tar.lzma\n"
    "*.tar.Z\n"
    "*.tar.sz\n"
    "*.lzma\n"
    "*.pak\n"
    "*.vsix\n"
    "*.rmeta\n"
    "*.rlib\n"
    "*.parquet\n"
    "*.asar\n"
    ".egg-info/\n"
    ".venv/\n"
    "node_modules/\n"
    "__pycache__/\n"
    ".next/\n"
    ".nuxt/\n"
    ".cache/\n"
    ".sass-cache/\n"
    ".gradle/\n"
    ".DS_Store/\n"
    ".ipynb_checkpoints/\n"
    ".pytest_cache/\n"
    ".mypy_cache/\n"
    ".tox/\n"
    ".bzr/\n"
    ".lock-wscript/\n"
    ".Python/\n"
    ".jupyter/\n"
    ".history/\n"
    ".yarn/\n"
    ".yarn-cache/\n"
    ".eslintcache/\n"
    ".parcel-cache/\n"
    ".cache-loader/\n"
    ".nyc_output/\n"
    ".node_repl_history/\n"
    ".pnp.js/\n"
    ".pnp/\n"
    ".quokka/keys\n";

std::string ignore_config_hash(const IgnoreConfig& config) {
  git::Sha256 digest;
  static constexpr uint8_t kRecipeVersion[4] = {1, 0, 0, 0};
  digest.update(kRecipeVersion, sizeof kRecipeVersion);
  digest.update(kDefaultIgnorePatterns);
  // Order counts, since a later "!" pattern can undo an earlier one. The line feed marks where a
  // pattern ends: {"ab", "c"} and {"a", "bc"} would otherwise feed the same bytes.
  for (const std::string& pattern : config.extra_patterns) {
    digest.update(pattern);
    digest.update("\n");
  }
  digest.update(config.respect_git ? "1" : "0");
  const git::Sha256Digest d = digest.finish();
  uint64_t prefix = 0;
  // Byte 7 enters first and ends up highest, so a digest starting 01 02 .. 08 prints as
  // 0807060504030201.
  for (int i = 7; i >= 0; --i) prefix = (prefix << 8) | d[static_cast<size_t>(i)];
  // Zero padding keeps 16 digits even when the top byte is small.
  return fmt::format("{:016x}", prefix);
}

}  // namespace vorlan::scan
