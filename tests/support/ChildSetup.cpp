/*
 * Prepares a forked child by changing its namespaces or its system call filter, both of which last
 * through an exec. A step that fails goes to RefusedInChild, which reports through SayInChild and
 * ends the child, so a set-up function returns only when all its steps succeeded.
 */
#include "tests/support/ChildSetup.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace testsupport {

void SayInChild(const char* text) {
  // write may take only part of the text; the loop sends the rest and gives up on an error.
  for (size_t done = 0, size = strlen(text); done < size;) {
    const ssize_t n = write(2, text + done, size - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);  // n <= size - done
  }
}

void RefusedInChild(const char* what) {
  // Saved first, since the writes below may change errno.
  const int err = errno;
  // The untranslated text: strerror may take locks that a fork left held.
  const char* why = strerrordesc_np(err);
  SayInChild(kRefusalHead);
  SayInChild(what);
  SayInChild(": ");
  SayInChild(why != nullptr ? why : "unknown error");
  SayInChild("\n");
  _exit(kRefusedStatus);
}

void EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET | CLONE_NEWIPC) != 0) RefusedInChild("a network and queues of its own (unshare, needs root)");
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) RefusedInChild("a socket in its own network");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) RefusedInChild("to read the flags of its own loopback");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) RefusedInChild("to bring up its own loopback");
  close(s);
}

// The filter checks the architecture, the call number, then getsockopt's level and option. A
// mismatch leads to an ALLOW: the call number test, for one, skips 5 instructions and lands on the
// last. Only getsockopt with IPPROTO_TCP and TCP_INFO reaches the ERRNO return.
void RefuseConnectionStateQuery() {
#if defined(__x86_64__)
  const uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
  const uint32_t arch = AUDIT_ARCH_ARM;
#else
  // No call has failed here, so errno is set by hand for RefusedInChild to explain.
  errno = ENOSYS;
  RefusedInChild("a seccomp filter on this architecture (the test knows no audit number for it)");
#endif
  // Arguments are compared on their low 32 bits (little-endian machines).
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCP_INFO, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOPROTOOPT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without this flag the kernel accepts a filter only from a process with CAP_SYS_ADMIN.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) RefusedInChild("to give up new privileges (PR_SET_NO_NEW_PRIVS)");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) RefusedInChild("a seccomp filter");
}

void EnterPrivateQueues() {
  if (unshare(CLONE_NEWIPC) != 0) RefusedInChild("queues of its own (unshare CLONE_NEWIPC, needs root)");
}

}  // namespace testsupport
