// Build tool: embeds page folders into the shell. Each file is Brotli-compressed
// and keyed by its path below its folder (with a prefix); for HTML files the
// SHA-256 digest of every inline script is kept, which the content security
// policy admits by hash.
//
// usage: embed_pages [--function=NAME] OUT.cpp FOLDER[=PREFIX] ...
// (NAME defaults to embedded_pages; it returns the files as EmbeddedAsset records).
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> kMime = {
    {".html", "text/html"}, {".htm", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
    {".css", "text/css"},   {".svg", "image/svg+xml"},  {".png", "image/png"},      {".ico", "image/x-icon"},
    {".json", "application/json"}, {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
    {".txt", "text/plain"},
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

std::string sha256_source(const std::string& text) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

// Inline scripts: <script ...>text</script> without a src attribute.
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        const std::size_t after = pos + 7;
        if (after < low.size() && low[after] != '>' && !g_ascii_isspace(low[after])) {
            pos = after;
            continue;
        }
        const std::size_t tag_end = low.find('>', after);
        if (tag_end == std::string::npos) break;
        const std::string attrs = low.substr(after, tag_end - after);
        const std::size_t close = low.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        bool has_src = false;
        for (std::size_t a = attrs.find("src"); a != std::string::npos; a = attrs.find("src", a + 3)) {
            const bool starts_word = a > 0 && g_ascii_isspace(attrs[a - 1]);
            std::size_t e = a + 3;
            while (e < attrs.size() && g_ascii_isspace(attrs[e])) ++e;
            if (starts_word && e < attrs.size() && attrs[e] == '=') has_src = true;
        }
        if (!has_src) out.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
        pos = close + 8;
    }
    return out;
}

std::string compress(const std::string& data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::fprintf(stderr, "embed_pages: compression failed\n");
        std::exit(1);
    }
    out.resize(size);
    return out;
}

struct Entry {
    std::string key, mime, data;
};

}  // namespace

int main(int argc, char** argv) {
    std::string function = "embedded_pages";
    if (argc > 1 && std::string(argv[1]).rfind("--function=", 0) == 0) {
        function = std::string(argv[1]).substr(11);
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: embed_pages [--function=NAME] OUT.cpp FOLDER[=PREFIX] ...\n");
        return 2;
    }
    std::vector<Entry> entries;
    for (int i = 2; i < argc; ++i) {
        std::string spec = argv[i];
        std::string prefix;
        if (auto eq = spec.find('='); eq != std::string::npos) {
            prefix = spec.substr(eq + 1);
            spec = spec.substr(0, eq);
        }
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        std::vector<fs::path> files;
        std::error_code ec;
        // A folder named on the command line that is not there is a build
        // fault: skipping it would build a shell without its pages.
        if (!fs::is_directory(spec, ec)) {
            std::fprintf(stderr, "embed_pages: %s is not a folder\n", spec.c_str());
            return 1;
        }
        for (const auto& e : fs::recursive_directory_iterator(spec))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "embed_pages: cannot read %s\n", f.c_str());
                return 1;
            }
            std::stringstream ss;
            ss << in.rdbuf();
            auto it = kMime.find(lower(f.extension().string()));
            entries.push_back({prefix + "/" + fs::relative(f, spec).generic_string(),
                               it == kMime.end() ? "application/octet-stream" : it->second, ss.str()});
        }
    }
    std::ostringstream out;
    out << "// Generated by embed_pages; do not edit.\n#include \"lib/embedded_pages.h\"\n\nnamespace tw::shell {\nnamespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string packed = compress(entries[i].data);
        out << "const unsigned char asset_" << i << "[] = {";
        for (std::size_t b = 0; b < packed.size(); ++b) {
            if (b) out << ',';
            if (b % 32 == 0) out << '\n';
            out << static_cast<unsigned>(static_cast<unsigned char>(packed[b]));
        }
        out << "};\n";
    }
    out << "}  // namespace\n\nstd::vector<EmbeddedAsset> " << function << "() {\n    std::vector<EmbeddedAsset> out;\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "    out.push_back(EmbeddedAsset{\"" << entries[i].key << "\", \"" << entries[i].mime << "\", asset_" << i
            << ", sizeof asset_" << i << ", " << entries[i].data.size() << ", {";
        if (entries[i].mime == "text/html") {
            auto hashes = inline_script_hashes(entries[i].data);
            for (std::size_t h = 0; h < hashes.size(); ++h) out << (h ? ", " : "") << '"' << hashes[h] << '"';
        }
        out << "}});\n";
    }
    out << "    return out;\n}\n\n}  // namespace tw::shell\n";
    const std::string tmp = std::string(argv[1]) + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << out.str();
        if (!f) return 1;
    }
    fs::rename(tmp, argv[1]);
    return 0;
}
