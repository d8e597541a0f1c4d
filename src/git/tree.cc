#include "src/git/tree.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/base/thread.h"

namespace vorlan::git {
namespace {

// The byte that follows a name in the comparison: "/" for a subtree, otherwise the end.
int trailing_byte(const TreeEntry& e) { return e.is_tree() ? '/' : -1; }

std::unexpected<base::CausePtr> malformed(size_t offset, std::string_view why) {
  return std::unexpected(base::make_cause(
      fmt::format("malformed tree entry at offset {}: {}", offset, why), nullptr, "TreeError"));
}

}  // namespace

bool tree_order_less(const TreeEntry& a, const TreeEntry& b) {
  size_t n = std::min(a.name.size(), b.name.size());
  int c = std::memcmp(a.name.data(), b.name.data(), n);
  if (c != 0) return c < 0;
  int ca = a.name.size() > n ? static_cast<unsigned char>(a.name[n]) : trailing_byte(a);
  int cb = b.name.size() > n ? static_cast<unsigned char>(b.name[n]) : trailing_byte(b);
  return ca < cb;
}

std::string encode_tree(std::vector<TreeEntry> entries) {
  std::sort(entries.begin(), entries.end(), tree_order_less);
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    if (e.name.empty() || e.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      base::internal_fault("tree entry name is not one path component");
    }
    if (i > 0 && entries[i - 1].name == e.name) {
      base::internal_fault("tree holds two entries of one name");
    }
    out += fmt::format("{:o} ", e.mode);
    out += e.name;
    out.push_back('\0');
    out.append(e.id.raw());
  }
  return out;
}

Result<std::vector<TreeEntry>, base::CausePtr> parse_tree(std::string_view bytes) {
  std::vector<TreeEntry> entries;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    uint32_t mode = 0;
    size_t digits = 0;
    while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '7') {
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
