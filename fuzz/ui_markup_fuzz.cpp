// The UI engine's readers: the first byte picks the stylesheet reader alone or
// a whole document (markup with a style element) bound to a small model,
// brought up to date, laid out, drawn and poked with input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/context.h"
#include "ui/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        tw::ui::set_log_sink([](tw::ui::LogLevel, const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        (void)tw::ui::parse_stylesheet(text, "fuzz.rcss");
        return 0;
    }
    static std::string s = "text";
    static bool b = true;
    static tw::ui::FontEngine fonts;  // no faces: text measures zero, the readers are what is fuzzed
    tw::ui::Context ctx("fuzz", 640, 360, nullptr, &fonts);
    tw::ui::DataModel* m = ctx.create_data_model("overlay");
    m->bind_string("s", &s);
    m->bind_bool("b", &b);
    m->bind_array("rows", {"label", "warn"}, [] { return std::size_t{2}; },
                  [](std::size_t, const std::string&) { return tw::ui::DataValue::str("x"); });
    m->register_transform("caps", [](const tw::ui::DataArgs& a) { return a.empty() ? tw::ui::DataValue{} : a[0]; });
    m->bind_event("act", [](const tw::ui::DataArgs&) {});
    if (!ctx.load_document(text, "fuzz.rml")) return 0;
    ctx.update();
    ctx.render();
    ctx.mouse_move(20, 20);
    ctx.mouse_button(0, true);
    ctx.mouse_button(0, false);
    ctx.key_down(tw::ui::Key::tab, false);
    m->mark_dirty("rows");
    ctx.update();
    ctx.render();
    return 0;
}
