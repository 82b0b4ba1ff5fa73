// A file system of one kind, mounted under a test's directory for the life of the object: ext4,
// xfs, btrfs and vfat on a loop device over a sparse image, tmpfs, overlayfs the way container
// engines mount it (a lower layer that already holds part of the tree, an upper layer and a work
// directory on the disk below), and a FUSE passthrough (bindfs). Where the machine cannot give it
// (not root, no loop devices, no FUSE, the kernel lacks the file system, a tool is missing) nothing
// is mounted and whyNot() says why, so that the test can say "skipped" with that reason.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace load {

// The kinds, in the order the matrix runs them.
const std::vector<std::string>& scratchFileSystemKinds();

struct CommandResult {
  int status = -1;     // the exit status, -1 when the command could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh -c.
CommandResult runCommand(const std::string& command);

// `p` in single quotes, for a command line (the test's paths hold no quote).
std::string quoted(const std::filesystem::path& p);

// `tool` is on the PATH (or, given as a path, there and executable).
bool haveTool(const std::string& tool);

// The last line of a command's output, for a reason to skip.
std::string lastLine(std::string text);

class ScratchFileSystem {
 public:
  // Mounts a file system of `kind` at `work`/"mnt"; the image, the layers and the FUSE source
  // go beside it in `work`, which must exist and stay until the object is gone.
  ScratchFileSystem(std::string kind, const std::filesystem::path& work);
  ~ScratchFileSystem();
  ScratchFileSystem(const ScratchFileSystem&) = delete;
  ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  const std::filesystem::path& root() const { return root_; }
  const std::string& kind() const { return kind_; }
  // Where the FUSE daemon's own sync calls are traced (files <prefix>.<thread id>); empty when
  // the kind has no daemon or strace is missing.
  const std::filesystem::path& daemonTrace() const { return daemonTrace_; }
  // What the matrix row names: the kind and how it was made ("xfs on a loop device").
  std::string description() const;

 private:
  void mount(const std::filesystem::path& work);
  bool mountImage(const std::filesystem::path& work, const std::string& mkfs, const std::string& size,
                  const std::string& options);
  bool fail(std::string why);

  std::string kind_;
  std::filesystem::path root_;
  bool mounted_ = false;
  bool fuse_ = false;
  std::string whyNot_;
  std::filesystem::path daemonTrace_;
};

}  // namespace load
