#pragma once
// A private certificate authority for TLS tests: a CA certificate and a server
// certificate for the given names, signed by that CA, written as PEM files.
#include <string>
#include <vector>

namespace tw::sim {

struct TestPki {
    std::string ca_file;    // the CA certificate: what a client trusts
    std::string cert_file;  // the server certificate
    std::string key_file;   // the server's private key
};

// Writes ca.pem, server.pem and server.key into `dir` (which must exist).
// `ip_names` go into the certificate as IP addresses, `dns_names` as DNS names.
bool make_test_pki(const std::string& dir, const std::vector<std::string>& ip_names,
                   const std::vector<std::string>& dns_names, TestPki& out, std::string& error);

}  // namespace tw::sim
