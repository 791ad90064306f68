#include "runtime/neighbour_table_linux.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kvr {

namespace {

constexpr uint16_t kDiscardPort = 9;
constexpr int kUsableStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;
// Room for the announcements of a whole window of addresses turning FAILED at once.
constexpr int kEventBuffer = 1 << 20;
// Bounds of one look: datagrams read per call, and the wait for a dump's next part.
constexpr int kMaxDatagrams = 512;
constexpr int kDumpTimeoutMs = 2000;

int Rank(int state) {
  if (state & kUsableStates) return 3;
  if (state & NUD_FAILED) return 1;
  return 2;
}

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

bool BetterNeighbour(const NeighbourEntry& candidate, const NeighbourEntry& current) {
  return Rank(candidate.state) > Rank(current.state);
}

NetlinkBatch ParseNeighbourMessages(const uint8_t* data, size_t length,
                                    std::vector<NeighbourChange>* out) {
  if (data == nullptr) return NetlinkBatch::kError;
  size_t offset = 0;
  while (length - offset >= sizeof(nlmsghdr)) {
    const auto header = Load<nlmsghdr>(data + offset);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) {
      return NetlinkBatch::kError;
    }
    if (header.nlmsg_type == NLMSG_DONE) return NetlinkBatch::kDone;
    if (header.nlmsg_type == NLMSG_ERROR) return NetlinkBatch::kError;
    const size_t body = NLMSG_ALIGN(sizeof(nlmsghdr));
    const bool neighbour = header.nlmsg_type == RTM_NEWNEIGH || header.nlmsg_type == RTM_DELNEIGH;
    if (neighbour && header.nlmsg_len >= body + sizeof(ndmsg)) {
      const auto nd = Load<ndmsg>(data + offset + body);
      NeighbourChange change;
      change.gone = header.nlmsg_type == RTM_DELNEIGH;
      change.ifindex = nd.ndm_ifindex;
      change.entry.state = nd.ndm_state;
      bool has_address = false;
      size_t at = body + NLMSG_ALIGN(sizeof(ndmsg));
      while (nd.ndm_family == AF_INET && header.nlmsg_len >= at + sizeof(rtattr)) {
        const auto attribute = Load<rtattr>(data + offset + at);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > header.nlmsg_len - at) {
          break;  // a broken attribute ends the message
        }
        const uint8_t* payload = data + offset + at + RTA_LENGTH(0);
        const size_t size = attribute.rta_len - RTA_LENGTH(0);
        if (attribute.rta_type == NDA_DST && size == 4) {
          change.address = ntohl(Load<uint32_t>(payload));
          has_address = true;
        } else if (attribute.rta_type == NDA_LLADDR && size == 6) {
          std::memcpy(change.entry.mac.data(), payload, 6);
          change.entry.has_mac = true;
        }
        at += RTA_ALIGN(attribute.rta_len);
      }
      if (nd.ndm_family == AF_INET && has_address) out->push_back(change);
    }
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step > length - offset) break;
    offset += step;
  }
  return NetlinkBatch::kMore;
}

NeighbourTableReader::NeighbourTableReader() {
  dump_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (dump_fd_ >= 0) {
    timeval bound{kDumpTimeoutMs / 1000, (kDumpTimeoutMs % 1000) * 1000};
    setsockopt(dump_fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  }
  events_fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (events_fd_ >= 0) {
    setsockopt(events_fd_, SOL_SOCKET, SO_RCVBUF, &kEventBuffer, sizeof(kEventBuffer));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = 1u << (RTNLGRP_NEIGH - 1);
    if (bind(events_fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(events_fd_);
      events_fd_ = -1;
    }
  }
}

NeighbourTableReader::~NeighbourTableReader() {
  if (dump_fd_ >= 0) close(dump_fd_);
  if (events_fd_ >= 0) close(events_fd_);
}

bool NeighbourTableReader::Read(int ifindex, NeighbourTable* out) {
  out->clear();
  if (dump_fd_ < 0) return false;
  struct {
    nlmsghdr header;
    ndmsg nd;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++sequence_;
  request.nd.ndm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(dump_fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) < 0) {
    return false;
  }
  std::vector<uint8_t> buffer(1 << 16);
  std::vector<NeighbourChange> entries;
  // A dump of the biggest table the kernel allows is a few hundred datagrams; the bound stops a
  // socket that never says done.
  for (int datagram = 0; datagram < 100000; ++datagram) {
    const ssize_t n = recv(dump_fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const NetlinkBatch batch =
        ParseNeighbourMessages(buffer.data(), static_cast<size_t>(n), &entries);
    if (batch == NetlinkBatch::kError) return false;
    if (batch == NetlinkBatch::kDone) break;
  }
  for (const NeighbourChange& e : entries) {
    if (ifindex != 0 && e.ifindex != ifindex) continue;
    auto [it, inserted] = out->emplace(e.address, e.entry);
    if (!inserted && BetterNeighbour(e.entry, it->second)) it->second = e.entry;
  }
  return true;
}

bool NeighbourTableReader::Changes(int ifindex, int wait_ms, std::vector<NeighbourChange>* out) {
  if (events_fd_ < 0) {
    if (wait_ms > 0) poll(nullptr, 0, wait_ms);
    return false;
  }
  pollfd p{events_fd_, POLLIN, 0};
  if (poll(&p, 1, std::max(wait_ms, 0)) <= 0) return true;
  bool complete = true;
  std::array<uint8_t, 1 << 16> buffer;
  std::vector<NeighbourChange> fresh;
  for (int datagram = 0; datagram < kMaxDatagrams; ++datagram) {
    const ssize_t n = recv(events_fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        complete = false;  // the kernel dropped announcements: the table is to be read whole
        continue;
      }
      break;  // nothing more for now
    }
    ParseNeighbourMessages(buffer.data(), static_cast<size_t>(n), &fresh);
  }
  for (const NeighbourChange& c : fresh) {
    if (ifindex == 0 || c.ifindex == ifindex) out->push_back(c);
  }
  return complete;
}

int TriggerSockets::Send(uint32_t destination, uint32_t source, int ifindex) {
  if (fd_ < 0 || on_socket_ == kTriggersPerSocket) {
    Close();
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) return errno == EMFILE || errno == ENFILE ? EAGAIN : errno;
    if (source != 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscardPort);
  to.sin_addr.s_addr = htonl(destination);
  uint8_t byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (source != 0 && ifindex != 0) {
    // Out of the chosen adapter, as a request from that adapter's address would go.
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = ifindex;
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  }
  ++on_socket_;
  if (sendmsg(fd_, &msg, 0) >= 0) return 0;
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) Close();  // full: next one
  return error == EWOULDBLOCK ? EAGAIN : error;
}

void TriggerSockets::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  on_socket_ = 0;
}

}  // namespace kvr
