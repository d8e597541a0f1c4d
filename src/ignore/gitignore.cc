/*
 * Turns gitignore lines into an immutable matcher that tells whether a path is ignored,
 * whitelisted or untouched. The builder rewrites each line to a full glob and keeps it in order;
 * building then sorts the globs by shape into hash tables, prefix and suffix lists, or one RE2 set
 * for the rest. A lookup strips the root from the path, asks each structure, and keeps the highest
 * line index, so the last applicable line wins. Those indexes tie the parts together, which is why
 * globs and their parallel vectors must keep the same order. The remaining code reads rule files
 * within size limits and finds the excludes file named in a git configuration.
 */
#include "src/ignore/gitignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <unordered_map>

#include <re2/re2.h>
#include <re2/set.h>

#include "src/base/join_path.h"
#include "src/base/posix_io.h"
#include "src/base/sip_hasher.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"
#include "src/ignore/pattern.h"

namespace vorlan::ignore {
namespace {

// A set of bytes.
class ByteSet {
 public:
  // The top two bits pick the word and the low six the bit: 'a' is 97, so it sets bit 33 of word
  // 1.
  void add(uint8_t b) { bits_[b >> 6] |= uint64_t{1} << (b & 63); }
  bool has(uint8_t b) const { return (bits_[b >> 6] >> (b & 63)) & 1; }

