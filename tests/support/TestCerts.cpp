/*
 * Makes one set of certificates per key kind by running a shell script in a scratch folder, and
 * keeps it for later callers. Folder and paths live in one object, so the files last as long as
 * the paths to them. Callers share the set by const reference.
 */
#include "tests/support/TestCerts.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace testsupport {

namespace {

struct MadeCerts {
  TempDir folder;
  TestCerts certs;
};

std::unique_ptr<MadeCerts> make_certs(CertKind kind) {
  auto made = std::make_unique<MadeCerts>();
  const std::string& d = made->folder.path();
  int status = -1;
  // The script's error output is merged in, so that the exception below can show it.
  const std::string out = RunCommand("sh '" + SourceDir() + "/tests/support/TestCerts.sh' '" + d + "' " +
                                         (kind == CertKind::kRsa ? "rsa" : "ec") + " 2>&1",
                                     &status);
  if (status != 0) throw std::runtime_error("TestCerts.sh failed: " + out);
  TestCerts& c = made->certs;
  const std::string client = d + "/client.key";
  c.dir = d;
  c.ca = d + "/ca.pem";
  c.otherCa = d + "/other-ca.pem";
  c.unit = {d + "/unit-chain.pem", d + "/unit.key"};
  // Same key as unit; only the certificate differs.
  c.unitExpired = {d + "/unit-expired-chain.pem", d + "/unit.key"};
  c.operatorRole = {d + "/operator.pem", client};
  c.viewerRole = {d + "/viewer.pem", client};
  c.noRole = {d + "/norole.pem", client};
  c.expired = {d + "/expired.pem", client};
  c.notYet = {d + "/notyet.pem", client};
  c.otherAuthority = {d + "/other.pem", client};
  c.brokenRole = {d + "/broken-role.pem", client};
  return made;
}

}  // namespace

const TestCerts& test_certs(CertKind kind) {
  // Kept until the program ends (then the folder goes); made under the lock once.
  static std::mutex lock;
  static std::unique_ptr<MadeCerts> made[2];
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<MadeCerts>& slot = made[kind == CertKind::kRsa ? 1 : 0];
  // Made with the lock held, so a second thread waits for the finished set. If making throws, the
  // slot stays null and the next call tries again.
  if (!slot) slot = make_certs(kind);
  return slot->certs;
}

}  // namespace testsupport
