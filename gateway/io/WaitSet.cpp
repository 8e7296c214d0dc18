#include "gateway/io/WaitSet.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

namespace {

// Input, and the peer's end of writing; hang-ups and errors come without asking.
constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP;
constexpr uint32_t kInputReady = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kOutputReady = EPOLLOUT | EPOLLHUP | EPOLLERR;

bool watch(int set, int op, int fd, int tag, unsigned what = CWaitSet::kInput) {
  struct epoll_event e;
  memset(&e, 0, sizeof e);
  e.events = ((what & CWaitSet::kInput) ? kInputEvents : 0u) | ((what & CWaitSet::kOutput) ? uint32_t{EPOLLOUT} : 0u);
  e.data.u32 = static_cast<uint32_t>(tag);
  return epoll_ctl(set, op, fd, &e) == 0;
}

}  // namespace

CWaitSet::CWaitSet() { Made(); }

CWaitSet::~CWaitSet() {
  if (m_fd >= 0) close(m_fd);
}

bool CWaitSet::Made() {
  if (m_fd < 0) m_fd = epoll_create1(EPOLL_CLOEXEC);
  return m_fd >= 0;
}

bool CWaitSet::Add(int fd, int tag) {
  if (tag < 0 || tag >= kTagMax || fd < 0) {
    errno = EINVAL;
    return false;
  }
  return Made() && watch(m_fd, EPOLL_CTL_ADD, fd, tag);
}

bool CWaitSet::Interest(int fd, int tag, unsigned what) {
  if (tag < 0 || tag >= kTagMax || fd < 0) {
    errno = EINVAL;
    return false;
  }
  return Made() && watch(m_fd, EPOLL_CTL_MOD, fd, tag, what);
}

void CWaitSet::Remove(int fd) {
  if (m_fd < 0 || fd < 0) return;
  epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, nullptr);  // ENOENT for one not in the set: nothing to do
  if (fd == m_listener) m_listener = -1;
}

bool CWaitSet::WatchListener(int fd, bool room) {
  const int wanted = room && fd >= 0 ? fd : -1;
  if (wanted == m_listener) return true;
  if (m_listener >= 0) Remove(m_listener);  // one that was closed meanwhile has left the set already
  if (wanted < 0) return true;
  if (!Made() || !watch(m_fd, EPOLL_CTL_ADD, wanted, kListener)) return false;
  m_listener = wanted;
  return true;
}

int CWaitSet::Wait(int timeoutMs, int* tags, int room, unsigned* what) {
  if (room > kReadyMax) room = kReadyMax;
  if (tags == nullptr || room < 1) {
    errno = EINVAL;
    return -1;
  }
  if (!Made()) return -1;
  struct epoll_event events[kReadyMax];
  const int ready = epoll_wait(m_fd, events, room, timeoutMs);  // <= room <= kReadyMax
  if (ready < 0) return errno == EINTR ? 0 : -1;
  // Ascending, by insertion: at most kReadyMax tags.
  for (int k = 0; k < ready; ++k) {
    const int tag = static_cast<int>(events[k].data.u32);
    const uint32_t e = events[k].events;
    const unsigned found = ((e & kInputReady) ? kInput : 0) | ((e & kOutputReady) ? kOutput : 0);
    int at = k;
    for (; at > 0 && tags[at - 1] > tag; --at) {
      tags[at] = tags[at - 1];
      if (what != nullptr) what[at] = what[at - 1];
    }
    tags[at] = tag;
    if (what != nullptr) what[at] = found;
  }
  return ready;
}
