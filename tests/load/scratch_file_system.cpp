#include "load/scratch_file_system.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace load {

namespace {

namespace fs = std::filesystem;

// The kernel offers `name` now, or after asking modprobe to load it.
bool kernelOffers(const std::string& name, std::string* why) {
  const auto listed = [&] {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t tab = line.rfind('\t');
      if ((tab == std::string::npos ? line : line.substr(tab + 1)) == name) return true;
    }
    return false;
  };
  if (listed()) return true;
  const CommandResult probe = runCommand("modprobe " + name + " 2>&1");
  if (listed()) return true;
  std::string said = probe.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  *why = fmt::format("this kernel offers no {} (not in /proc/filesystems; modprobe {}: {})", name, name,
                     said.empty() ? fmt::format("exit status {}", probe.status) : said);
  return false;
}

}  // namespace

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool haveTool(const std::string& tool) { return runCommand("command -v " + tool + " >/dev/null 2>&1").status == 0; }

std::string lastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

const std::vector<std::string>& scratchFileSystemKinds() {
  static const std::vector<std::string> kinds = {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "bindfs", "vfat"};
  return kinds;
}

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ScratchFileSystem::ScratchFileSystem(std::string kind, const fs::path& work) : kind_(std::move(kind)) {
  root_ = work / "mnt";
  mount(work);
}

ScratchFileSystem::~ScratchFileSystem() {
  if (!mounted_) return;
  // A lazy unmount, so that a descriptor some child still holds cannot keep the mount; a loop
  // device mounted with -o loop is freed with it.
  if (fuse_) {
    runCommand("fusermount -u -z " + quoted(root_) + " || umount -l " + quoted(root_));
  } else {
    runCommand("umount -l " + quoted(root_));
  }
}

std::string ScratchFileSystem::description() const {
  if (kind_ == "tmpfs") return "tmpfs";
  if (kind_ == "overlay") return "overlayfs (lower layer holding the pool's folders, upper and work on ext4)";
  if (kind_ == "bindfs") return "bindfs (FUSE passthrough) over ext4";
  return kind_ + " on a loop device";
}

bool ScratchFileSystem::fail(std::string why) {
  whyNot_ = std::move(why);
  return false;
}

bool ScratchFileSystem::mountImage(const fs::path& work, const std::string& mkfs, const std::string& size,
                                   const std::string& options) {
  if (!haveTool(mkfs)) return fail(mkfs + " is not installed (scripts/setup --load installs it)");
  if (!fs::exists("/dev/loop-control") && !fs::exists("/dev/loop0")) return fail("this machine has no loop devices");
  if (const CommandResult free = runCommand("losetup -f"); free.status != 0) {
    return fail("no free loop device: " + lastLine(free.output));
  }
  const fs::path image = work / (kind_ + ".img");
  const CommandResult made =
      runCommand(fmt::format("truncate -s {} {} && {} {}", size, quoted(image), mkfs, quoted(image)));
  if (made.status != 0) return fail(fmt::format("{} failed: {}", mkfs, lastLine(made.output)));
  const CommandResult mounted = runCommand(fmt::format("mount -o loop{} {} {}", options, quoted(image), quoted(root_)));
  if (mounted.status != 0) return fail("mount of the image failed: " + lastLine(mounted.output));
  return mounted_ = true;
}

void ScratchFileSystem::mount(const fs::path& work) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (::geteuid() != 0) {
    fail("mounting needs root, and this test runs as uid " + std::to_string(::geteuid()));
    return;
  }
  if (kind_ == "ext4") {
    mountImage(work, "mkfs.ext4", "64M", "");
  } else if (kind_ == "xfs") {
    // mkfs.xfs refuses less than 300 MiB; the image is sparse.
    if (kernelOffers("xfs", &whyNot_)) mountImage(work, "mkfs.xfs", "320M", "");
  } else if (kind_ == "btrfs") {
    if (kernelOffers("btrfs", &whyNot_)) mountImage(work, "mkfs.btrfs", "256M", "");
  } else if (kind_ == "vfat") {
    if (kernelOffers("vfat", &whyNot_)) mountImage(work, "mkfs.vfat", "64M", ",umask=022");
  } else if (kind_ == "tmpfs") {
    const CommandResult r = runCommand("mount -t tmpfs -o size=64m,mode=0755 tmpfs " + quoted(root_));
    if (r.status != 0) {
      fail("mount -t tmpfs failed: " + lastLine(r.output));
      return;
    }
    mounted_ = true;
  } else if (kind_ == "overlay") {
    if (!kernelOffers("overlay", &whyNot_)) return;
    // As an image would ship it: the pool's folders already in the lower layer, so the first
    // send copies them up; the quaestor root and the state directory are made in the container.
    const fs::path lower = work / "lower", upper = work / "upper", workdir = work / "overlay-work";
    for (const char* sub : {"inbox", "outbox", "archive"}) {
      fs::create_directories(lower / "pool-root" / "pool" / "messages" / sub, ec);
    }
    fs::create_directories(upper, ec);
    fs::create_directories(workdir, ec);
    const CommandResult r = runCommand(fmt::format("mount -t overlay overlay -o lowerdir={},upperdir={},workdir={} {}",
                                                   lower.string(), upper.string(), workdir.string(), quoted(root_)));
    if (r.status != 0) {
      fail("mount -t overlay failed: " + lastLine(r.output));
      return;
    }
    mounted_ = true;
  } else if (kind_ == "bindfs") {
    if (!fs::exists("/dev/fuse")) {
      fail("this machine has no FUSE (/dev/fuse is missing)");
      return;
    }
    if (!haveTool("bindfs")) {
      fail("bindfs is not installed (scripts/setup --load installs it)");
      return;
    }
    const fs::path source = work / "fuse-source";
    fs::create_directories(source, ec);
    // Under strace where it is there, so that the test sees which syncs the layer passes on to
    // the file system below (a FUSE file system may answer a sync it never makes).
    std::string command = fmt::format("bindfs {} {}", quoted(source), quoted(root_));
    if (runCommand("strace -V").status == 0) {
      daemonTrace_ = work / "fuse-daemon-trace";
      command = fmt::format(
          "setsid strace -f -ff -qq -y -o {} -e trace=fsync,fdatasync,syncfs bindfs -f {} {} </dev/null >/dev/null "
          "2>&1 &",
          quoted(daemonTrace_), quoted(source), quoted(root_));
    }
    const CommandResult r = runCommand(command);
    bool up = r.status == 0 && runCommand("mountpoint -q " + quoted(root_)).status == 0;
    for (int i = 0; r.status == 0 && !up && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      up = runCommand("mountpoint -q " + quoted(root_)).status == 0;
    }
    if (!up) {
      fail("bindfs failed: " + (r.output.empty() ? std::string("no mount within 5 s") : lastLine(r.output)));
      return;
    }
    mounted_ = true;
    fuse_ = true;
  } else {
    fail("unknown file system kind " + kind_);
  }
}

}  // namespace load
