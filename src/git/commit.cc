/*
 * Converts a commit between its parts and the bytes Git hashes. Encoding writes the headers in one
 * fixed order and faults on a name or email that would break the format; parsing walks the header
 * lines, with three flags holding that same order, and returns a "malformed commit" error at the
 * first line that breaks it. Author and committer share one signature encoder and one parser.
 * Nothing is kept between calls.
 */
#include "src/git/commit.h"

#include <charconv>

#include <fmt/format.h>

#include "src/base/thread.h"

namespace vorlan::git {
namespace {

std::unexpected<base::CausePtr> malformed(std::string_view why) {
  return std::unexpected(
      base::make_cause(fmt::format("malformed commit: {}", why), nullptr, "CommitError"));
}

// These characters delimit the email and end the header line, so one inside a name or email would
// make the signature read back differently or start a header of its own.
void check_ident_part(std::string_view part) {
  if (part.find_first_of("<>\n") != std::string_view::npos) {
    base::internal_fault("signature name or email holds '<', '>' or a line feed");
  }
}

// The id after `prefix` on a header line, or nothing.
std::optional<ObjectId> header_id(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return ObjectId::from_hex(line.substr(prefix.size()));
}

}  // namespace

std::string encode_signature(const Signature& sig) {
  check_ident_part(sig.name);
  check_ident_part(sig.email);
  int off = sig.offset_minutes;
  // The sign is taken off before the split, since the remainder of a negative number is negative
  // in C++: -480 becomes '-', 8 and 0, written "-0800".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{} <{}> {} {}{:02}{:02}", sig.name, sig.email, sig.seconds, sign, off / 60,
                     off % 60);
}

Result<Signature, base::CausePtr> parse_signature(std::string_view text) {
  size_t lt = text.find('<');
  // The search starts at '<', so a '>' inside the name is not taken for the end of the email.
  size_t gt = text.find('>', lt == std::string_view::npos ? 0 : lt);
  if (lt == std::string_view::npos || gt == std::string_view::npos) {
    return malformed("signature without <email>");
  }
  Signature sig;
  std::string_view name = text.substr(0, lt);
  if (name.ends_with(' ')) name.remove_suffix(1);
  sig.name = std::string(name);
  sig.email = std::string(text.substr(lt + 1, gt - lt - 1));
  std::string_view rest = text.substr(gt + 1);
  if (!rest.starts_with(' ')) return malformed("signature without date");
  rest.remove_prefix(1);
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return malformed("signature without time zone");
  std::string_view secs = rest.substr(0, space), tz = rest.substr(space + 1);
  auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), sig.seconds);
  // The number must fill the whole field: "12x" parses as 12 but stops early, and is refused.
  if (ec != std::errc() || end != secs.data() + secs.size() || secs.empty()) {
    return malformed("bad signature time");
  }
  if (tz.size() != 5 || (tz[0] != '+' && tz[0] != '-')) return malformed("bad time zone");
  int hhmm = 0;
  for (char c : tz.substr(1)) {
    if (c < '0' || c > '9') return malformed("bad time zone");
    hhmm = hhmm * 10 + (c - '0');
  }
  // The four digits are hours and minutes, not a count: "-0130" gives 130, then 1 * 60 + 30 = 90,
  // then -90.
  sig.offset_minutes = (hhmm / 100) * 60 + hhmm % 100;
  if (tz[0] == '-') sig.offset_minutes = -sig.offset_minutes;
  return sig;
}

std::string encode_commit(const Commit& commit) {
  std::string out = "tree " + commit.tree.hex() + "\n";
  for (const ObjectId& p : commit.parents) out += "parent " + p.hex() + "\n";
  out += "author " + encode_signature(commit.author) + "\n";
  out += "committer " + encode_signature(commit.committer) + "\n";
  out += "\n";
  out += commit.message;
  return out;
}

Result<Commit, base::CausePtr> parse_commit(std::string_view bytes) {
  Commit commit;
  bool have_tree = false, have_author = false, have_committer = false;
  size_t pos = 0;
  while (true) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      // Headers that end with the bytes: a commit without a message.
      if (pos == bytes.size() && have_committer) break;
      return malformed("headers not ended by a blank line");
    }
    std::string_view line = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    // The tree must come first, so the later branches can count on it being set.
    if (!have_tree) {
      auto id = header_id(line, "tree ");
      if (!id) return malformed("first line is not a tree");
      commit.tree = *id;
      have_tree = true;
    } else if (line.starts_with("parent ")) {
      if (have_author) return malformed("parent after author");
      auto id = header_id(line, "parent ");
      if (!id) return malformed("bad parent");
      commit.parents.push_back(*id);
    } else if (line.starts_with("author ")) {
      if (have_author) return malformed("two authors");
      commit.author = VORLAN_TRY(parse_signature(line.substr(7)));
      have_author = true;
    } else if (line.starts_with("committer ")) {
      if (!have_author || have_committer) return malformed("committer out of place");
      commit.committer = VORLAN_TRY(parse_signature(line.substr(10)));
      have_committer = true;
    } else if (!have_committer) {
      return malformed("unexpected header before committer");
    }
    // Other headers (encoding, mergetag, gpgsig and their " "-led continuation lines) are
    // skipped.
  }
  // A blank line may end the headers at any point. A missing tree is caught here too, because no
  // author is accepted before a tree.
  if (!have_author || !have_committer) return malformed("missing author or committer");
  commit.message = pos < bytes.size() ? std::string(bytes.substr(pos)) : std::string();
  return commit;
}

}  // namespace vorlan::git
