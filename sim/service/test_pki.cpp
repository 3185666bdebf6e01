/*
 * Builds a small certificate chain with OpenSSL and writes it as PEM files. make_test_pki
 * generates two P-256 keys, has make_cert produce a self-signed CA and then a server certificate
 * signed with the CA's key, and writes both certificates and the server's key. The CA must come
 * first, because the server certificate takes its issuer name and authority key identifier from
 * it. The CA's private key is never written, so nothing more can be signed by that CA once the
 * function returns.
 */
#include "sim/service/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace tw::sim {
namespace {

// Deleters for the owning pointers below, so the early returns on failure release the OpenSSL
// objects.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Builds an extension from OpenSSL's textual configuration syntax. The context names issuer and
// subject because values such as "hash" and "keyid:always" are computed from those certificates.
// X509_add_ext stores a copy, so the extension is freed here either way.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A null issuer makes the certificate self-signed, in which case issuer_key must be null as well
// so that the certificate's own key signs. Returns null when an extension or the signature fails.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, const std::string& alt_names) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour in the past, which tolerates a peer whose clock runs slightly
    // behind, and ends 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // "hash" is computed from the public key, so the key must already be set. The CA needs this
    // identifier too, since "keyid:always" on the server certificate copies it and fails without
    // it.
    bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        ok = ok && add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        if (!alt_names.empty()) ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's size, and 0 on failure.
    if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

bool write_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = PEM_write_X509(f, cert) == 1;
    // fclose stands first so that the file is closed even after a failed write. Its result matters
    // too, as buffered data may only fail to reach the disk here.
    return std::fclose(f) == 0 && ok;
}

bool write_key(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // No cipher and no passphrase are given, so the key is stored unencrypted and can be loaded
    // without a prompt.
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

bool make_test_pki(const std::string& dir, const std::vector<std::string>& ip_names,
                   const std::vector<std::string>& dns_names, TestPki& out, std::string& error) {
    Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Key server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!ca_key || !server_key) {
        error = "key generation failed";
        return false;
    }
    Cert ca = make_cert(ca_key.get(), "Tarnwhistle Test CA", 1, nullptr, nullptr, true, {});
    if (!ca) {
        error = "CA certificate failed";
        return false;
    }
    std::string alt;
    for (const auto& ip : ip_names) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
    for (const auto& dns : dns_names) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + dns;
    const std::string cn = !dns_names.empty() ? dns_names.front() : (!ip_names.empty() ? ip_names.front() : "server");
    // Serial 2 differs from the CA's 1, because certificates from one issuer must have distinct
    // serial numbers.
    Cert server = make_cert(server_key.get(), cn, 2, ca.get(), ca_key.get(), false, alt);
    if (!server) {
        error = "server certificate failed";
        return false;
    }
    // The paths are filled in before writing, so after a write failure they are set although some
    // of the files may be missing.
    out.ca_file = dir + "/ca.pem";
    out.cert_file = dir + "/server.pem";
    out.key_file = dir + "/server.key";
    if (!write_cert(out.ca_file, ca.get()) || !write_cert(out.cert_file, server.get()) ||
        !write_key(out.key_file, server_key.get())) {
        error = "cannot write the PEM files into " + dir;
        return false;
    }
    return true;
}

}  // namespace tw::sim
