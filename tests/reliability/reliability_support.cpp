/*
 * Reads this process's own state from procfs: the open descriptors, then the inodes of those that
 * are sockets, then the UDP table rows carrying one of those inodes. Nothing is cached, so each
 * answer is a snapshot of the moment of the call.
 */
#include "tests/reliability/reliability_support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmar {
namespace {

std::set<unsigned long> SocketInodes() {
  std::set<unsigned long> inodes;
  for (int fd : OpenDescriptors()) {
    struct stat info {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // A descriptor closed since the listing fails stat and is skipped.
    if (stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) inodes.insert(info.st_ino);
  }
  return inodes;
}

}  // namespace

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // The listing holds a descriptor of its own, gone after closedir.
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

std::vector<uint16_t> WildcardUdpPorts() {
  const std::set<unsigned long> ours = SocketInodes();
  std::vector<uint16_t> ports;
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(0, colon) != "00000000") continue;
    // The table also lists other processes' sockets.
    if (ours.count(inode) == 0) continue;
    ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

}  // namespace velmar
