/*
 * Keeps the overlay's display state and connects it to the UI engine. init() binds strings, flags
 * and lists to a data model and then loads the embedded document; the setters store changed values
 * and mark their names dirty; update() refreshes the context, applies a requested focus and draws.
 * Clicks travel the other way: the document's "act" event queues a string that pop_action() hands
 * out later. The log sink and fonts are shared between instances through a holder count, which
 * shutdown() gives back.
 */
#include "overlay/overlay_ui.h"

#include <cstdio>

#include "overlay/embedded.h"
#include "ui/log.h"

namespace tw::overlay {
namespace {

// The names init() binds for the document. set_text() accepts no others, so a new text in the
// markup needs its name here as well; kFlags plays the same part for set_flag().
const char* const kStrings[] = {"first_text", "first_time", "hud_see", "stats_title", "elapsed", "fps_label", "fps",
                                "ping_label", "ping", "rate_label", "rate", "menu_key", "foot_menu", "stats_key",
                                "foot_hide", "menu_eyebrow", "menu_title", "menu_note", "continue_label", "end_label",
                                "quality_now", "quality_title", "close_label"};
const char* const kFlags[] = {"first", "stats", "fps_warn", "ping_warn", "menu", "quality"};

// The UI engine's process-wide part: the message sink and the registered
// faces, held while at least one OverlayUi uses them.
struct Runtime {
    int holders = 0;
    std::unique_ptr<ui::FontEngine> fonts;
    ui::LogSink previous_sink;
    // Not reset when the last holder leaves, so context names do not repeat within the process.
    unsigned context_counter = 0;
};

Runtime& runtime() {
    static Runtime r;
    return r;
}

bool acquire_runtime() {
    Runtime& r = runtime();
    // Only the step from 0 to 1 sets things up. A second holder raises the count to 2 and shares
    // the fonts and sink already in place.
    if (r.holders++ > 0) return true;
    // Only problems are worth the player's log; the engine's chatter is dropped.
    r.previous_sink = ui::set_log_sink([](ui::LogLevel level, const std::string& message) {
        if (level >= ui::LogLevel::warning) std::fprintf(stderr, "[overlay] %s\n", message.c_str());
    });
    r.fonts = std::make_unique<ui::FontEngine>();
    struct Face {
        const unsigned char* data;
        std::size_t size;
        const char* family;
        int weight;
    };
    const Face faces[] = {{embedded::kGolos500, embedded::kGolos500_size, "Golos", 500},
                          {embedded::kGolos800, embedded::kGolos800_size, "Golos", 800},
                          {embedded::kDela400, embedded::kDela400_size, "Dela", 400}};
    for (const auto& f : faces) {
        if (!r.fonts->add_face(f.data, f.size, f.family, f.weight)) {
            std::fputs("[overlay] embedded fonts did not load\n", stderr);
            break;
        }
    }
    return true;
}

void release_runtime() {
    Runtime& r = runtime();
    // The mirror of acquire_runtime(): going from 2 to 1 changes nothing, going from 1 to 0 tears
    // down. The first test keeps an unmatched call from driving the count below zero.
    if (r.holders <= 0 || --r.holders > 0) return;
    // Contexts were given a raw pointer to these fonts, so a holder must destroy its context
    // before it releases the runtime, as shutdown() does.
    r.fonts.reset();
    ui::set_log_sink(std::move(r.previous_sink));
    r.previous_sink = nullptr;
}

std::string build_document() {
    std::string markup(reinterpret_cast<const char*>(embedded::kDocument), embedded::kDocument_size);
    const std::string css(reinterpret_cast<const char*>(embedded::kStylesheet), embedded::kStylesheet_size);
    const std::string marker = "<!--tw-style-->";
    const auto at = markup.find(marker);
    // The stylesheet is placed inside the markup, so the engine receives one self-contained
    // document. Without the marker the markup is returned unchanged and carries no embedded
    // styles.
    if (at != std::string::npos) markup.replace(at, marker.size(), "<style>\n" + css + "\n</style>");
    return markup;
}

}  // namespace

// Works on UTF-8 bytes in place, and the length never changes because each handled letter has an
// upper case of the same size. Continuation bytes lie in 0x80..0xBF, so they cannot be mistaken
// for ASCII letters or for the lead bytes 0xD0 and 0xD1.
std::string caps(const std::string& s) {
    std::string out = s;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 32);
        } else if (c == 0xD0 && i + 1 < out.size()) {
            // The capitals А..П share the lead byte and sit 0x20 lower: "а" is D0 B0 and becomes
            // D0 90. Second bytes below 0xB0 are already capitals or other letters and stay.
            const auto d = static_cast<unsigned char>(out[i + 1]);
            if (d >= 0xB0 && d <= 0xBF) out[i + 1] = static_cast<char>(d - 0x20);  // а..п
            ++i;
        } else if (c == 0xD1 && i + 1 < out.size()) {
            const auto d = static_cast<unsigned char>(out[i + 1]);
            // Here the capital has a different lead byte, so both bytes change: "р" is D1 80 and
            // becomes D0 A0.
            if (d >= 0x80 && d <= 0x8F) {  // р..я
                out[i] = static_cast<char>(0xD0);
                out[i + 1] = static_cast<char>(d + 0x20);
            } else if (d == 0x91) {  // ё
                out[i] = static_cast<char>(0xD0);
                out[i + 1] = static_cast<char>(0x81);
            }
            ++i;
        }
    }
    return out;
}

