#ifndef TESTS_SUPPORT_HELDPORT_H
#define TESTS_SUPPORT_HELDPORT_H

// A port the test keeps taken.
namespace testsupport {

// A TCP port of 127.0.0.1 bound and listened on for the life of the object, so that
// no channel can bind it. Port 0: one the kernel picks. port() is 0 when the bind
// failed.
class HeldPort {
public:
  explicit HeldPort(int port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return m_port; }

private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace testsupport

#endif