 private:
  uint64_t bits_[4] = {};
};

// Key -> indexes of the lines with that key (ascending), in an open-addressing table filled once
// by freeze(). The lengths of the keys, and their lengths with their last bytes, are kept apart as
// bit sets, so that most lookups end before a hash is computed.
class IndexMap {
 public:
  // Indexes must arrive in ascending order, as the lookup walks a key's lines from the back and
  // stops early. The loop in build_from gives that order. Keys added here cannot be found until
  // freeze() has run.
  void add(const std::string& key, uint32_t index) {
    building_[key].push_back(index);
    lengths_ |= bit(key.size());
    signatures_.add(signature(key));
  }
  // Builds the table from what was added.
  void freeze() {
    // A power of two, so that a mask can replace the modulo, and at least twice the number of
    // keys, so that an empty slot exists to end a failed probe. Three keys give 8 slots.
    size_t capacity = 4;
    while (capacity < 2 * building_.size()) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const auto& [key, lines] : building_) {
      // The offsets are taken before the key and its lines are appended below. Offsets stay valid
      // when the pools grow, where pointers would not.
      const Slot slot{.hash = base::quick_hash(seed_, key),
                      .key_at = static_cast<uint32_t>(keys_.size()),
                      .key_len = static_cast<uint32_t>(key.size()),
                      .lines_at = static_cast<uint32_t>(lines_.size()),
                      .lines = static_cast<uint32_t>(lines.size())};
      keys_ += key;
      lines_.insert(lines_.end(), lines.begin(), lines.end());
      // Linear probing from the hash's home slot. A key has at least one line, so a filled slot
      // cannot be taken for an empty one.
      size_t i = slot.hash & mask_;
      while (slots_[i].lines != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
    building_.clear();
  }
  // Reads the length bits rather than building_, which freeze() clears.
  bool empty() const { return lengths_ == 0; }
  std::span<const uint32_t> find(std::string_view key) const {
    // This test also protects a map that was never frozen: it has no slots to index, but its
    // length bits are zero, so the call ends here. Both filters can pass a key that is absent, but
    // they cannot reject one that is present.
    if ((lengths_ & bit(key.size())) == 0 || !signatures_.has(signature(key))) return {};
    const uint64_t h = base::quick_hash(seed_, key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.lines == 0) return {};
      // The hash and length are compared first, so the bytes are read for likely hits alone; the
      // final comparison settles hash collisions.
      if (s.hash == h && s.key_len == key.size() &&
          std::string_view(keys_).substr(s.key_at, s.key_len) == key) {
        return std::span<const uint32_t>(lines_).subspan(s.lines_at, s.lines);
      }
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t key_at = 0, key_len = 0;  // in keys_
    uint32_t lines_at = 0, lines = 0;  // in lines_; no lines: an empty slot
  };
  // Lengths of 63 and more share the top bit, which keeps the shift below 64.
  static uint64_t bit(size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); }
  // The length and the last byte of a key, folded into one byte.
  static uint8_t signature(std::string_view key) {
    const uint8_t last = key.empty() ? 0 : static_cast<uint8_t>(key.back());
    // Wraps modulo 256: "build" gives 5 * 37 + 100 = 285, stored as 29. Different keys may share a
    // value, which costs a hash and nothing more.
    return static_cast<uint8_t>(key.size() * 37 + last);
  }
  // freeze() and find() must hash with the same seed, so it is fixed when the map is made.
  uint64_t seed_ = base::process_hash_keys().k0;
  std::unordered_map<std::string, std::vector<uint32_t>> building_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::string keys_;
  std::vector<uint32_t> lines_;
  uint64_t lengths_ = 0;
  ByteSet signatures_;
};

// Strict decoding: besides stray and missing continuation bytes it rejects overlong forms,
// surrogates and values above U+10FFFF. An empty string is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails here, before the loop below could read
    // past it.
    if (i + len > n) return false;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C1 81 decodes to 65, below the 0x80 that two bytes must
    // reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Length of the trailing run of Unicode White_Space characters of a valid UTF-8 line.
size_t trailing_space(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  size_t end = s.size();
  // Each round removes one character, so mixed runs work: after "a", the bytes C2 A0 and a space
  // count as 3. The first character that is not white space ends the loop.
  while (end > 0) {
    char c = s[end - 1];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      --end;
      continue;
    }
    std::string_view head = s.substr(0, end);
    bool found = false;
    for (std::string_view m : kMulti) {
      if (head.ends_with(m)) {
        end -= m.size();
        found = true;
        break;
      }
    }
    // U+2000 to U+200A.
    if (!found && head.size() >= 3 && head.substr(head.size() - 3, 2) == "\xE2\x80" &&
        static_cast<uint8_t>(head.back()) >= 0x80 && static_cast<uint8_t>(head.back()) <= 0x8A) {
      end -= 3;
      found = true;
    }
    if (!found) break;
  }
  return s.size() - end;
}

// True when `path` names "." by its components: "." alone, or with more "." components and
// slashes after it ("./.", ".//"), but not ".." and not an absolute path.
bool is_current_dir(std::string_view path) {
  // Rejects the empty path and absolute ones. Without it "/" would pass, since all its components
  // are empty.
  if (!path.starts_with('.')) return false;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    std::string_view comp =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!comp.empty() && comp != ".") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The base name of a stripped path (after its last "/").
std::string_view base_name(std::string_view path) {
  // memrchr scans many bytes at a time; rfind goes byte by byte.
  const void* slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return path;
  return path.substr(static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1);
}

// An upper estimate of the nodes RE2 parses from `re`, written in the syntax Pattern uses
// (literal bytes, "\\x{hh}", classes, "[^/]*", ".*", "(?:a|b)", "/?"), plus the three nodes a set
// entry adds (its concatenation with the match marker). A literal run, a class, "." and "|" count
// one; a group and a repetition two, as a repetition splits the literal run before it.
size_t estimated_regex_nodes(std::string_view re) {
  // For example "(?:a|b)" gives 8: the starting 3, 2 for the group, and 1 each for "a", "|" and
  // "b".
  size_t nodes = 3;
  bool in_literal = false;
  for (size_t i = 0; i < re.size(); ++i) {
    const char ch = re[i];
    if (ch == '\\' ||
        (ch != '[' && ch != '(' && ch != ')' && ch != '|' && ch != '*' && ch != '?' && ch != '.')) {
      if (!in_literal) ++nodes;
      in_literal = true;
      // Jumps to the closing brace, so an escape such as "\\x{2e}" stays part of one literal run.
      // With no brace left, the clamp moves to the last byte and the scan ends.
      if (ch == '\\') i = std::min(re.find('}', i), re.size() - 1);
      continue;
    }
    in_literal = false;
    switch (ch) {
      case '[':
        // A class counts one whatever it holds. The scan steps two bytes over a backslash, so an
        // escaped "]" does not end it.
        ++nodes;
        while (i + 1 < re.size() && re[i + 1] != ']') i += re[i + 1] == '\\' ? 2 : 1;
        ++i;
        break;
      case '(':
        nodes += 2;
        // Steps over "?:", whose question mark would otherwise be counted as a repetition.
        if (re.substr(i, 3) == "(?:") i += 2;
        break;
      case '*':
      case '?':
        nodes += 2;
        break;
      case '|':
      case '.':
        ++nodes;
        break;
      default:
        break;
    }
  }
  return nodes;
}

IgnoreError too_large_to_compile() {
  return IgnoreError::glob(std::nullopt, "the rule set is too large to compile");
}

}  // namespace

