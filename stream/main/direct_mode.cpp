#include <spdlog/spdlog.h>

#include "common/status_lines.h"
#include "main/cli.h"
#include "main/modes.h"
#include "main/session_handover.h"
#include "platform/win/message_box.h"

namespace tw {

int run_direct_mode(const Args& args, const SessionHandover& handover) {
    // Session links belong to the app, which starts the engine itself with the
    // tokens in its environment; a link handed to the engine directly is refused.
    bool refused = false;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (is_session_link_arg(args[i])) refused = true;

    if (!refused) {
        SessionStart start;
        start.mode = SessionMode::Direct;
        start.args = args;
        if (parse_cli(args, start.params)) {
            spdlog::info("CLI args parsed - direct connect");
            return handover(start);
        }
    }
    spdlog::info("No session given - this is the Tarnwhistle app's stream engine");
    win::show_message_box(win::MessageBoxIcon::Information, "Tarnwhistle",
                          "This is the Tarnwhistle stream engine.\n\nStart the Tarnwhistle app to play: "
                          "it opens this engine itself.");
    return kExitUsage;
}

}  // namespace tw
