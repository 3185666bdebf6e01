#include <string>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "lib/embedded_pages.h"
#include "lib/settings.h"

namespace tw::shell {
namespace {

std::string page_text(const std::string& path) {
    for (const auto& a : embedded_pages()) {
        if (a.path != path) continue;
        std::string out(a.size, '\0');
        std::size_t n = out.size();
        if (BrotliDecoderDecompress(a.brotli_size, a.brotli, &n, reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS)
            return "";
        out.resize(n);
        return out;
    }
    return "";
}

TEST(SplashPage, ScriptCarriesTheBuildsOrigins) {
    const std::string html = page_text("/index.html");
    ASSERT_FALSE(html.empty());
    EXPECT_NE(html.find("var SITE_ORIGIN = \"" + site_origin() + "\";"), std::string::npos);
    EXPECT_NE(html.find("var MIRROR_ORIGIN = \"" + fallback_mirror_origin() + "\";"), std::string::npos);
    EXPECT_EQ(html.find("@TW_"), std::string::npos);
    EXPECT_NE(html.find("nonce=\"__TW_STYLE_NONCE__\""), std::string::npos);
    for (const auto& a : embedded_pages()) {
        if (a.path == "/index.html") {
            EXPECT_EQ(a.script_hashes.size(), 1u);  // its only script
        }
    }
}

TEST(SplashPage, LogoAndFontsAreEmbedded) {
    struct Case {
        const char* path;
        const char* starts;
    } cases[] = {
        {"/logo.svg", "<svg"},
        {"/fonts/dela-gothic-one-latin.woff2", "wOF2"},
        {"/fonts/dela-gothic-one-cyrillic.woff2", "wOF2"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_text(c.path).rfind(c.starts, 0), 0u) << c.path;
    EXPECT_NE(page_text("/logo.svg").find("#DFFF00"), std::string::npos);
}

}  // namespace
}  // namespace tw::shell