// The finished rules behind a Gitignore, held by shared pointer and const once built. A line is
// known everywhere by its index in globs, and a higher index means higher precedence.
struct Gitignore::Compiled {
  std::string root;
  bool root_is_dot = false;
  std::vector<Glob> globs;
  uint64_t num_ignores = 0;
  uint64_t num_whitelists = 0;
  std::vector<uint8_t> only_dir;  // per glob: Glob::is_only_dir, kept apart for the lookups
  IndexMap literals, basenames;
  // "**/*.ext" and "**/*.a.b" by the text after their first ".": a base name is looked up by the
  // text after each of its dots.
  IndexMap dot_suffixes;
  // Other "**/prefix*" and "**/*suffix" lines, with the first bytes of the prefixes and the last
  // bytes of the suffixes, so that most base names skip the loops.
  std::vector<std::pair<std::string, uint32_t>> prefixes, suffixes;
  ByteSet prefix_first, suffix_last;
  // Null when no line needed a regular expression.
  std::unique_ptr<re2::RE2::Set> set;
  // Necessary conditions of the set's globs; the set runs only when one holds.
  struct SetFilter {
    enum class Where : uint8_t { kPathPrefix, kInPath, kInBaseName };
    Where where;
    std::string text;
  };
  std::vector<SetFilter> set_filters;
  // Set when some glob of the set offers no required text; the filters then cannot rule the set
  // out, so it always runs.
  bool set_unfiltered = false;
  std::vector<uint32_t> set_globs;  // set entry -> glob index
};

// Swaps ignore and whitelist while keeping the glob that decided; no match stays no match.
Match Match::invert() const {
  switch (kind_) {
    case Kind::kIgnore:
      return whitelist(glob_);
    case Kind::kWhitelist:
      return ignore(glob_);
    case Kind::kNone:
      break;
  }
  return *this;
}

// All callers share one instance. Its maps are never frozen, which is fine because the lookups
// return early when there are no globs.
Gitignore Gitignore::empty() {
  static const std::shared_ptr<const Compiled> kEmpty = std::make_shared<const Compiled>();
  return Gitignore(kEmpty);
}

bool Gitignore::is_empty() const { return c_->globs.empty(); }
const std::string& Gitignore::root() const { return c_->root; }
const std::vector<Glob>& Gitignore::globs() const { return c_->globs; }
uint64_t Gitignore::num_ignores() const { return c_->num_ignores; }
uint64_t Gitignore::num_whitelists() const { return c_->num_whitelists; }

// Makes a path relative to the root: with root "/w", "/w/a/b" becomes "a/b". The builder drops a
// leading "./" from the root as well, so "./src" and "./src/a" still fit together.
std::string_view Gitignore::strip(std::string_view path) const {
  if (path.starts_with("./")) path.remove_prefix(2);
  if (c_->root_is_dot) return path;
  // A path without a slash is taken as relative already, so a file named like the root keeps its
  // name.
  if (path.find('/') != std::string_view::npos && path.starts_with(c_->root)) {
    path.remove_prefix(c_->root.size());
    if (path.starts_with('/')) path.remove_prefix(1);
  }
  return path;
}

Match Gitignore::matched(std::string_view path, bool is_dir) const {
  if (is_empty()) return Match::none();
  return matched_stripped(strip(path), is_dir);
}

