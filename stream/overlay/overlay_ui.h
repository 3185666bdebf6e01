#pragma once
// The overlay's user interface on our UI engine: one context drawn through a
// render interface on the renderer's device, one data model "overlay" with the
// overlay's texts, flags, rows and items, and the embedded document. The
// overlay controller is its only user; it serialises every call.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ui/context.h"

namespace tw::overlay {

struct Row {
    std::string label;
    std::string value;
    bool warn = false;
    bool operator==(const Row&) const = default;
};

struct Item {
    std::string id;  // the action sent when the item is clicked
    std::string label;
    std::string hint;  // usually a hotkey label; empty for none
    bool current = false;
    bool operator==(const Item&) const = default;
};

// Upper case for the overlay's texts: ASCII and Russian Cyrillic; other bytes unchanged.
std::string caps(const std::string& s);

class OverlayUi {
public:
    OverlayUi() = default;
    ~OverlayUi();
    OverlayUi(const OverlayUi&) = delete;
    OverlayUi& operator=(const OverlayUi&) = delete;

    bool init(ui::RenderInterface* render, int width, int height, float dp_ratio);
    void shutdown();

    void set_text(const std::string& name, const std::string& value);
    void set_flag(const std::string& name, bool value);
    void set_rows(const std::vector<Row>& rows);
    void set_items(const std::string& name, const std::vector<Item>& items);
    void focus(const std::string& element_id);
    void resize(int width, int height, float dp_ratio);
    void update();
    // 0 next, 1 previous, 2 up, 3 down, 4 activate.
    void navigate(int direction);
    void mouse_move(int x, int y);
    void mouse_button(int button, bool down);
    void mouse_leave();
    void mouse_wheel(float delta);
    bool pop_action(std::string& out);

    // For tests and the controller's diagnostics.
    ui::Context* context() const { return context_.get(); }
    const std::string& context_name() const { return context_name_; }
    float dp_ratio() const { return dp_ratio_; }

private:
    std::map<std::string, std::string> strings_;
    std::map<std::string, bool> flags_;
    std::vector<Row> stat_rows_;
    std::vector<Item> menu_items_, quality_items_;
    ui::DataModel* model_ = nullptr;
    std::set<std::string> reported_;

    std::unique_ptr<ui::Context> context_;
    bool loaded_ = false;
    bool holds_runtime_ = false;
    std::string context_name_;
    std::string pending_focus_;
    std::deque<std::string> actions_;
    float dp_ratio_ = 1.0f;
};

}  // namespace tw::overlay
