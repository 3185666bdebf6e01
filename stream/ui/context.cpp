/*
 * Keeps one document as a tree of elements and turns model changes and input into bindings,
 * styles, layout and a draw list. load_document() parses the markup, builds the tree and binds its
 * expressions to a data model, which must already exist by then. update() evaluates the bindings
 * when the model is dirty and restyles when something visible changed; render() then paints what
 * the last update() left. Input handlers change hover, active and focus flags at once and set
 * style_dirty_, so the new look appears with the next update(). hover_, active_ and focus_ are raw
 * pointers into the tree and must be cleared before their elements go.
 */
#include "ui/context.h"

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ui/log.h"

namespace tw::ui {

namespace {

// The body is depth 0, so an element at depth 64 is accepted and one at 65 refuses the document.
// The limit also bounds the recursive walks over the tree.
constexpr int kMaxDepth = 64;

// Drops leading and trailing whitespace and turns inner runs into one space: "  a \n b " becomes
// "a b". Text of whitespace alone becomes empty, and the loader skips it.
std::string collapse_whitespace(const std::string& s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Climbs from e to the top, so an element contains itself. A null e gives false, which lets
// callers pass an unset hover, active or focus pointer.
bool contains(const Element* root, const Element* e) {
    for (; e; e = e->parent)
        if (e == root) return true;
    return false;
}

// Copies just what came from the markup. Classes, id, scope and bindings are left out, so the copy
// has to go through bind_tree() before use.
std::unique_ptr<Element> clone(const Element& src, Element* parent) {
    auto e = std::make_unique<Element>();
    e->tag = src.tag;
    e->attributes = src.attributes;
    e->raw_text = src.raw_text;
    e->parent = parent;
    for (const auto& c : src.children) e->children.push_back(clone(*c, e.get()));
    return e;
}

}  // namespace

bool Element::has_class(const std::string& c) const {
    return std::find(classes.begin(), classes.end(), c) != classes.end() ||
           std::find(bound_classes.begin(), bound_classes.end(), c) != bound_classes.end();
}

// One hidden ancestor is enough to hide the element.
bool Element::visible_in_tree() const {
    for (const Element* e = this; e; e = e->parent)
        if (!e->displayed()) return false;
    return true;
}

// Searches in document order and does not enter templates; the clones of a template are its
// siblings and are found. Hidden elements are found too. An empty id matches the first element
// without one, which is why focus() tests for it.
Element* Element::find_by_id(const std::string& want) {
    if (!is_template && !is_text() && id == want) return this;
    if (is_template) return nullptr;
    for (auto& c : children)
        if (Element* f = c->find_by_id(want)) return f;
    return nullptr;
}

std::size_t DrawList::vertex_count() const {
    std::size_t n = 0;
    for (const auto& b : batches) n += b.vertices.size();
    return n;
}

// The renderer and the font engine are borrowed and must outlive their use here. The renderer may
// be null.
Context::Context(std::string name, int width, int height, RenderInterface* render, FontEngine* fonts)
    : name_(std::move(name)), width_(width), height_(height), render_(render), fonts_(fonts), clock_(steady_seconds) {}

Context::~Context() { close_document(); }

void Context::set_dimensions(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    style_dirty_ = true;
}

// Zero and negative ratios are ignored and the old ratio stays.
void Context::set_dp_ratio(float ratio) {
    if (ratio == dp_ratio_ || ratio <= 0) return;
    dp_ratio_ = ratio;
    style_dirty_ = true;
}

// Returns null if the name is taken. The context owns the model, and the pointer stays valid when
// more models are added because each sits in its own allocation.
DataModel* Context::create_data_model(const std::string& name) {
    if (models_.count(name)) return nullptr;
    auto m = std::make_unique<DataModel>(name);
    DataModel* raw = m.get();
    models_[name] = std::move(m);
    return raw;
}

DataModel* Context::data_model(const std::string& name) {
    auto it = models_.find(name);
    return it == models_.end() ? nullptr : it->second.get();
}

// Destroys the tree and clears everything that points into it or was derived from it. The data
// models stay, so the next document can bind to them.
void Context::close_document() {
    root_.reset();
    hover_ = active_ = focus_ = nullptr;
    sheet_ = {};
    problems_.clear();
    model_ = nullptr;
    bound_once_ = false;
    draw_list_ = {};
}

// The old document is closed before the new markup is parsed, so after a failed load the context
// has no document at all. Binding problems do not fail the load; they are logged and collected in
// problems_.
bool Context::load_document(const std::string& markup, const std::string& url) {
    close_document();
    pugi::xml_document xml;
    // Comments arrive as nodes of their own, and build() ignores them because it takes only
    // elements and text.
    const auto res = xml.load_buffer(markup.data(), markup.size(), pugi::parse_default | pugi::parse_comments, pugi::encoding_utf8);
    if (!res) {
        log(LogLevel::error, url + ": markup error at byte " + std::to_string(res.offset) + ": " + res.description());
        return false;
    }
    const pugi::xml_node top = xml.document_element();
    if (std::strcmp(top.name(), "rml") != 0) {
        log(LogLevel::error, url + ": the document element is <" + std::string(top.name()) + ">, not <rml>");
        return false;
    }
    auto note = [&](const std::string& msg) {
        log(LogLevel::warning, url + ": " + msg);
        problems_.push_back(msg);
    };
    // Styles from the head.
    std::string css;
    // The line break keeps the end of one style block from running into the start of the next.
    for (pugi::xml_node s : top.child("head").children("style")) css += s.text().get() + std::string("\n");
    sheet_ = parse_stylesheet(css, url);
    for (const auto& p : sheet_.problems) problems_.push_back(p);

    const pugi::xml_node body = top.child("body");
    if (!body) {
        log(LogLevel::error, url + ": no <body>");
        return false;
    }
    // Build the tree; refuse documents nested deeper than the engine lays out.
    bool too_deep = false;
    std::function<void(pugi::xml_node, Element&, int)> build = [&](pugi::xml_node n, Element& e, int depth) {
        if (depth > kMaxDepth) {
            too_deep = true;
            return;
        }
        for (pugi::xml_attribute a : n.attributes()) e.attributes[a.name()] = a.value();
        for (pugi::xml_node c : n.children()) {
            if (c.type() == pugi::node_element) {
                auto child = std::make_unique<Element>();
                child->tag = c.name();
                child->parent = &e;
                // The child is filled before it joins its parent. Its address does not change on
                // the move, so the parent pointers of its own children stay right.
                build(c, *child, depth + 1);
                e.children.push_back(std::move(child));
            } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                std::string t = collapse_whitespace(c.value());
                if (t.empty()) continue;
                auto child = std::make_unique<Element>();
                child->tag = "#text";
                child->raw_text = t;
                child->parent = &e;
                e.children.push_back(std::move(child));
            }
            // Once the limit is passed, each level returns at once and the partial tree is thrown
            // away below.
            if (too_deep) return;
        }
    };
    auto root = std::make_unique<Element>();
    root->tag = "body";
    build(body, *root, 0);
    if (too_deep) {
        log(LogLevel::error, url + ": elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
        problems_.clear();
        sheet_ = {};
        return false;
    }
    const auto model_name = root->attributes.find("data-model");
    if (model_name != root->attributes.end()) {
        // The model has to be known before bind_tree(), which checks every expression against it.
        // An unknown name leaves model_ null and the document loads without live values.
        model_ = data_model(model_name->second);
        if (!model_) note("unknown data model '" + model_name->second + "'");
    }
    root_ = std::move(root);
    bind_tree(*root_, {});
    // Forces a full binding pass in the first update(), even if the model is not dirty.
    bound_once_ = false;
    style_dirty_ = true;
    start_time_ = clock_();
    return true;
}

// Turns the attributes or raw text of one element into parsed bindings. The scope is stored with
// it because the expressions are evaluated later, from apply_bindings() and click(). Class and
// attribute bindings are appended, so an element is to be bound once.
void Context::bind_element(Element& e, const DataScope& scope) {
    e.scope = scope;
    e.classes.clear();
    e.id.clear();
    auto note = [&](const std::string& msg) {
        log(LogLevel::warning, "<" + e.tag + ">: " + msg);
        problems_.push_back(msg);
    };
    // Returns null on a parse error, and the null is stored like any binding; apply_bindings()
    // skips it. Without a model the expression is kept but not evaluated.
    auto expr = [&](const std::string& text) -> std::unique_ptr<Expression> {
        std::string err;
        auto x = Expression::parse(text, err);
        if (!x) {
            note("bad expression '" + text + "': " + err);
            return nullptr;
        }
        if (model_) {
            std::vector<std::string> probs;
            x->check(*model_, scope, probs);
            for (auto& p : probs) note(p);
        } else {
            note("binding '" + text + "' outside a data model");
        }
        return x;
    };
    if (e.is_text()) {
        e.segments.clear();
        const std::string& t = e.raw_text;
        std::size_t pos = 0;
        // Splits text into literal and expression segments. "FPS {{n}}!" has its opening at 4 and
        // its closing at 7, which gives the literal "FPS ", the expression "n" and the literal
        // "!".
        while (pos < t.size()) {
            const auto open = t.find("{{", pos);
            if (open == std::string::npos) {
                e.segments.push_back({t.substr(pos), nullptr});
                break;
            }
            const auto close = t.find("}}", open + 2);
            if (close == std::string::npos) {
                note("unterminated '{{' in text");
                // With no closing braces the rest of the text is shown as written, braces
                // included.
                e.segments.push_back({t.substr(pos), nullptr});
                break;
            }
            if (open > pos) e.segments.push_back({t.substr(pos, open - pos), nullptr});
            Element::Segment seg;
            seg.expr = expr(t.substr(open + 2, close - open - 2));
            e.segments.push_back(std::move(seg));
            pos = close + 2;
        }
        return;
    }
    for (const auto& [name, value] : e.attributes) {
        if (name == "id") {
            e.id = value;
        } else if (name == "class") {
            std::string cur;
            // The added space ends the last name, and the test for an empty name absorbs repeated
            // spaces.
            for (char c : value + " ") {
                if (c == ' ') {
                    if (!cur.empty()) e.classes.push_back(cur);
                    cur.clear();
                } else {
                    cur += c;
                }
            }
        } else if (name == "data-if") {
            e.if_expr = expr(value);
        } else if (name.rfind("data-class-", 0) == 0) {
            // 11 is the length of "data-class-"; what follows is the class that the expression
            // switches on.
            e.class_binds.emplace_back(name.substr(11), expr(value));
        } else if (name.rfind("data-attr-", 0) == 0) {
            const std::string attr = name.substr(10);
            // apply_bindings() writes each attribute binding into the id, so no other attribute
            // may get through here.
            if (attr != "id") note("attribute binding '" + attr + "' is not supported");
            else e.attr_binds.emplace_back(attr, expr(value));
        } else if (name == "data-event-click") {
            auto call = std::make_unique<EventCall>();
            std::string err;
            if (!parse_event_call(value, *call, err)) {
                note("bad event '" + value + "': " + err);
                // The element keeps no click call, so clicks pass it by and still reach its
                // ancestors.
                continue;
            }
            if (model_ && !model_->has_event(call->name)) note("unknown event callback '" + call->name + "'");
            for (const auto& a : call->args) {
                std::vector<std::string> probs;
                if (model_) a->check(*model_, scope, probs);
                for (auto& p : probs) note(p);
            }
            e.click = std::move(call);
        } else if (name == "data-for" || name == "data-model") {
            // handled by the caller / the document
        } else if (name.rfind("data-", 0) == 0) {
            // This catch-all has to stay behind the supported "data-" names, or it would report
            // them as unknown.
            note("unknown binding '" + name + "'");
        }
    }
}

// Binds an element and its subtree, except that a data-for element becomes a template: it gets no
// bindings itself and serves as the pattern that sync_clones() copies.
void Context::bind_tree(Element& e, const DataScope& scope) {
    if (auto f = e.attributes.find("data-for"); f != e.attributes.end() && !e.is_template) {
        // "alias : array"
        const auto colon = f->second.find(':');
        // Works on blank input too: the first erase empties the string, then npos + 1 wraps to 0
        // and the second erase has nothing to do. "row : rows" gives the alias "row" and the array
        // "rows".
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            return s;
        };
        e.is_template = true;
        if (colon != std::string::npos) {
            e.for_alias = trim(f->second.substr(0, colon));
            e.for_array = trim(f->second.substr(colon + 1));
        }
        if (e.for_alias.empty() || !model_ || !model_->has_array(e.for_array)) {
            const std::string msg = "unknown array in data-for '" + f->second + "'";
            log(LogLevel::warning, msg);
            problems_.push_back(msg);
            // An empty array name marks the template as unusable, and sync_clones() then makes no
            // clones of it.
            e.for_array.clear();
        } else {
            // Check the template's bindings once, with the alias at index 0.
            DataScope inner = scope;
            inner.aliases[e.for_alias] = {e.for_array, 0};
            auto probe = clone(e, nullptr);
            // Without this the probe would become a template itself and be probed again without
            // end. The probe is thrown away; only the problems it reports remain.
            probe->attributes.erase("data-for");
            bind_tree(*probe, inner);
        }
        return;
    }
    bind_element(e, scope);
    for (auto& c : e.children) bind_tree(*c, scope);
}

// Keeps as many clones behind a template as its array has entries. Clones are rebuilt only when
// the count changes; with the same count they stay, and apply_bindings() fetches the new values by
// index.
void Context::sync_clones(Element& parent) {
    for (std::size_t i = 0; i < parent.children.size(); ++i) {
        Element& t = *parent.children[i];
        if (!t.is_template) {
            if (!t.is_text()) sync_clones(t);
            continue;
        }
        const std::size_t want = t.for_array.empty() || !model_ ? 0 : model_->array_size(t.for_array);
        std::size_t have = 0;
        // Clones have no mark of their own. They are recognised as the unbroken run after the
        // template whose scope holds its alias.
        while (i + 1 + have < parent.children.size() && parent.children[i + 1 + have]->scope.aliases.count(t.for_alias) &&
               !parent.children[i + 1 + have]->is_template && parent.children[i + 1 + have]->attributes.count("data-for") == 0)
            ++have;
        if (have != want) {
            for (std::size_t k = 0; k < have; ++k) {
                const Element* gone = parent.children[i + 1 + k].get();
                // These pointers must go before the erase below frees the elements they may point
                // to.
                if (contains(gone, hover_)) hover_ = nullptr;
                if (contains(gone, active_)) active_ = nullptr;
                if (contains(gone, focus_)) focus_ = nullptr;
            }
            // Removes positions i + 1 to i + have and leaves the template itself at i.
            parent.children.erase(parent.children.begin() + static_cast<long>(i) + 1,
                                  parent.children.begin() + static_cast<long>(i + 1 + have));
            for (std::size_t k = 0; k < want; ++k) {
                auto c = clone(t, &parent);
                c->attributes.erase("data-for");
                DataScope inner = t.scope;
                inner.aliases[t.for_alias] = {t.for_array, k};
                // Bind quietly: the template's bindings were checked when it was read.
                const auto before = problems_.size();
                bind_tree(*c, inner);
                problems_.resize(before);
                // The clones land in index order right behind the template. The insert may move
                // the vector's pointers but not the elements, so t stays valid through the loop.
                parent.children.insert(parent.children.begin() + static_cast<long>(i + 1 + k), std::move(c));
            }
            style_dirty_ = true;
        }
        i += want;
    }
}

// Evaluates the bindings and compares each result with what the element already has. style_dirty_
// is set only on a difference, so a model change that alters nothing on the page causes no new
// layout.
void Context::apply_bindings(Element& e) {
    if (e.is_template) return;
    if (e.is_text()) {
        std::string t;
        // Without a model an expression contributes an empty string and the literals remain.
        for (const auto& s : e.segments) t += s.expr ? (model_ ? s.expr->eval(*model_, e.scope).to_string() : "") : s.literal;
        if (t != e.text) {
            e.text = std::move(t);
            style_dirty_ = true;
        }
        return;
    }
    if (model_) {
        if (e.if_expr) {
            const bool shown = e.if_expr->eval(*model_, e.scope).truthy();
            if (shown != e.shown) style_dirty_ = true;
            e.shown = shown;
        }
        std::vector<std::string> bound;
        for (const auto& [cls, x] : e.class_binds)
            if (x && x->eval(*model_, e.scope).truthy()) bound.push_back(cls);
        // The whole list is compared and replaced, so a class whose expression turned false drops
        // out by itself.
        if (bound != e.bound_classes) {
            e.bound_classes = std::move(bound);
            style_dirty_ = true;
        }
        for (const auto& [attr, x] : e.attr_binds) {
            if (!x) continue;
            const std::string v = x->eval(*model_, e.scope).to_string();
            if (v != e.id) style_dirty_ = true;
            e.id = v;
        }
    }
    // Children are visited even if this element is hidden, so they are up to date when it is shown
    // again.
    for (auto& c : e.children) apply_bindings(*c);
}

void Context::update() {
    if (!root_) return;
    // The first pass runs even without a model, since plain text also gets its content from
    // apply_bindings().
    if (!bound_once_ || (model_ && model_->any_dirty())) {
        ++binding_passes_;
        // Clones are made first so that they receive their values in this same pass. The model is
        // marked clean after both steps have read it.
        sync_clones(*root_);
        apply_bindings(*root_);
        if (model_) model_->clean();
        bound_once_ = true;
        drop_hidden_state();
    }
    if (style_dirty_ || any_animation_) {
        // Cleared before the style pass, so it has to be raised again for the next update() to
        // restyle without another change.
        any_animation_ = false;
        compute_styles(*root_, nullptr);
        layout();
        // Reset before the hit test below: if the hover changes there, the flag is set again and
        // the next update() restyles.
        style_dirty_ = false;
        // The layout moved things: hover follows the pointer.
        if (mouse_inside_) set_hover_chain(hit_test(mouse_x_, mouse_y_));
    }
}

// Called after the bindings, when an element may just have been hidden, so that the focus does not
// stay on something out of sight.
void Context::drop_hidden_state() {
    if (focus_ && !focus_->visible_in_tree()) {
        focus_->focus = focus_->focus_visible = false;
        focus_ = nullptr;
        style_dirty_ = true;
    }
}

// Neither binds nor lays out, so update() has to come first for changes to show. Without a
// renderer the draw list is still built.
void Context::render() {
    if (!root_) return;
    draw_list_.batches.clear();
    draw_list_.batches.emplace_back();
    paint(*root_, DrawBatch{});
    if (render_) render_->render(draw_list_, *fonts_);
}

Element* Context::find(const std::string& id) const { return root_ ? root_->find_by_id(id) : nullptr; }

// Skips hidden elements with everything below them.
std::vector<Element*> Context::with_class(const std::string& cls) const {
    std::vector<Element*> out;
    std::function<void(Element&)> walk = [&](Element& e) {
        if (!e.displayed() || e.is_text()) return;
        if (e.has_class(cls)) out.push_back(&e);
        for (auto& c : e.children) walk(*c);
    };
    if (root_) walk(*root_);
    return out;
}

Element* Context::hit_test(float x, float y) const {
    std::function<Element*(Element&)> hit = [&](Element& e) -> Element* {
        if (!e.displayed() || e.is_text()) return nullptr;
        // The right and bottom edges are outside: a box at x = 10 with width 20 covers 10 up to
        // but not including 30, so boxes that touch do not both claim the edge.
        const bool inside = x >= e.abs_x && y >= e.abs_y && x < e.abs_x + e.w && y < e.abs_y + e.h;
        // A child may reach beyond its parent's box and still be hit, unless the parent cuts off
        // its overflow.
        if (e.style.overflow_hidden && !inside) return nullptr;
        // Later siblings are tried first, and children before their parent, so the innermost
        // element of the last matching branch wins.
        for (auto it = e.children.rbegin(); it != e.children.rend(); ++it)
            if (Element* h = hit(**it)) return h;
        return inside ? &e : nullptr;
    };
    return root_ ? hit(*root_) : nullptr;
}

void Context::set_hover_chain(Element* target) {
    // Most pointer moves stay on one element; returning here spares them a new style pass.
    if (target == hover_) return;
    // The old chain is cleared before the new one is set, so ancestors common to both end up
    // hovered.
    for (Element* e = hover_; e; e = e->parent) e->hover = false;
    for (Element* e = target; e; e = e->parent) e->hover = true;
    hover_ = target;
    style_dirty_ = true;
}

// Marks the target and its ancestors as pressed. With on false the target is ignored and the chain
// is just cleared.
void Context::set_active_chain(Element* target, bool on) {
    for (Element* e = active_; e; e = e->parent) e->active = false;
    active_ = on ? target : nullptr;
    for (Element* e = active_; e; e = e->parent) e->active = true;
    style_dirty_ = true;
}

void Context::mouse_move(int x, int y) {
    mouse_x_ = static_cast<float>(x);
    mouse_y_ = static_cast<float>(y);
    mouse_inside_ = true;
    set_hover_chain(hit_test(mouse_x_, mouse_y_));
}

void Context::mouse_leave() {
    mouse_inside_ = false;
    set_hover_chain(nullptr);
}

void Context::mouse_wheel(float) {
    // Nothing in the supported subset scrolls.
}

void Context::mouse_button(int button, bool down) {
    if (button != 0) return;
    Element* target = mouse_inside_ ? hit_test(mouse_x_, mouse_y_) : nullptr;
    if (down) {
        set_active_chain(target, true);
        // A press moves the focus to the focusable element under the pointer, without the visible ring.
        Element* f = target;
        while (f && !f->style.tab_auto) f = f->parent;
        if (focus_) focus_->focus = focus_->focus_visible = false;
        // f is null when nothing on the way up can take focus, so a press on empty space removes
        // the focus.
        focus_ = f;
        if (f) f->focus = true;
        return;
    }
    // Has to be read before the next call clears active_.
    Element* pressed = active_;
    set_active_chain(nullptr, false);
    if (!pressed || !target) return;
    // The click goes to the innermost element that holds both the press and the release.
    for (Element* e = target; e; e = e->parent) {
        // A press on a label and a release on an icon of the same button meet at the button, which
        // gets the click.
        if (contains(e, pressed)) {
            click(e);
            return;
        }
    }
}

// Calls the click events from the target outwards, innermost first.
void Context::click(Element* target) {
    if (!model_) return;
    // Collect first: a callback may change the model but never the tree.
    std::vector<std::pair<const EventCall*, const DataScope*>> calls;
    for (Element* e = target; e; e = e->parent)
        if (e->click) calls.emplace_back(e->click.get(), &e->scope);
    for (const auto& [call, scope] : calls) {
        DataArgs args;
        // Arguments are evaluated just before each call, so an outer callback sees what an inner
        // one changed in the model.
        for (const auto& a : call->args) args.push_back(a->eval(*model_, *scope));
        model_->call_event(call->name, args);
    }
}

std::vector<Element*> Context::focusables() const {
    std::vector<Element*> out;
    std::function<void(Element&)> walk = [&](Element& e) {
        if (!e.displayed() || e.is_text()) return;
        if (e.style.tab_auto) out.push_back(&e);
        for (auto& c : e.children) walk(*c);
    };
    if (root_) walk(*root_);
    return out;
}

// Fails without moving the focus if the id is empty, unknown or hidden. The element need not be
// reachable by tab.
bool Context::focus(const std::string& id, bool visible) {
    Element* e = find(id);
    if (!e || id.empty() || !e->visible_in_tree()) return false;
    if (focus_) focus_->focus = focus_->focus_visible = false;
    focus_ = e;
    e->focus = true;
    e->focus_visible = visible;
    style_dirty_ = true;
    return true;
}

void Context::move_focus(int direction, bool vertical_only) {
    auto list = focusables();
    if (vertical_only) {
        std::erase_if(list, [](Element* e) { return !e->style.nav_vertical; });
        // The arrow keys do nothing while the focus is on an element outside vertical navigation.
        if (focus_ && !focus_->style.nav_vertical) return;
    }
    if (list.empty()) return;
    auto it = std::find(list.begin(), list.end(), focus_);
    Element* next = nullptr;
    // With no focus, or with focus on an element not in the list, moving starts from the near end:
    // the first going forward, the last going back.
    if (it == list.end()) {
        next = direction > 0 ? list.front() : list.back();
    } else {
        const long i = it - list.begin() + direction;
        const long n = static_cast<long>(list.size());
        if (vertical_only && (i < 0 || i >= n)) return;
        // Tab wraps around. With 3 entries, going back from index 0 gives i = -1, and (-1 % 3 + 3)
        // % 3 is 2, the last one. Arrow keys stop at the ends, as the line above returns first.
        next = list[static_cast<std::size_t>((i % n + n) % n)];
    }
    if (focus_) focus_->focus = focus_->focus_visible = false;
    focus_ = next;
    // Keyboard moves show the focus ring, unlike a mouse press.
    next->focus = next->focus_visible = true;
    style_dirty_ = true;
}

void Context::key_down(Key key, bool shift) {
    switch (key) {
        case Key::tab: move_focus(shift ? -1 : 1, false); break;
        case Key::up: move_focus(-1, true); break;
        case Key::down: move_focus(1, true); break;
        default: break;
    }
}

}  // namespace tw::ui
