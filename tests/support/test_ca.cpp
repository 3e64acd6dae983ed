#include "support/test_ca.h"

#include <arpa/inet.h>

#include <fstream>

#include "support/run_program.h"

namespace qv::testing {

TestCA MakeTestCA(const std::string& dir, const std::vector<std::string>& names) {
  TestCA ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::string san;
  for (const auto& n : names) {
    in6_addr probe{};
    bool ip = inet_pton(AF_INET, n.c_str(), &probe) == 1 || inet_pton(AF_INET6, n.c_str(), &probe) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  std::string ext = dir + "/san.ext";
  std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
  auto run = [](const std::vector<std::string>& argv) { return RunProgram(argv).status == 0; };
  const std::string cn = names.empty() ? "localhost" : names.front();
  bool ok = run({"/usr/bin/openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:P-256",
                 "-nodes",
                 "-keyout",
                 dir + "/ca.key",
                 "-out",
                 ca.CAFile,
                 "-days",
                 "2",
                 "-subj",
                 "/CN=qv test CA",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign"}) &&
            run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", ca.KeyFile, "-out", dir + "/server.csr", "-subj", "/CN=" + cn}) &&
            run({"/usr/bin/openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", ca.CAFile, "-CAkey",
                 dir + "/ca.key", "-CAcreateserial", "-out", ca.CertFile, "-days", "2", "-extfile", ext});
  if (!ok) return TestCA{};
  return ca;
}

}  // namespace qv::testing
