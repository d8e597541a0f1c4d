#include "src/storage/upload_pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "src/base/io_error.h"
#include "src/base/utf8.h"

namespace vorlan::storage {
namespace {

using base::PackBuildError;

constexpr size_t kReadBlock = 64 * 1024;

PackBuildError io_error(base::IoError e) {
  return PackBuildError{.kind = PackBuildError::Kind::kIo,
                        .source = base::share_cause(std::move(e))};
}

PackBuildError io_text(std::string text) {
  return io_error(base::IoError::custom(base::IoErrorKind::kInvalidInput, std::move(text)));
}

// The last component of `path`, trailing slashes ignored; empty when there is no normal name.
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// The name without its last extension; a name whose only "." is its first byte is all stem.
std::string_view file_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Why 40 hexadecimal digits could not be decoded, in the words of an id decoder.
std::string hex_decode_problem(std::string_view hex) {
  if (hex.size() != git::ObjectId::kHexSize) {
    return "expected 40 hexadecimal digits, got " + std::to_string(hex.size()) + " characters";
  }
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) {
      return "invalid hexadecimal character " + base::utf8_lossy(hex.substr(i, 1)) +
             " at position " + std::to_string(i);
    }
  }
  return "invalid hexadecimal digits";
}

}  // namespace

Result<std::pair<git::Sha256Digest, uint64_t>, PackBuildError> sha256_and_size(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(io_error(base::IoError::last()));
  git::Sha256 digest;
  uint64_t size = 0;
  std::vector<char> block(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      base::IoError e = base::IoError::last();
      ::close(fd);
      return Err(io_error(std::move(e)));
    }
    if (n == 0) break;
    digest.update(block.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return std::pair{digest.finish(), size};
}

Result<git::ObjectId, PackBuildError> extract_pack_id_from_path(const std::string& path) {
  const std::string_view name = file_name(path);
  const std::string_view stem = file_stem(name);
  if (name.empty() || base::utf8_lossy(stem) != stem) return Err(io_text("Invalid pack filename"));
  constexpr std::string_view kPrefix = "pack-";
  if (!stem.starts_with(kPrefix)) return Err(io_text("Pack filename missing 'pack-' prefix"));
  const std::string_view hex = stem.substr(kPrefix.size());
  if (auto id = git::ObjectId::from_hex(hex)) return *id;
  return Err(
      PackBuildError{.kind = PackBuildError::Kind::kInvalidPackId,
                     .source = base::make_cause(hex_decode_problem(hex), nullptr, "FromHexError")});
}

}  // namespace vorlan::storage