OverlayUi::~OverlayUi() { shutdown(); }

// Returns false, changing nothing, if a document is already loaded or render is null. The context
// draws through render on each update(), so the caller must keep it alive until shutdown().
bool OverlayUi::init(ui::RenderInterface* render, int width, int height, float dp_ratio) {
    if (loaded_ || !render) return false;
    if (!acquire_runtime()) return false;
    // Set before anything else can fail, so that the shutdown() on a failed load gives the runtime
    // back exactly once.
    holds_runtime_ = true;
    Runtime& r = runtime();
    context_name_ = "tw-overlay-" + std::to_string(++r.context_counter);
    context_ = std::make_unique<ui::Context>(context_name_, width, height, render, r.fonts.get());
    dp_ratio_ = dp_ratio;
    context_->set_dp_ratio(dp_ratio);

    model_ = context_->create_data_model("overlay");
    // The model keeps the address of the map's value. std::map does not move its elements when
    // others are added, so the address holds until shutdown() clears the map.
    for (const char* name : kStrings) model_->bind_string(name, &strings_[name]);
    for (const char* name : kFlags) model_->bind_bool(name, &flags_[name]);
    model_->bind_array(
        "stat_rows", {"label", "value", "warn"}, [this] { return stat_rows_.size(); },
        [this](std::size_t i, const std::string& m) {
            const Row& row = stat_rows_[i];
            if (m == "warn") return ui::DataValue::boolean(row.warn);
            return ui::DataValue::str(m == "label" ? row.label : m == "value" ? row.value : std::string());
        });
    // The inner callbacks run long after this helper returns, so they copy the list pointer. It
    // points to a member vector, whose address stays the same when set_items() assigns new
    // contents.
    auto items = [this](std::vector<Item>* list, const char* name) {
        model_->bind_array(
            name, {"id", "label", "hint", "current"}, [list] { return list->size(); },
            [list](std::size_t i, const std::string& m) {
                const Item& it = (*list)[i];
                if (m == "current") return ui::DataValue::boolean(it.current);
                return ui::DataValue::str(m == "id" ? it.id : m == "label" ? it.label : m == "hint" ? it.hint : "");
            });
    };
    items(&menu_items_, "menu_items");
    items(&quality_items_, "quality_items");
    model_->register_transform("caps", [](const ui::DataArgs& args) {
        return ui::DataValue::str(args.empty() ? std::string() : caps(args[0].to_string()));
    });
    // The click is only queued here. Its effect, which may change lists or close the overlay,
    // happens once the caller pops it, outside the engine's event handling.
    model_->bind_event("act", [this](const ui::DataArgs& args) {
        if (!args.empty()) actions_.push_back(args[0].to_string());
    });

    // Loading comes last so that the names, transform and event the document refers to are already
    // registered.
    if (!context_->load_document(build_document(), "overlay.rml")) {
        shutdown();
        return false;
    }
    loaded_ = true;
    return true;
}