// Expects a path already relative to the root. The result is given the address of a glob inside
// the compiled rules, so a Gitignore sharing them must live while that glob is read.
Match Gitignore::matched_stripped(std::string_view path, bool is_dir) const {
  const Compiled& c = *c_;
  if (c.globs.empty()) return Match::none();
  // The last matching line wins: the highest index of a line that applies.
  int64_t best = -1;
  // A line for directories alone never applies to a file, so it must not raise best and hide an
  // earlier line that does.
  auto consider = [&](uint32_t i) {
    if (static_cast<int64_t>(i) > best && (is_dir || c.only_dir[i] == 0)) best = i;
  };
  auto consider_all = [&](std::span<const uint32_t> lines) {
    for (auto it = lines.rbegin(); it != lines.rend() && static_cast<int64_t>(*it) > best; ++it) {
      if (is_dir || c.only_dir[*it] == 0) {
        best = *it;
        break;
      }
    }
  };
  const std::string_view base = base_name(path);
  consider_all(c.literals.find(path));
  consider_all(c.basenames.find(base));
  if (!c.dot_suffixes.empty()) {
    // "x.tar.gz" is looked up as "tar.gz" and then as "gz", so both "*.tar.gz" and "*.gz" are
    // found.
    for (size_t dot = base.find('.'); dot != std::string_view::npos;
         dot = base.find('.', dot + 1)) {
      consider_all(c.dot_suffixes.find(base.substr(dot + 1)));
    }
  }
  // front() and back() need a nonempty string, and the base name is empty for an empty path or one
  // ending in a slash.
  if (!base.empty()) {
    if (c.prefix_first.has(static_cast<uint8_t>(base.front()))) {
      for (const auto& [prefix, i] : c.prefixes) {
        if (base.starts_with(prefix)) consider(i);
      }
    }
    if (c.suffix_last.has(static_cast<uint8_t>(base.back()))) {
      for (const auto& [suffix, i] : c.suffixes) {
        if (base.ends_with(suffix)) consider(i);
      }
    }
  }
  // False means that no glob of the set can match, which saves the costly RE2 run; true is merely
  // a maybe.
  auto set_may_match = [&] {
    if (c.set_unfiltered) return true;
    using Where = Compiled::SetFilter::Where;
    for (const Compiled::SetFilter& f : c.set_filters) {
      switch (f.where) {
        case Where::kPathPrefix:
          if (path.starts_with(f.text)) return true;
          break;
        case Where::kInPath:
          if (path.find(f.text) != std::string_view::npos) return true;
          break;
        case Where::kInBaseName:
          if (base.find(f.text) != std::string_view::npos) return true;
          break;
      }
    }
    return false;
  };
  if (c.set && set_may_match()) {
    // Kept per thread, so repeated lookups reuse the buffer and concurrent ones do not share it.
    thread_local std::vector<int> hits;
    hits.clear();
    if (c.set->Match(re2::StringPiece(path.data(), path.size()), &hits)) {
      // RE2 reports its own entry numbers, which are translated to line indexes before they
      // compete with the table hits.
      for (int h : hits) consider(c.set_globs[static_cast<size_t>(h)]);
    }
  }
  if (best < 0) return Match::none();
  const Glob& g = c.globs[static_cast<size_t>(best)];
  return g.is_whitelist ? Match::whitelist(&g) : Match::ignore(&g);
}

GitignoreBuilder::GitignoreBuilder(std::string_view root) {
  if (root.size() >= 2 && root.starts_with("./")) root.remove_prefix(2);
  root_ = std::string(root);
}

// Applies to lines added from now on; those already added keep the flag they were stored with.
GitignoreBuilder& GitignoreBuilder::case_insensitive(bool yes) {
  case_insensitive_flag_ = yes;
  return *this;
}

