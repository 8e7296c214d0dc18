#ifndef GATEWAY_IO_WAITSET_H
#define GATEWAY_IO_WAITSET_H

#include <stdint.h>

// One wait for many sockets: the loops that serve several clients on one worker
// keep their clients in an epoll set across passes, so a pass costs the same with
// 1 client or 32. Each descriptor is watched for input under a small tag (the
// client's slot), and for output too while the caller has bytes waiting for it
// (Interest); a hang-up, an error or the peer's end of writing makes it ready as
// input does, and the reader's receive then shows which. The listening socket
// has a tag of its own and is watched only while the caller has room for another
// client, so that one past the limit waits in the backlog.
//
// Level-triggered: a descriptor with bytes left unread is ready again on the next
// wait. Belongs to one thread. Never closes the descriptors it watches; a caller
// removes one before it closes it.
class CWaitSet {
public:
  static constexpr int kTagMax = 64;            // client tags are 0 .. kTagMax - 1
  static constexpr int kListener = kTagMax;      // the listening socket's tag: above every client's
  static constexpr int kReadyMax = kTagMax + 1;  // tags one wait gives at most
  // What a descriptor is watched for, and what a wait found it ready for.
  static constexpr unsigned kInput = 1;
  static constexpr unsigned kOutput = 2;

  // Makes the set; when the system refuses (no descriptor left), the next call
  // that needs it tries again and fails with the system's errno meanwhile.
  CWaitSet();
  ~CWaitSet();  // closes the set only
  CWaitSet(const CWaitSet&) = delete;
  CWaitSet& operator=(const CWaitSet&) = delete;

  // Watches fd for input under tag (0 .. kTagMax - 1). False with errno set when
  // the tag is out of range (EINVAL), fd is already in the set (EEXIST) or the
  // system refuses.
  bool Add(int fd, int tag);
  // Watches fd (already added under tag) for `what` (kInput, kOutput, both, or
  // neither: a hang-up or an error still makes it ready). False with errno set
  // when the system refuses; the interest is then unchanged.
  bool Interest(int fd, int tag, unsigned what);
  // Stops watching fd; a descriptor that is not in the set is ignored.
  void Remove(int fd);
  // The listening socket fd watched under kListener while room is true, not while
  // it is false. A listening socket that changed (or went, fd < 0) is replaced.
  // Changes the set only when the answer changes. False with errno set when the
  // system refuses; the next call tries again.
  bool WatchListener(int fd, bool room);
  bool ListenerWatched() const { return m_listener >= 0; }

  // Waits up to timeoutMs (0: does not wait) for any descriptor to be ready and
  // writes the ready tags at tags, at most `room` (and kReadyMax) of them, in
  // ascending order: the clients by slot, the listening socket last. Returns their
  // count, 0 when none was ready in time or a signal came, -1 with errno set when
  // the wait failed. Tags beyond `room` are given by the next wait. When `what` is
  // given, what[k] tells what tags[k] is ready for: kInput for input, the peer's
  // end of writing, a hang-up or an error, kOutput for room to write, a hang-up or
  // an error.
  int Wait(int timeoutMs, int* tags, int room, unsigned* what = nullptr);

private:
  bool Made();  // the set is there, made now when the constructor could not

  int m_fd = -1;        // the epoll descriptor; owned
  int m_listener = -1;  // the listening socket while it is in the set, else -1
};

#endif
