// Fuzzes the readers of the service's answers: any status and any body must
// give a record, never a crash or an escaping exception. The first byte picks
// the reader, the next two the HTTP status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectivity/saas_answers.h"
#include "connectivity/saas_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t which = data[0];
    const std::int32_t status = static_cast<std::int32_t>((data[1] << 8) | data[2]) % 700;
    const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
    using namespace tw::SaasApi;
    switch (which % 8) {
    case 0: read_active_session(status, body); break;
    case 1: read_user_profile(status, body); break;
    case 2: read_candidate_answer(status, body); break;
    case 3: read_candidate_post_answer(status, body); break;
    case 4: read_body_answer(status, body); break;
    case 5: read_log_upload_answer(status, body); break;
    case 6: {
        const auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
        int_field(j, "v");
        tw::NatProfile nat;
        parse_nat_profile(j, nat);
        parse_candidate_list(j);
        break;
    }
    default: {
        tw::LogUploadRequest upload;
        upload.content = std::string(body);
        upload.session_id = std::string(body.substr(0, body.size() / 2));
        upload.app_version = std::string(body.substr(body.size() / 3));
        const std::string out = build_log_upload_body(upload);
        // What we send must always be valid JSON.
        if (nlohmann::json::parse(out, nullptr, false).is_discarded()) __builtin_trap();
        build_candidate_body(body, 1, body);
        split_host_port(body);
        break;
    }
    }
    return 0;
}