// Blank lines and comments succeed without storing anything. A malformed glob returns an error and
// is not stored, but the lines before it stay and more can be added.
Result<void, IgnoreError> GitignoreBuilder::add_line(std::optional<std::string> from,
                                                     std::string_view line) {
  if (too_large_ || line.empty() || line.front() == '#') return {};
  if (!(line.size() > 1 && line.ends_with("\\ "))) {
    line.remove_suffix(trailing_space(line));
    if (line.empty()) return {};
  }
  Glob glob{.from = std::move(from), .line = std::string(line)};
  bool anchored = false;
  std::string_view rest = line;
  // The backslash alone is dropped: "\\!bang" names the file "!bang" and is no whitelist rule.
  if (rest.starts_with("\\!") || rest.starts_with("\\#")) {
    rest.remove_prefix(1);
  } else {
    if (rest.starts_with('!')) {
      glob.is_whitelist = true;
      rest.remove_prefix(1);
    }
    if (rest.starts_with('/')) {
      rest.remove_prefix(1);
      anchored = true;
    }
  }
  // "build/" is stored as "build" with the directory flag, as the paths compared with it carry no
  // trailing slash. A backslash left at the end had escaped that slash and goes with it.
  if (rest.ends_with('/')) {
    glob.is_only_dir = true;
    rest.remove_suffix(1);
    if (rest.ends_with('\\')) rest.remove_suffix(1);
  }
  glob.actual = std::string(rest);
  if (!anchored && glob.actual.find('/') == std::string::npos && !glob.actual.starts_with("**/") &&
      glob.actual != "**") {
    glob.actual = "**/" + glob.actual;
  }
  if (glob.actual.ends_with("/**")) glob.actual += "/*";
  auto parsed = Pattern::parse(glob.actual, case_insensitive_flag_);
  // Reports the line as the user wrote it, not the rewritten glob.
  if (!parsed) return Err(IgnoreError::glob(glob.line, std::move(parsed).error()));
  if (parsed->shape() == Pattern::Shape::kRegex) {
    // Lines of the other shapes go to the tables and never reach RE2, so they do not count towards
    // the limit.
    regex_nodes_ += estimated_regex_nodes(parsed->regex());
    // The state is permanent: later add_line() calls return at once without an error, add() stops
    // reading, and build() reports the failure.
    if (regex_nodes_ > kMaxRuleSetNodes) {
      // No set this large compiles: keep nothing more, so the failure costs no more than this.
      too_large_ = true;
      globs_.clear();
      case_insensitive_.clear();
      return {};
    }
  }
  // These two vectors must grow together, since build_from reads both by the same index.
  globs_.push_back(std::move(glob));
  case_insensitive_.push_back(case_insensitive_flag_);
  return {};
}

// The type and size checks use the open descriptor, so they describe the very file that is read,
// even if the path is replaced meanwhile.
Result<std::string, base::IoError> read_rule_file(const std::string& path, RuleFileLinks links) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular file
  // could refuse it.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == RuleFileLinks::kRefuse) flags |= O_NOFOLLOW;
  const base::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return Err(base::IoError::last());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(base::IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return Err(base::IoError::custom(base::IoErrorKind::kInvalidInput, "not a regular file"));
  }
  auto too_large = [] {
    return base::IoError::custom(base::IoErrorKind::kInvalidData, "rule file larger than 16 MiB");
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxRuleFileBytes) return Err(too_large());
  std::string out;
  const bool complete = VORLAN_TRY(base::read_to_end(fd.get(), out, kMaxRuleFileBytes));
  // The size is checked again while reading, because a file can grow after fstat or report a
  // smaller size than it delivers.
  if (!complete) return Err(too_large());
  return out;
}

// Adds what it can and returns what went wrong: nothing, a single error, or a partial with
// several. A file that cannot be read adds no rules and yields its I/O error with the path.
std::optional<IgnoreError> GitignoreBuilder::add(const std::string& path, RuleFileLinks links) {
  auto text = read_rule_file(path, links);
  if (!text) return IgnoreError::with_path(IgnoreError::io(std::move(text).error()), path);
  PartialErrorBuilder errs;
  std::string_view rest = *text;
  uint64_t number = 0;
  size_t recorded = 0;
  while (!rest.empty() && !too_large_) {
    ++number;
    size_t nl = rest.find('\n');
    // Without a newline nl is npos, so the last line is taken whole and rest becomes empty, which
    // ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Past the limit the messages stop but the parsing goes on, so later valid rules still count.
    const bool record = recorded < kMaxRuleFileErrors;
    if (!valid_utf8(line)) {
      // Skip the line alone: dropping every later line would silently lose rules.
      if (!record) continue;
      ++recorded;
      errs.push(IgnoreError::tagged(
          IgnoreError::io(base::IoError::custom(base::IoErrorKind::kInvalidData,
                                                "stream did not contain valid UTF-8")),
          path, number));
      continue;
    }
    if (auto r = add_line(path, line); !r && record) {
      ++recorded;
      errs.push(IgnoreError::tagged(std::move(r).error(), path, number));
    }
  }
  return std::move(errs).into_error_option();
}