// May be called repeatedly or without init(). The context goes first because its model points into
// the strings, flags and lists cleared after it; the runtime goes last because the context uses
// its fonts.
void OverlayUi::shutdown() {
    if (context_) {
        context_->close_document();
        context_.reset();
        model_ = nullptr;
        strings_.clear();
        flags_.clear();
        stat_rows_.clear();
        menu_items_.clear();
        quality_items_.clear();
        actions_.clear();
        pending_focus_.clear();
    }
    loaded_ = false;
    if (holds_runtime_) {
        holds_runtime_ = false;
        release_runtime();
    }
}

void OverlayUi::set_text(const std::string& name, const std::string& value) {
    auto it = strings_.find(name);
    if (it == strings_.end()) {
        // insert() reports true only the first time, so a caller that repeats a bad name every
        // frame logs one line. The prefixes keep a text and a flag of the same name apart.
        if (reported_.insert("t:" + name).second) std::fprintf(stderr, "[overlay] unknown text '%s'\n", name.c_str());
        return;
    }
    // An equal value leaves the model untouched, so callers can set everything each frame without
    // causing binding work.
    if (it->second == value) return;
    it->second = value;
    if (model_) model_->mark_dirty(name);
}

void OverlayUi::set_flag(const std::string& name, bool value) {
    auto it = flags_.find(name);
    if (it == flags_.end()) {
        if (reported_.insert("f:" + name).second) std::fprintf(stderr, "[overlay] unknown flag '%s'\n", name.c_str());
        return;
    }
    if (it->second == value) return;
    it->second = value;
    if (model_) model_->mark_dirty(name);
}

void OverlayUi::set_rows(const std::vector<Row>& rows) {
    if (rows == stat_rows_) return;
    stat_rows_ = rows;
    if (model_) model_->mark_dirty("stat_rows");
}

// Compares whole lists, so a change in one hint or current mark is enough to refresh the list. An
// unknown name is ignored.
void OverlayUi::set_items(const std::string& name, const std::vector<Item>& items) {
    std::vector<Item>* target = name == "menu_items" ? &menu_items_ : name == "quality_items" ? &quality_items_ : nullptr;
    if (!target || *target == items) return;
    *target = items;
    if (model_) model_->mark_dirty(name);
}

// Only remembers the request: the element may not exist or be shown until the next update() has
// applied the flags and items set with it. A later call replaces an earlier one.
void OverlayUi::focus(const std::string& element_id) { pending_focus_ = element_id; }

void OverlayUi::resize(int width, int height, float dp_ratio) {
    if (!context_) return;
    context_->set_dimensions(width, height);
    if (dp_ratio != dp_ratio_) {
        dp_ratio_ = dp_ratio;
        context_->set_dp_ratio(dp_ratio);
    }
}

void OverlayUi::update() {
    if (!context_) return;
    context_->update();
    if (!pending_focus_.empty()) {
        // The focus changes the look (visible focus), so the context is brought up to date once more.
        if (context_->focus(pending_focus_, true)) context_->update();
    }
    // Cleared even if the element was not found, so an old request cannot take the focus in a
    // later frame.
    pending_focus_.clear();
    context_->render();
}

void OverlayUi::navigate(int direction) {
    if (!context_) return;
    switch (direction) {
        case 0: context_->key_down(ui::Key::tab, false); break;
        case 1: context_->key_down(ui::Key::tab, true); break;
        case 2: context_->key_down(ui::Key::up, false); break;
        case 3: context_->key_down(ui::Key::down, false); break;
        // Activation clicks the focused element, so keyboard and mouse reach the same "act" queue.
        // With nothing focused it does nothing.
        case 4:
            if (ui::Element* f = context_->focused()) context_->click(f);
            break;
        default: break;
    }
}

void OverlayUi::mouse_move(int x, int y) {
    if (context_) context_->mouse_move(x, y);
}
void OverlayUi::mouse_button(int button, bool down) {
    if (context_) context_->mouse_button(button, down);
}
void OverlayUi::mouse_leave() {
    if (context_) context_->mouse_leave();
}
void OverlayUi::mouse_wheel(float delta) {
    if (context_) context_->mouse_wheel(delta);
}

// Hands out actions oldest first and leaves out untouched when it returns false, so callers loop
// until then.
bool OverlayUi::pop_action(std::string& out) {
    if (actions_.empty()) return false;
    out = std::move(actions_.front());
    actions_.pop_front();
    return true;
}

}  // namespace tw::overlay
