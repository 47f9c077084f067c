#include "platform/file_util.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

namespace sorv::platform {

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  std::size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  out.append(name.substr(skip));
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // "" or only separators
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string(".");
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::expected<void, SysError> write_all(Env& env, File& file, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = env.write(file, data);
    if (!n) {
      if (n.error().is(ErrorKind::Interrupted)) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(SysError::write_zero());
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, SysError> read_regular_file(Env& env, const std::string& path,
                                                                      std::uint64_t limit) {
  auto before = env.stat(path);
  if (!before) return std::unexpected(before.error());
  if (before->type != FileType::Regular) return std::unexpected(SysError::not_regular_file());

  auto file = env.open(path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  // The name may have been swapped for something else since the first look.
  auto opened = env.fstat(*file);
  if (!opened) return std::unexpected(opened.error());
  if (opened->type != FileType::Regular) return std::unexpected(SysError::not_regular_file());
  if (opened->size > limit) return std::unexpected(SysError::too_large(limit));

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(opened->size));
  // One byte past the limit is enough to know the file grew too far.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::array<std::uint8_t, 8192> chunk;
  while (bytes.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - bytes.size()));
    auto n = env.read(*file, std::span(chunk.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  file->close();
  if (bytes.size() > limit) return std::unexpected(SysError::too_large(limit));
  return bytes;
}

namespace {

constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six uniform alphanumerics: bytes at or above 248 (= 4 * 62) are dropped so
// that the modulo does not favour the first characters.
std::expected<std::string, SysError> random_suffix(Env& env) {
  std::string out;
  std::array<std::uint8_t, 16> pool;
  while (out.size() < kTempRandomChars) {
    if (auto got = env.random_bytes(pool); !got) return std::unexpected(got.error());
    for (std::uint8_t b : pool) {
      if (b >= 248) continue;
      out += kAlphanumerics[b % kAlphanumerics.size()];
      if (out.size() == kTempRandomChars) break;
    }
  }
  return out;
}

}  // namespace

std::expected<TempFile, SysError> create_temp_file(Env& env, const std::string& dir, mode_t mode) {
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    auto suffix = random_suffix(env);
    if (!suffix) return std::unexpected(suffix.error());
    std::string path = join_path(dir, std::string(kTempPrefix) + *suffix);
    auto file = env.open(path, O_RDWR | O_CREAT | O_EXCL, mode);
    if (file) return TempFile{std::move(*file), std::move(path)};
    if (!file.error().is(ErrorKind::AlreadyExists)) return std::unexpected(file.error());
  }
  return std::unexpected(SysError::too_many_temporary_files());
}

std::expected<void, SysError> replace_file_durably(Env& env, const std::string& dir, std::string_view name,
                                                    std::span<const std::uint8_t> bytes, mode_t mode) {
  auto temp = create_temp_file(env, dir, mode);
  if (!temp) return std::unexpected(temp.error());
  auto discard = [&](SysError error) -> std::expected<void, SysError> {
    temp->file.close();
    (void)env.remove(temp->path);
    return std::unexpected(std::move(error));
  };
  if (auto wrote = write_all(env, temp->file, bytes); !wrote) return discard(wrote.error());
  if (auto synced = env.sync(temp->file); !synced) return discard(synced.error());
  temp->file.close();
  if (auto renamed = env.rename(temp->path, join_path(dir, name)); !renamed) return discard(renamed.error());
  return env.sync_dir(dir);
}

}  // namespace sorv::platform
