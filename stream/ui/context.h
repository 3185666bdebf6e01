#pragma once
// A UI context: one document from memory, its data models, style and layout at
// the context's size and density, input (mouse, keyboard focus and
// navigation) and drawing through a render interface.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/data_model.h"
#include "ui/element.h"
#include "ui/font.h"
#include "ui/style.h"

namespace tw::ui {

// Geometry for the render interface: triangles in target pixels (origin top
// left), atlas texel coordinates, straight-alpha colour.
struct Vertex {
    float x, y, u, v;
    std::uint8_t r, g, b, a;
};

struct DrawBatch {
    bool clip = false;
    int clip_x = 0, clip_y = 0, clip_w = 0, clip_h = 0;
    std::vector<Vertex> vertices;
};

struct DrawList {
    std::vector<DrawBatch> batches;
    std::size_t vertex_count() const;
};

class RenderInterface {
public:
    virtual ~RenderInterface() = default;
    // Draws `list` with the glyph atlas of `fonts` on the current target.
    virtual void render(const DrawList& list, const FontEngine& fonts) = 0;
};

enum class Key { tab, up, down, enter, space, other };

class Context {
public:
    Context(std::string name, int width, int height, RenderInterface* render, FontEngine* fonts);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const std::string& name() const { return name_; }
    void set_dimensions(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    void set_dp_ratio(float ratio);
    float dp_ratio() const { return dp_ratio_; }
    // Seconds on a steady clock, for animations (tests inject their own).
    void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

    // Data models must exist before the document that binds them is loaded.
    DataModel* create_data_model(const std::string& name);
    DataModel* data_model(const std::string& name);

    // Loads the document (markup with its <style> elements). False with log
    // lines when the markup cannot be read; smaller problems (unknown
    // properties or names) are logged, kept in problems() and skipped.
    bool load_document(const std::string& markup, const std::string& url);
    void close_document();
    bool has_document() const { return root_ != nullptr; }
    const std::vector<std::string>& problems() const { return problems_; }

    // Applies model changes, styles and lays out the document.
    void update();
    // Builds the draw list and hands it to the render interface.
    void render();
    const DrawList& draw_list() const { return draw_list_; }
    // How many times bindings were re-evaluated (for tests of dirty tracking).
    std::uint64_t binding_passes() const { return binding_passes_; }

    // Input. Positions in target pixels; buttons 0 left, 1 right, 2 middle.
    void mouse_move(int x, int y);
    void mouse_button(int button, bool down);
    void mouse_leave();
    void mouse_wheel(float delta);
    void key_down(Key key, bool shift);
    // Focuses the element with `id`; false when there is none or it is hidden.
    bool focus(const std::string& id, bool visible);
    Element* focused() const { return focus_; }
    // Clicks `e` as the mouse would (click callbacks from it up to the root).
    void click(Element* e);

    Element* root() const { return root_.get(); }
    Element* find(const std::string& id) const;
    // Displayed elements with the class, in document order.
    std::vector<Element*> with_class(const std::string& cls) const;
    Element* hit_test(float x, float y) const;

private:
    void bind_tree(Element& e, const DataScope& scope);
    void bind_element(Element& e, const DataScope& scope);
    void apply_bindings(Element& e);
    void sync_clones(Element& parent);
    void compute_styles(Element& e, const ComputedStyle* parent);
    void apply_animation(Element& e);
    void layout();
    void paint(const Element& e, DrawBatch clip);
    void set_hover_chain(Element* target);
    void set_active_chain(Element* target, bool on);
    void move_focus(int direction, bool vertical_only);
    std::vector<Element*> focusables() const;
    void drop_hidden_state();

    std::string name_;
    int width_, height_;
    float dp_ratio_ = 1.0f;
    RenderInterface* render_;
    FontEngine* fonts_;
    std::function<double()> clock_;
    double start_time_ = 0;
    std::map<std::string, std::unique_ptr<DataModel>> models_;
    DataModel* model_ = nullptr;  // the one the body binds
    StyleSheet sheet_;
    std::unique_ptr<Element> root_;
    std::vector<std::string> problems_;
    bool bound_once_ = false;
    bool style_dirty_ = true;
    bool any_animation_ = false;
    std::uint64_t binding_passes_ = 0;
    DrawList draw_list_;
    Element* hover_ = nullptr;
    Element* active_ = nullptr;
    Element* focus_ = nullptr;
    float mouse_x_ = -1, mouse_y_ = -1;
    bool mouse_inside_ = false;
};

}  // namespace tw::ui
