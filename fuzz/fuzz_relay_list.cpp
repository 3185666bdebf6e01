// Fuzzes the reader of the page's relay list: any JSON text gives a list or an
// error text, never a crash; a list that reads keeps only readable nodes, and
// the validity check takes whatever the reader let through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relays/relay_node.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto relays = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (relays.is_discarded()) return 0;
    std::vector<tw::shell::RelayNode> nodes;
    const auto error = tw::shell::read_relays_argument(nlohmann::json{{"relays", relays}}, nodes);
    if (error) {
        if (error->key != "relays" || error->reader_text.empty()) std::abort();
        return 0;
    }
    if (nodes.size() != relays.size()) std::abort();
    for (const auto& node : nodes) tw::shell::relay_node_is_valid(node);
    return 0;
}
