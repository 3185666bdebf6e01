#pragma once
// The data model a document binds to: string and bool variables the host owns,
// arrays of records, transforms for "{{ x | name }}" and event callbacks for
// "data-event-click", with dirty tracking so an unchanged model costs nothing.
// Expressions: variable paths (a, item.b), 'string' and number literals, !, ==,
// !=, &&, ||, ?: and the transform pipe.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tw::ui {

struct DataValue {
    enum class Type { null, string, boolean, number } type = Type::null;
    std::string s;
    bool b = false;
    double n = 0;

    static DataValue str(std::string v) { DataValue d; d.type = Type::string; d.s = std::move(v); return d; }
    static DataValue boolean(bool v) { DataValue d; d.type = Type::boolean; d.b = v; return d; }
    static DataValue number(double v) { DataValue d; d.type = Type::number; d.n = v; return d; }
    std::string to_string() const;
    bool truthy() const;
    bool equals(const DataValue& o) const;
};

using DataArgs = std::vector<DataValue>;

class DataModel {
public:
    explicit DataModel(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    // The pointed-to storage belongs to the host and must outlive the model.
    void bind_string(const std::string& name, const std::string* value);
    void bind_bool(const std::string& name, const bool* value);
    // An array of records with the given member names.
    void bind_array(const std::string& name, std::vector<std::string> members, std::function<std::size_t()> size,
                    std::function<DataValue(std::size_t, const std::string&)> member);
    void register_transform(const std::string& name, std::function<DataValue(const DataArgs&)> fn);
    void bind_event(const std::string& name, std::function<void(const DataArgs&)> fn);

    // Dirty tracking: the host marks a variable after changing it.
    void mark_dirty(const std::string& name);
    bool is_dirty(const std::string& name) const { return dirty_.count(name) != 0; }
    bool any_dirty() const { return !dirty_.empty(); }
    std::size_t dirty_count() const { return dirty_.size(); }
    void clean() { dirty_.clear(); }

    // Lookups for the document.
    bool has_scalar(const std::string& name) const { return strings_.count(name) || bools_.count(name); }
    bool has_array(const std::string& name) const { return arrays_.count(name) != 0; }
    bool has_member(const std::string& array, const std::string& member) const;
    bool has_transform(const std::string& name) const { return transforms_.count(name) != 0; }
    bool has_event(const std::string& name) const { return events_.count(name) != 0; }
    DataValue scalar(const std::string& name) const;
    std::size_t array_size(const std::string& name) const;
    DataValue member(const std::string& array, std::size_t index, const std::string& member) const;
    DataValue transform(const std::string& name, const DataArgs& args) const;
    void call_event(const std::string& name, const DataArgs& args) const;

private:
    struct Array {
        std::vector<std::string> members;
        std::function<std::size_t()> size;
        std::function<DataValue(std::size_t, const std::string&)> member;
    };
    std::string name_;
    std::map<std::string, const std::string*> strings_;
    std::map<std::string, const bool*> bools_;
    std::map<std::string, Array> arrays_;
    std::map<std::string, std::function<DataValue(const DataArgs&)>> transforms_;
    std::map<std::string, std::function<void(const DataArgs&)>> events_;
    std::set<std::string> dirty_;
};

// Aliases of "data-for" loops in force at a place in the document: alias -> (array, index).
struct DataScope {
    std::map<std::string, std::pair<std::string, std::size_t>> aliases;
};

class Expression {
public:
    // Parses `text`; on failure `error` says why.
    static std::unique_ptr<Expression> parse(const std::string& text, std::string& error);
    virtual ~Expression() = default;
    virtual DataValue eval(const DataModel& model, const DataScope& scope) const = 0;
    // Names that do not resolve in `model` (aliases map to their array name, index 0).
    virtual void check(const DataModel& model, const DataScope& scope, std::vector<std::string>& problems) const = 0;
    // The variables (top-level names) it reads, for dirty tracking.
    virtual void collect(std::set<std::string>& names, const DataScope& scope) const = 0;
};

// A parsed event call: the callback's name and its argument expressions.
struct EventCall {
    std::string name;
    std::vector<std::unique_ptr<Expression>> args;
};
bool parse_event_call(const std::string& text, EventCall& out, std::string& error);

}  // namespace tw::ui
