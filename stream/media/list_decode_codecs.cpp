// The codec list of the --probe mode; it builds no decoder.
#include <string>
#include <vector>

#include "media/dxva2_decoder.h"
#include "platform/mf/mf.h"

namespace tw {

std::vector<std::string> list_decode_codecs() {
    // H.264 is listed without any check.
    std::vector<std::string> codecs{"h264"};
    if (mf::succeeded(mf::startup(mf::StartupMode::lite))) {
        std::vector<std::shared_ptr<mf::Activation>> found;
        if (mf::succeeded(mf::enum_video_decoders(mf::enum_all | mf::enum_sort_and_filter, mf::Subtype::hevc, found)) &&
            !found.empty())
            codecs.emplace_back("hevc");
        found.clear();
        mf::shutdown();
    }
    return codecs;
}

}  // namespace tw
