/*
 * Both encoders share one template, which sorts the entries if needed, checks each name and
 * appends mode, name and id to one string. The parser makes a single pass over the bytes and stops
 * at the first malformed entry, returning an error with the offset where that entry starts. It
 * keeps the stored order without checking it, so encoding a parsed tree again may reorder its
 * entries.
 */
#include "src/git/tree.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/base/thread.h"

namespace vorlan::git {
namespace {

// The byte that follows a name in the comparison: "/" for a subtree, otherwise the end.
template <typename Entry>
int trailing_byte(const Entry& e) {
  // -1 is below every byte value, so a non-tree name sorts before any longer name it begins.
  return e.is_tree() ? '/' : -1;
}

template <typename Entry>
bool order_less(const Entry& a, const Entry& b) {
  // Tree "a" against blob "a.txt": the shared byte is equal, then '/' (47) meets '.' (46), so
  // "a.txt" comes first. Against "a0", '/' is below '0' (48), so the tree comes first.
  const std::string_view an = a.name, bn = b.name;
  const size_t n = std::min(an.size(), bn.size());
  const int c = std::memcmp(an.data(), bn.data(), n);
  if (c != 0) return c < 0;
  // Unsigned, to agree with memcmp(): as signed chars, bytes from 0x80 up would be negative and
  // sort before ASCII.
  const int ca = an.size() > n ? static_cast<unsigned char>(an[n]) : trailing_byte(a);
  const int cb = bn.size() > n ? static_cast<unsigned char>(bn[n]) : trailing_byte(b);
  return ca < cb;
}

// The octal text of a mode, with the space after it.
std::string_view mode_text(uint32_t mode, char (&buf)[16]) {
  switch (mode) {
    case kModeTree:
      return "40000 ";
    case kModeBlob:
      return "100644 ";
    case kModeExecutable:
      return "100755 ";
    case kModeSymlink:
      return "120000 ";
    case kModeGitlink:
      return "160000 ";
    default: {
      // A 32-bit mode has at most 11 octal digits, so with its space it fits in `buf`. The
      // returned view then points into `buf` and lasts until the next call overwrites it.
      const auto end = fmt::format_to_n(buf, sizeof buf - 1, "{:o} ", mode).out;
      return std::string_view(buf, static_cast<size_t>(end - buf));
    }
  }
}

// Sorts `entries` into Git's order (most come sorted already) and encodes them.
template <typename Entry>
std::string encode_sorted(std::span<Entry> entries) {
  if (!std::is_sorted(entries.begin(), entries.end(), order_less<Entry>)) {
    std::sort(entries.begin(), entries.end(), order_less<Entry>);
  }
  size_t size = 0;
  // 8 covers six mode digits, the space and the NUL; a longer mode merely makes the string grow.
  for (const Entry& e : entries) size += 8 + std::string_view(e.name).size() + ObjectId::kSize;
  std::string out;
  out.reserve(size);
  char buf[16];
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view name = entries[i].name;
    // The explicit length 2 keeps the NUL in the set; a view made from the bare literal would end
    // at "/".
    if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      base::internal_fault("tree entry name is not one path component");
    }
    if (i > 0 && std::string_view(entries[i - 1].name) == name) {
      base::internal_fault("tree holds two entries of one name");
    }
    out += mode_text(entries[i].mode, buf);
    out += name;
    out.push_back('\0');
    out.append(entries[i].id.raw());
  }
  return out;
}

std::unexpected<base::CausePtr> malformed(size_t offset, std::string_view why) {
  return std::unexpected(base::make_cause(
      fmt::format("malformed tree entry at offset {}: {}", offset, why), nullptr, "TreeError"));
}

}  // namespace

bool tree_order_less(const TreeEntry& a, const TreeEntry& b) { return order_less(a, b); }

std::string encode_tree(std::vector<TreeEntry> entries) {
  return encode_sorted(std::span<TreeEntry>(entries));
}

std::string encode_tree_views(std::span<TreeEntryView> entries) { return encode_sorted(entries); }

Result<std::vector<TreeEntry>, base::CausePtr> parse_tree(std::string_view bytes) {
  std::vector<TreeEntry> entries;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    uint32_t mode = 0;
    size_t digits = 0;
    while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '7') {
      // Seven octal digits are 21 bits, so `mode` cannot overflow.
      if (digits == 7) return malformed(start, "mode too long");
      mode = mode * 8 + static_cast<uint32_t>(bytes[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || pos >= bytes.size() || bytes[pos] != ' ') {
      return malformed(start, "bad mode");
    }
    ++pos;
    size_t nul = bytes.find('\0', pos);
    if (nul == std::string_view::npos) return malformed(start, "name not terminated");
    std::string_view name = bytes.substr(pos, nul - pos);
    if (name.empty() || name.find('/') != std::string_view::npos) {
      return malformed(start, "bad name");
    }
    pos = nul + 1;
    // `nul` was found inside `bytes`, so `pos` is at most its size and the subtraction cannot
    // wrap.
    if (bytes.size() - pos < ObjectId::kSize) return malformed(start, "truncated object id");
    entries.push_back(TreeEntry{
        .mode = mode,
        .name = std::string(name),
        .id = ObjectId::from_bytes(reinterpret_cast<const uint8_t*>(bytes.data() + pos))});
    pos += ObjectId::kSize;
  }
  return entries;
}

}  // namespace vorlan::git