// Copies the globs, so the builder can take more lines and build again.
Result<Gitignore, IgnoreError> GitignoreBuilder::build() const& {
  if (too_large_) return Err(too_large_to_compile());
  return build_from(globs_);
}

// Moves the globs out instead of copying them. The flags are cleared too, after build_from has
// read them, so the emptied builder stays consistent.
Result<Gitignore, IgnoreError> GitignoreBuilder::build() && {
  if (too_large_) return Err(too_large_to_compile());
  auto built = build_from(std::move(globs_));
  globs_.clear();
  case_insensitive_.clear();
  return built;
}

// The globs must be those that case_insensitive_ describes, index for index.
Result<Gitignore, IgnoreError> GitignoreBuilder::build_from(std::vector<Glob> globs) const {
  auto c = std::make_shared<Gitignore::Compiled>();
  c->root = root_;
  c->root_is_dot = is_current_dir(root_);
  c->globs = std::move(globs);
  re2::RE2::Options opts;
  // Latin-1 makes RE2 treat each byte as a character, so a path that is not valid UTF-8 can still
  // match. The next option lets "." match a newline, which file names may contain.
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_dot_nl(true);
  opts.set_never_capture(true);
  opts.set_log_errors(false);
  opts.set_max_mem(int64_t{256} << 20);
  std::unique_ptr<re2::RE2::Set> set;
  for (size_t i = 0; i < c->globs.size(); ++i) {
    const Glob& g = c->globs[i];
    (g.is_whitelist ? c->num_whitelists : c->num_ignores) += 1;
    auto parsed = Pattern::parse(g.actual, case_insensitive_[i]);
    if (!parsed) return Err(IgnoreError::glob(g.line, std::move(parsed).error()));
    auto idx = static_cast<uint32_t>(i);
    const std::string& lit = parsed->literal();
    c->only_dir.push_back(g.is_only_dir ? 1 : 0);
    switch (parsed->shape()) {
      case Pattern::Shape::kLiteral:
        c->literals.add(lit, idx);
        break;
      case Pattern::Shape::kBasename:
        c->basenames.add(lit, idx);
        break;
      case Pattern::Shape::kExtension:
        c->dot_suffixes.add(lit, idx);
        break;
      case Pattern::Shape::kBasenamePrefix:
        c->prefixes.emplace_back(lit, idx);
        c->prefix_first.add(static_cast<uint8_t>(lit.front()));
        break;
      case Pattern::Shape::kBasenameSuffix:
        // A base name ends with ".a.b" exactly when the text after one of its dots is "a.b".
        if (lit.starts_with('.')) {
          // "*.a.b" is stored as "a.b", the same form as an extension, so one table serves both.
          c->dot_suffixes.add(lit.substr(1), idx);
        } else {
          c->suffixes.emplace_back(lit, idx);
          c->suffix_last.add(static_cast<uint8_t>(lit.back()));
        }
        break;
      case Pattern::Shape::kRegex: {
        // Created on first use, so rule sets without such globs have no RE2 cost. Anchoring at
        // both ends makes a glob cover the whole path.
        if (!set) set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::ANCHOR_BOTH);
        std::string err;
        // Add numbers the entries from zero in call order, so pushing to set_globs right after it
        // keeps both in step.
        if (set->Add(parsed->regex(), &err) < 0) return Err(IgnoreError::glob(g.line, err));
        c->set_globs.push_back(idx);
        using Where = Gitignore::Compiled::SetFilter::Where;
        // One condition per glob is enough. The prefix is preferred, as it is compared at a single
        // place where a literal has to be searched for.
        if (!parsed->required_prefix().empty()) {
          c->set_filters.push_back({Where::kPathPrefix, parsed->required_prefix()});
        } else if (!parsed->required_literal().empty()) {
          c->set_filters.push_back(
              {parsed->matches_base_name() ? Where::kInBaseName : Where::kInPath,
               parsed->required_literal()});
        } else {
          c->set_unfiltered = true;
        }
        break;
      }
    }
  }
  // Lookups read the frozen tables, so this must follow the last add().
  c->literals.freeze();
  c->basenames.freeze();
  c->dot_suffixes.freeze();
  if (set) {
    // RE2 requires Compile before Match; it fails when the set exceeds the memory budget given
    // above.
    if (!set->Compile()) {
      return Err(too_large_to_compile());
    }
    c->set = std::move(set);
  }
  return Gitignore(std::move(c));
}

