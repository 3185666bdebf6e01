#include "updater/sha256_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tw::shell {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest of what `fd` reads to its end.
FileDigest sha256_of(int fd) {
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    FileDigest out;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        out.error = "Hashing failed: SHA-256 unavailable";
    } else {
        unsigned char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                out.error = std::string("Hashing failed: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
        }
        unsigned char digest[32];
        unsigned int length = 0;
        if (!out.error && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == sizeof digest) {
            static const char* kDigits = "0123456789abcdef";
            for (unsigned char b : digest) {
                out.hex.push_back(kDigits[b >> 4]);
                out.hex.push_back(kDigits[b & 15]);
            }
        } else if (!out.error) {
            out.error = "Hashing failed: SHA-256 unavailable";
        }
    }
    return out;
}

int open_for_hashing(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

std::string cannot_open_text() { return std::string("Cannot open file for hashing: ") + std::strerror(errno); }

// Why the downloaded file behind `fd` cannot be held to its digest, or nothing
// once it is closed to writers.
std::optional<std::string> close_to_writers(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("Hashing failed: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return std::string("Hashing failed: not a regular file");
    if (st.st_uid != ::geteuid()) return std::string("Hashing failed: the file belongs to another user");
    if (st.st_nlink != 1) return std::string("Hashing failed: the file has another name too");
    if (::fchmod(fd, 0500) != 0) return std::string("Hashing failed: ") + std::strerror(errno);
    return std::nullopt;
}

}  // namespace

std::string trim_blank(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!is_hex(c)) return false;
    }
    return true;
}

FileDigest sha256_file(const std::filesystem::path& path) {
    const int fd = open_for_hashing(path);
    if (fd < 0) return {{}, cannot_open_text()};
    FileDigest out = sha256_of(fd);
    ::close(fd);
    return out;
}

DigestCheck verify_sha256(const std::filesystem::path& path, std::string_view expected) {
    const int fd = open_for_hashing(path);
    if (fd < 0) return {false, cannot_open_text()};
    auto unfit = close_to_writers(fd);
    const FileDigest digest = unfit ? FileDigest{{}, std::move(unfit)} : sha256_of(fd);
    ::close(fd);
    if (digest.error) return {false, digest.error};
    const std::string want = trim_blank(expected);
    if (want.size() != digest.hex.size()) return {false, std::nullopt};
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (lower(want[i]) != digest.hex[i]) return {false, std::nullopt};
    }
    return {true, std::nullopt};
}

}  // namespace tw::shell
