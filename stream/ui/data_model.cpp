/*
 * Connects application state to UI expressions: named pointers and callbacks are registered on a
 * model, and short texts are parsed into trees that read through them. Parsing never consults a
 * model, so names are resolved later, when a tree is checked or evaluated. Checking lists names
 * that the model or scope does not know, collecting gathers names the tree reads, and evaluation
 * fetches current values. A scope maps an alias to an array and an index, so one tree can serve
 * different rows. Evaluation turns unknown names into empty values instead of failing, so mistakes
 * show up only through checking.
 */
#include "ui/data_model.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tw::ui {

std::string DataValue::to_string() const {
    switch (type) {
        case Type::string: return s;
        case Type::boolean: return b ? "true" : "false";
        case Type::number: {
            char buf[32];
            // Whole numbers below 1e15 print without a decimal point or exponent, so 3.0 gives
            // "3". Others keep six significant digits: 2.5 gives "2.5", but 1234567.5 gives
            // "1.23457e+06". Comparison of a number with a string uses this text too.
            if (n == std::floor(n) && std::fabs(n) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", n);
            else std::snprintf(buf, sizeof buf, "%g", n);
            return buf;
        }
        default: return "";
    }
}

bool DataValue::truthy() const {
    switch (type) {
        case Type::string: return !s.empty();
        case Type::boolean: return b;
        case Type::number: return n != 0;
        default: return false;
    }
}

// The order of the tests matters. Two numbers or two booleans compare directly; a boolean against
// another type compares truthiness, so the string "false" equals true because it is not empty.
// What remains compares as text, so the number 5 equals the string "5".
bool DataValue::equals(const DataValue& o) const {
    if (type == Type::number && o.type == Type::number) return n == o.n;
    if (type == Type::boolean && o.type == Type::boolean) return b == o.b;
    if (type == Type::boolean || o.type == Type::boolean) return truthy() == o.truthy();
    return to_string() == o.to_string();
}

// Only the pointer is kept and it is dereferenced at each read, so the caller's variable must
// outlive its use through the model. Changes to the variable are seen without binding again.
void DataModel::bind_string(const std::string& name, const std::string* value) { strings_[name] = value; }
void DataModel::bind_bool(const std::string& name, const bool* value) { bools_[name] = value; }
// The member list serves only to validate names; values come from the callbacks, which run on each
// read. Whatever those callbacks capture must therefore stay alive as long as the model may be
// read.
void DataModel::bind_array(const std::string& name, std::vector<std::string> members,
                           std::function<std::size_t()> size,
                           std::function<DataValue(std::size_t, const std::string&)> member) {
    arrays_[name] = {std::move(members), std::move(size), std::move(member)};
}
void DataModel::register_transform(const std::string& name, std::function<DataValue(const DataArgs&)> fn) {
    transforms_[name] = std::move(fn);
}
void DataModel::bind_event(const std::string& name, std::function<void(const DataArgs&)> fn) {
    events_[name] = std::move(fn);
}
void DataModel::mark_dirty(const std::string& name) { dirty_.insert(name); }

bool DataModel::has_member(const std::string& array, const std::string& member) const {
    auto it = arrays_.find(array);
    if (it == arrays_.end()) return false;
    for (const auto& m : it->second.members)
        if (m == member) return true;
    return false;
}

// Strings are looked up first, so a name bound both as string and as boolean reads as the string.
DataValue DataModel::scalar(const std::string& name) const {
    if (auto it = strings_.find(name); it != strings_.end()) return DataValue::str(*it->second);
    if (auto it = bools_.find(name); it != bools_.end()) return DataValue::boolean(*it->second);
    return {};
}

std::size_t DataModel::array_size(const std::string& name) const {
    auto it = arrays_.find(name);
    return it == arrays_.end() ? 0 : it->second.size();
}

DataValue DataModel::member(const std::string& array, std::size_t index, const std::string& member) const {
    auto it = arrays_.find(array);
    // The size is asked again on every read, so an index left over from a longer array gives an
    // empty value: with 3 rows, index 3 never reaches the member callback.
    if (it == arrays_.end() || index >= it->second.size()) return {};
    return it->second.member(index, member);
}

DataValue DataModel::transform(const std::string& name, const DataArgs& args) const {
    auto it = transforms_.find(name);
    return it == transforms_.end() ? DataValue{} : it->second(args);
}

void DataModel::call_event(const std::string& name, const DataArgs& args) const {
    if (auto it = events_.find(name); it != events_.end()) it->second(args);
}

namespace {

using ExprPtr = std::unique_ptr<Expression>;

struct Literal : Expression {
    DataValue v;
    DataValue eval(const DataModel&, const DataScope&) const override { return v; }
    void check(const DataModel&, const DataScope&, std::vector<std::string>&) const override {}
    void collect(std::set<std::string>&, const DataScope&) const override {}
};

// A dotted name such as item.title. The parser always stores at least one part, which is why
// parts[0] is read without a test.
struct Path : Expression {
    std::vector<std::string> parts;
    DataValue eval(const DataModel& m, const DataScope& scope) const override {
        // Aliases are tried before scalars, so an alias hides a variable of the same name. An
        // alias needs exactly one member after it; used bare, or with two members, it gives an
        // empty value.
        auto alias = scope.aliases.find(parts[0]);
        if (alias != scope.aliases.end()) {
            if (parts.size() != 2) return {};
            return m.member(alias->second.first, alias->second.second, parts[1]);
        }
        return parts.size() == 1 ? m.scalar(parts[0]) : DataValue{};
    }
    void check(const DataModel& m, const DataScope& scope, std::vector<std::string>& problems) const override {
        auto alias = scope.aliases.find(parts[0]);
        if (alias != scope.aliases.end()) {
            if (parts.size() != 2 || !m.has_member(alias->second.first, parts[1]))
                problems.push_back("unknown member '" + join() + "' of '" + alias->second.first + "'");
        } else if (parts.size() != 1 || !m.has_scalar(parts[0])) {
            problems.push_back("unknown variable '" + join() + "'");
        }
    }
    void collect(std::set<std::string>& names, const DataScope& scope) const override {
        auto alias = scope.aliases.find(parts[0]);
        // An alias exists only in its scope, so the array behind it is reported: with item
        // standing for row 2 of games, item.title yields "games".
        names.insert(alias != scope.aliases.end() ? alias->second.first : parts[0]);
    }
    std::string join() const {
        std::string s;
        for (const auto& p : parts) s += (s.empty() ? "" : ".") + p;
        return s;
    }
};

struct Unary : Expression {
    ExprPtr a;
    DataValue eval(const DataModel& m, const DataScope& s) const override {
        return DataValue::boolean(!a->eval(m, s).truthy());
    }
    void check(const DataModel& m, const DataScope& s, std::vector<std::string>& p) const override { a->check(m, s, p); }
    void collect(std::set<std::string>& n, const DataScope& s) const override { a->collect(n, s); }
};

struct Binary : Expression {
    std::string op;
    ExprPtr a, b;
    DataValue eval(const DataModel& m, const DataScope& s) const override {
        // Both logical operators stop early when the left side decides, and they yield a boolean
        // rather than an operand: 'a' || 'b' is true, not 'a'.
        if (op == "&&") return DataValue::boolean(a->eval(m, s).truthy() && b->eval(m, s).truthy());
        if (op == "||") return DataValue::boolean(a->eval(m, s).truthy() || b->eval(m, s).truthy());
        const bool eq = a->eval(m, s).equals(b->eval(m, s));
        return DataValue::boolean(op == "==" ? eq : !eq);
    }
    void check(const DataModel& m, const DataScope& s, std::vector<std::string>& p) const override {
        a->check(m, s, p);
        b->check(m, s, p);
    }
    void collect(std::set<std::string>& n, const DataScope& s) const override {
        a->collect(n, s);
        b->collect(n, s);
    }
};

struct Ternary : Expression {
    ExprPtr c, a, b;
    DataValue eval(const DataModel& m, const DataScope& s) const override {
        return c->eval(m, s).truthy() ? a->eval(m, s) : b->eval(m, s);
    }
    // Evaluation takes one branch, but both are checked, so a misspelled name in the branch not
    // currently chosen is still reported.
    void check(const DataModel& m, const DataScope& s, std::vector<std::string>& p) const override {
        c->check(m, s, p);
        a->check(m, s, p);
        b->check(m, s, p);
    }
    // Both branches count as dependencies, because the condition may pick the other one next time.
    void collect(std::set<std::string>& n, const DataScope& s) const override {
        c->collect(n, s);
        a->collect(n, s);
        b->collect(n, s);
    }
};

struct Transform : Expression {
    ExprPtr a;
    std::string name;
    std::vector<ExprPtr> extra;
    DataValue eval(const DataModel& m, const DataScope& s) const override {
        // The piped value is always the first argument, followed by those in parentheses: name |
        // pad(2) calls pad with the value of name, then 2.
        DataArgs args{a->eval(m, s)};
        for (const auto& e : extra) args.push_back(e->eval(m, s));
        return m.transform(name, args);
    }
    void check(const DataModel& m, const DataScope& s, std::vector<std::string>& p) const override {
        a->check(m, s, p);
        for (const auto& e : extra) e->check(m, s, p);
        if (!m.has_transform(name)) p.push_back("unknown transform '" + name + "'");
    }
    void collect(std::set<std::string>& n, const DataScope& s) const override { a->collect(n, s); }
};

// Recursive descent over the text; depth is bounded so hostile markup cannot exhaust the stack.
class Parser {
public:
    // Keeps a reference to the text, which must outlive the parser.
    explicit Parser(const std::string& t) : t_(t) {}
    std::string error;

    ExprPtr full() {
        auto e = ternary();
        // Trailing spaces are skipped before the end test; any other leftover text rejects the
        // whole expression, as in "a b".
        if (e && (skip(), i_ != t_.size())) return fail("unexpected '" + t_.substr(i_) + "'");
        return e;
    }

    // Reads a callback name with an optional argument list, so close and close() are both
    // accepted. Nothing here tests whether the callback exists.
    bool call(EventCall& out) {
        skip();
        if (!ident(out.name)) return fail("expected a callback name"), false;
        skip();
        if (i_ < t_.size() && t_[i_] == '(') {
            ++i_;
            if (!args(out.args)) return false;
        }
        skip();
        if (i_ != t_.size()) return fail("unexpected '" + t_.substr(i_) + "'"), false;
        return true;
    }

private:
    const std::string& t_;
    std::size_t i_ = 0;
    int depth_ = 0;

    // Keeps the first message, which comes from the innermost failure. For "(" the caller's
    // "expected ')'" does not replace "expression ends early". Returning a null pointer lets
    // callers fail and return in one statement.
    std::nullptr_t fail(const std::string& why) {
        if (error.empty()) error = why;
        return nullptr;
    }
    void skip() {
        while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    // Consumes the token only on a match; skipped spaces stay consumed either way.
    bool eat(const char* s) {
        skip();
        const std::size_t n = std::char_traits<char>::length(s);
        if (t_.compare(i_, n, s) == 0) {
            i_ += n;
            return true;
        }
        return false;
    }
    // Hyphens belong to names, so a-b is one name and not a subtraction. A leading digit is
    // refused, but the position has then already moved past the characters read.
    bool ident(std::string& out) {
        skip();
        const std::size_t b = i_;
        while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_' || t_[i_] == '-'))
            ++i_;
        out = t_.substr(b, i_ - b);
        return !out.empty() && !std::isdigit(static_cast<unsigned char>(out[0]));
    }
    // Expects the opening parenthesis to be consumed already, and consumes the closing one. An
    // empty list is accepted, but a trailing comma is not, since an expression must follow each
    // comma.
    bool args(std::vector<ExprPtr>& out) {
        skip();
        if (eat(")")) return true;
        while (true) {
            auto e = ternary();
            if (!e) return false;
            out.push_back(std::move(e));
            if (eat(")")) return true;
            if (!eat(",")) return fail("expected ',' or ')'"), false;
        }
    }
    ExprPtr ternary() {
        // Parentheses, arguments, both ternary branches and "!" share this counter. The outermost
        // expression takes level 1, so a name fits inside 31 pairs of parentheses and fails inside
        // 32. Early failure returns leave the count raised, which affects nothing because a null
        // result ends the parse.
        if (++depth_ > 32) return fail("expression nested too deeply");
        auto c = pipe();
        if (c && eat("?")) {
            auto t = std::make_unique<Ternary>();
            t->c = std::move(c);
            t->a = ternary();
            if (!t->a || !eat(":")) return fail("expected ':'");
            // Recursing here makes chains group to the right: a ? b : c ? d : e reads as a ? b :
            // (c ? d : e).
            t->b = ternary();
            if (!t->b) return nullptr;
            --depth_;
            return t;
        }
        --depth_;
        return c;
    }
    // A pipe binds looser than the logical operators, so a || b | f passes the result of a || b to
    // f. Each round wraps the tree built so far, so a | f | g applies f first and then g.
    ExprPtr pipe() {
        auto a = logic_or();
        while (a) {
            skip();
            // A double bar must not be taken for a pipe. It can still turn up here after a
            // transform: a | f || b stops at the bars and is rejected as leftover text, so it
            // needs parentheses around a | f.
            if (i_ + 1 < t_.size() && t_[i_] == '|' && t_[i_ + 1] != '|') {
                ++i_;
                auto t = std::make_unique<Transform>();
                if (!ident(t->name)) return fail("expected a transform name");
                if (eat("(") && !args(t->extra)) return nullptr;
                t->a = std::move(a);
                a = std::move(t);
            } else {
                break;
            }
        }
        return a;
    }
    // Each operator level calls the next tighter one for its operands, which sets precedence: a ||
    // b && c groups as a || (b && c).
    ExprPtr logic_or() {
        auto a = logic_and();
        while (a && eat("||")) {
            auto b = std::make_unique<Binary>();
            b->op = "||";
            b->a = std::move(a);
            b->b = logic_and();
            if (!b->b) return nullptr;
            a = std::move(b);
        }
        return a;
    }
    ExprPtr logic_and() {
        auto a = equality();
        while (a && eat("&&")) {
            auto b = std::make_unique<Binary>();
            b->op = "&&";
            b->a = std::move(a);
            b->b = equality();
            if (!b->b) return nullptr;
            a = std::move(b);
        }
        return a;
    }
    ExprPtr equality() {
        auto a = unary();
        // Chains group to the left, so a == b == c compares the boolean result of a == b with c.
        while (a) {
            std::string op;
            if (eat("==")) op = "==";
            else if (eat("!=")) op = "!=";
            else break;
            auto b = std::make_unique<Binary>();
            b->op = op;
            b->a = std::move(a);
            b->b = unary();
            if (!b->b) return nullptr;
            a = std::move(b);
        }
        return a;
    }
    // Negation binds tighter than comparison: !a == b means (!a) == b. It recurses without passing
    // through ternary, so it counts depth itself.
    ExprPtr unary() {
        if (eat("!")) {
            if (++depth_ > 32) return fail("expression nested too deeply");
            auto u = std::make_unique<Unary>();
            u->a = unary();
            --depth_;
            if (!u->a) return nullptr;
            return u;
        }
        return primary();
    }
    ExprPtr primary() {
        skip();
        if (i_ >= t_.size()) return fail("expression ends early");
        const char c = t_[i_];
        if (c == '(') {
            ++i_;
            auto e = ternary();
            if (!e || !eat(")")) return fail("expected ')'");
            return e;
        }
        if (c == '\'' || c == '"') {
            // There are no escapes; the string runs to the next quote of the same kind, and the
            // other kind may appear inside. For 'ab' at position 0 the end is 3, giving length 3 -
            // 0 - 1 = 2 and a next position of 4.
            const auto end = t_.find(c, i_ + 1);
            if (end == std::string::npos) return fail("unterminated string");
            auto l = std::make_unique<Literal>();
            l->v = DataValue::str(t_.substr(i_ + 1, end - i_ - 1));
            i_ = end + 1;
            return l;
        }
        // A minus sign is only the start of a number, so -x fails with "bad number".
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
            const char* b = t_.c_str() + i_;
            char* e = nullptr;
            const double v = std::strtod(b, &e);
            if (e == b) return fail("bad number");
            i_ += static_cast<std::size_t>(e - b);
            auto l = std::make_unique<Literal>();
            l->v = DataValue::number(v);
            return l;
        }
        auto p = std::make_unique<Path>();
        std::string part;
        if (!ident(part)) return fail("unexpected '" + t_.substr(i_) + "'");
        // These words become literals before any lookup, so a variable or alias with either name
        // cannot be reached.
        if (part == "true" || part == "false") {
            auto l = std::make_unique<Literal>();
            l->v = DataValue::boolean(part == "true");
            return l;
        }
        p->parts.push_back(part);
        // The dot must follow the name directly: "a .b" ends the path at a and leaves ".b" as
        // unexpected text.
        while (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (!ident(part)) return fail("expected a member name");
            p->parts.push_back(part);
        }
        return p;
    }
};

}  // namespace

// Returns null on failure with the reason in error; on success error is cleared, so an old message
// does not linger.
std::unique_ptr<Expression> Expression::parse(const std::string& text, std::string& error) {
    Parser p(text);
    auto e = p.full();
    error = p.error;
    if (!e && error.empty()) error = "empty expression";
    return e;
}

// Arguments are appended to out as they are read, so pass a fresh one. After a false result it may
// hold a name and some of the arguments.
bool parse_event_call(const std::string& text, EventCall& out, std::string& error) {
    Parser p(text);
    const bool ok = p.call(out);
    error = p.error;
    return ok;
}

}  // namespace tw::ui
