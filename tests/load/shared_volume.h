// One volume that two workstations share, both played on this machine: a GlusterFS volume of two
// bricks (files spread over them by name), or a directory served over SFTP by an sshd of the
// volume's own, each mounted twice through FUSE, once for each node. Everything is made under the
// test's directory and undone when the object goes: the mounts, the volume (stopped and deleted),
// glusterd when this object started it and no other volume is left on it, the sshd. The machine's
// own ssh set-up is not touched: the sshd has its own configuration, host key, authorised key and
// port on 127.0.0.1, and the client its own configuration and known hosts.
// Where the machine cannot give it (not root, no FUSE, a tool missing, glusterd or sshd not
// starting), nothing is mounted and whyNot() says why, so that the test can say "skipped".
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace load {

class SharedVolume {
 public:
  // `kind` is "glusterfs" or "sshfs"; `work` must exist and stay until the object is gone.
  SharedVolume(std::string kind, const std::filesystem::path& work);
  ~SharedVolume();
  SharedVolume(const SharedVolume&) = delete;
  SharedVolume& operator=(const SharedVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  // The volume as node 0 and as node 1 see it.
  const std::filesystem::path& node(int n) const { return nodes_.at(static_cast<std::size_t>(n)); }
  // What a table row names: "GlusterFS 10.3, one volume of 2 bricks (files spread by name)".
  const std::string& description() const { return description_; }

 private:
  void mountGlusterfs(const std::filesystem::path& work);
  void mountSshfs(const std::filesystem::path& work);
  bool startGlusterd(const std::filesystem::path& work);
  bool startSshd(const std::filesystem::path& dir, std::uint16_t port);
  // Both mounts take a directory and remove it again (the bricks and the server answer).
  bool usable();
  bool fail(std::string why);
  void undo();

  std::string kind_;
  std::array<std::filesystem::path, 2> nodes_;
  bool mounted_ = false;
  std::string whyNot_;
  std::string description_;
  int mountsMade_ = 0;
  std::string volume_;  // the GlusterFS volume, once created
  bool volumeStarted_ = false;
  std::filesystem::path glusterdPid_;  // when this object started glusterd
  std::unique_ptr<testing_support::ChildProcess> sshd_;
  bool madeSshdRunDir_ = false;
};

}  // namespace load