// Paths are matched relative to dir, while the files are read from read_dir. Lines join one list
// in the order of names, so a later file overrides an earlier one. A matcher is returned in every
// case, with the errors beside it.
std::pair<Gitignore, std::optional<IgnoreError>> create_gitignore(
    std::string_view dir, std::string_view read_dir, const std::vector<std::string>& names,
    bool case_insensitive, RuleFileLinks links) {
  GitignoreBuilder builder(dir);
  builder.case_insensitive(case_insensitive);
  PartialErrorBuilder errs;
  for (const std::string& name : names) {
    std::string path = base::join_path(read_dir, name);
    // stat follows links, so a dangling link counts as absent here; whether a link is acceptable
    // is decided by add().
    struct stat st;
    // Most directories have no rule files; a failed stat is cheaper than a failed open.
    if (::stat(path.c_str(), &st) != 0) continue;
    errs.maybe_push_ignore_io(builder.add(path, links));
  }
  auto built = std::move(builder).build();
  if (!built) {
    errs.push(std::move(built).error());
    // The fallback is an empty matcher for the same directory. Dereferencing is sound because a
    // builder without lines has nothing that can fail.
    return {*GitignoreBuilder(dir).build(), std::move(errs).into_error_option()};
  }
  return {std::move(*built), std::move(errs).into_error_option()};
}

// Returns the first excludesfile value in the text, or nothing when there is none or its bytes are
// not valid UTF-8.
std::optional<std::string> parse_excludes_file(std::string_view config, const UserEnv& env) {
  // RE2's \s lacks the vertical tab, so the ASCII white-space class is spelled out.
  static const re2::RE2* const kRe = [] {
    // Matching by bytes lets the search run over a configuration that is not valid UTF-8; the
    // value alone is validated later. The object is built once and never destroyed, so it stays
    // usable during program exit.
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    return new re2::RE2(
        "(?m)^[\\t\\n\\v\\f\\r ]*excludesfile[\\t\\n\\v\\f\\r ]*=[\\t\\n\\v\\f\\r ]*\"?"
        "[\\t\\n\\v\\f\\r ]*([^\\t\\n\\v\\f\\r ]+?)[\\t\\n\\v\\f\\r ]*\"?[\\t\\n\\v\\f\\r ]*$",
        opts);
  }();
  // Points into config without copying. The capture is lazy, which leaves a closing quote outside
  // it: "\"~/x\"" yields "~/x".
  re2::StringPiece value;
  if (!re2::RE2::PartialMatch(re2::StringPiece(config.data(), config.size()), *kRe, &value)) {
    return std::nullopt;
  }
  std::string_view v(value.data(), value.size());
  if (!valid_utf8(v)) return std::nullopt;
  // Without a home directory the value is returned with its "~" unexpanded.
  if (!env.home) return std::string(v);
  std::string home = base::utf8_lossy(*env.home);
  std::string out;
  // With home "/h", "~/ignore" becomes "/h/ignore".
  for (char ch : v) {
    if (ch == '~') {
      out += home;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace vorlan::ignore
