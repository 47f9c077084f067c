// Test doubles for durability: an Env that remembers what a power cut would
// leave of a directory tree, and one that kills its own process at a chosen
// file operation.
//
// PowerLossEnv models the disk under one directory `root` (which is taken to
// exist durably already): a file's durable bytes are those it held at its
// last sync (none before: a torn, empty file), a directory's durable entries
// are those it held at its last sync. Renames, publishes and removals change
// the entries at once and become durable with the directory's next sync.
// After cut() every operation fails with EIO, as a dead machine would;
// materialize() writes the durable image of `root` into another directory.
#pragma once

#include "platform/env.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorv::platform {

class PowerLossEnv : public EnvWrapper {
 public:
  PowerLossEnv(Env& target, std::string root);

  // Cuts the power after `ops` more operations (0: at once).
  void cut_after(std::uint64_t ops) { budget_ = ops; }
  void cut() { budget_ = 0; }
  bool is_cut() const { return budget_ && *budget_ == 0; }
  // Operations seen so far.
  std::uint64_t ops() const { return ops_; }

  // Writes what survives the cut into `image`, an existing empty directory.
  void materialize(const std::string& image) const;

  std::expected<void, SysError> create_dirs(const std::string& path, mode_t mode) override;
  std::expected<File, SysError> open(const std::string& path, int flags, mode_t mode) override;
  std::expected<File, SysError> open_at(const File& dir, const std::string& name, int flags, mode_t mode) override;
  std::expected<std::vector<std::string>, SysError> list_dir(const std::string& path, std::string_view prefix) override;
  std::expected<std::size_t, SysError> read(File& file, std::span<std::uint8_t> buf) override;
  std::expected<std::size_t, SysError> write(File& file, std::span<const std::uint8_t> data) override;
  std::expected<std::size_t, SysError> write_gather(File& file,
                                                    std::span<const std::span<const std::uint8_t>> pieces) override;
  std::expected<void, SysError> set_size(File& file, std::uint64_t size) override;
  std::expected<void, SysError> sync(File& file) override;
  std::expected<void, SysError> sync_dir(const std::string& path) override;
  std::expected<void, SysError> publish(const std::string& from, const std::string& to) override;
  std::expected<void, SysError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, SysError> remove(const std::string& path) override;
  std::expected<FileInfo, SysError> stat(const std::string& path) override;

 private:
  struct Inode {
    bool directory = false;
    std::optional<std::string> durable;  // files: bytes at the last sync
  };

  // Counts the operation; false once the power is cut.
  bool alive();
  bool inside(const std::string& path) const;
  void entry_moved(const std::string& from, const std::string& to);
  void write_image(const std::string& dir, const std::string& image) const;

  std::string root_;
  std::optional<std::uint64_t> budget_;
  std::uint64_t ops_ = 0;
  std::uint64_t next_inode_ = 1;
  std::map<std::uint64_t, Inode> inodes_;
  std::map<std::string, std::uint64_t> current_;  // path under root -> inode
  // Directory path -> (entry name -> inode) as of its last sync.
  std::map<std::string, std::map<std::string, std::uint64_t>> durable_entries_;
};

// Kills its own process with SIGKILL when the `nth` operation (from 1) of any
// kind is about to run; 0 never.
class KillEnv : public EnvWrapper {
 public:
  KillEnv(Env& target, std::uint64_t nth) : EnvWrapper(target), nth_(nth) {}

  std::expected<void, SysError> create_dirs(const std::string& path, mode_t mode) override;
  std::expected<File, SysError> open(const std::string& path, int flags, mode_t mode) override;
  std::expected<File, SysError> open_at(const File& dir, const std::string& name, int flags, mode_t mode) override;
  std::expected<std::size_t, SysError> write(File& file, std::span<const std::uint8_t> data) override;
  std::expected<std::size_t, SysError> write_gather(File& file,
                                                    std::span<const std::span<const std::uint8_t>> pieces) override;
  std::expected<void, SysError> set_size(File& file, std::uint64_t size) override;
  std::expected<void, SysError> sync(File& file) override;
  std::expected<void, SysError> sync_dir(const std::string& path) override;
  std::expected<void, SysError> publish(const std::string& from, const std::string& to) override;
  std::expected<void, SysError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, SysError> remove(const std::string& path) override;

 private:
  void tick();
  std::uint64_t nth_;
  std::uint64_t seen_ = 0;
};

}  // namespace sorv::platform
