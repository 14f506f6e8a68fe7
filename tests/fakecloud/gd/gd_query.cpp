/*
 * Parses Drive search expressions into a tree and tests files against it. Text passes through
 * tokenize, then through a recursive-descent Parser that builds QueryNode objects, and eval walks
 * the tree for each file checked. Syntax errors, unknown fields and bad times are thrown as
 * QueryError while parsing, so eval relies on the children and parsed times being in place.
 * required_parent reads the same tree to give callers a folder that every match must be in.
 */
#include "fakecloud/gd/gd_query.h"

#include <algorithm>
#include <cctype>

namespace orvane::fakecloud::gd {

// AND and OR hold exactly two children, NOT one, the other kinds none; eval indexes them without
// checking. The default ALL is what makes a fresh Query match every file.
struct QueryNode {
    enum class Kind { AND, OR, NOT, COMPARE, IN, HAS, ALL };
    Kind kind = Kind::ALL;
    std::vector<std::unique_ptr<QueryNode>> children;
    std::string field;  // COMPARE, IN, HAS
    std::string op;     // =, !=, <, <=, >, >=, contains
    std::string value;  // text value (the key for HAS)
    std::string value2; // the value for HAS
    bool is_bool = false;
    bool bool_value = false;
    std::optional<TimePoint> time;
};

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Token {
    enum class Kind { WORD, STRING, OP, LPAREN, RPAREN, LBRACE, RBRACE, END } kind = Kind::END;
    std::string text;
};

// The list ends with an END token even for empty input; Parser depends on it to stop.
std::vector<Token> tokenize(const std::string& q) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < q.size()) {
        char c = q[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '(' || c == ')' || c == '{' || c == '}') {
            out.push_back({c == '(' ? Token::Kind::LPAREN : c == ')' ? Token::Kind::RPAREN
                           : c == '{' ? Token::Kind::LBRACE : Token::Kind::RBRACE, std::string(1, c)});
            ++i;
        } else if (c == '\'' || c == '"') {
            char quote = c;
            std::string s;
            ++i;
            bool closed = false;
            while (i < q.size()) {
                // A backslash makes the next character literal, whatever it is: 'it\'s' yields
                // it's, and \n yields a plain n.
                if (q[i] == '\\') {
                    if (i + 1 >= q.size()) throw QueryError("dangling escape");
                    s.push_back(q[i + 1]);
                    i += 2;
                } else if (q[i] == quote) {
                    closed = true;
                    ++i;
                    break;
                } else {
                    s.push_back(q[i++]);
                }
            }
            if (!closed) throw QueryError("unterminated string");
            out.push_back({Token::Kind::STRING, s});
        } else if (c == '!' || c == '<' || c == '>' || c == '=') {
            std::string op(1, c);
            if (i + 1 < q.size() && q[i + 1] == '=') op.push_back('=');
            if (op == "!") throw QueryError("bad operator");
            out.push_back({Token::Kind::OP, op});
            i += op.size();
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            // Dots are allowed inside a word, dashes are not. An unquoted date such as 2024-01-01
            // gives the word 2024 and then fails on the dash, so times need quotes.
            std::size_t j = i;
            while (j < q.size() && (std::isalnum(static_cast<unsigned char>(q[j])) || q[j] == '_' || q[j] == '.')) ++j;
            out.push_back({Token::Kind::WORD, q.substr(i, j - i)});
            i = j;
        } else {
            throw QueryError(std::string("unexpected character '") + c + "'");
        }
    }
    out.push_back({Token::Kind::END, ""});
    return out;
}

// Field names are matched in exact case, unlike the keywords, which go through lower in word_is.
const std::set<std::string> TEXT_FIELDS = {"name", "mimeType", "fullText"};
const std::set<std::string> TIME_FIELDS = {"modifiedTime", "createdTime", "viewedByMeTime", "sharedWithMeTime"};
const std::set<std::string> BOOL_FIELDS = {"trashed", "starred", "sharedWithMe", "hidden"};
const std::set<std::string> IN_FIELDS = {"parents", "owners", "writers", "readers"};

// Each level of precedence has its own method: parse_or calls parse_and, which calls parse_unary,
// so not binds tightest and or loosest. The token list must not be empty and must end with END.
// References returned by peek and next stay good because t_ is not changed after construction.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    std::unique_ptr<QueryNode> parse_all() {
        auto node = parse_or();
        if (peek().kind != Token::Kind::END) throw QueryError("unexpected '" + peek().text + "'");
        return node;
    }

private:
    const Token& peek() const { return t_[pos_]; }
    // Stops advancing on the last token, so reading past the end returns END again and pos_ stays
    // in range.
    const Token& next() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }
    bool word_is(const char* w) const { return peek().kind == Token::Kind::WORD && lower(peek().text) == w; }

    // Groups to the left: "a or b or c" becomes OR(OR(a, b), c). With "a or b and c" the right
    // side is read by parse_and, which gives OR(a, AND(b, c)).
    std::unique_ptr<QueryNode> parse_or() {
        auto left = parse_and();
        while (word_is("or")) {
            next();
            auto node = std::make_unique<QueryNode>();
            node->kind = QueryNode::Kind::OR;
            node->children.push_back(std::move(left));
            node->children.push_back(parse_and());
            left = std::move(node);
        }
        return left;
    }

    std::unique_ptr<QueryNode> parse_and() {
        auto left = parse_unary();
        while (word_is("and")) {
            next();
            auto node = std::make_unique<QueryNode>();
            node->kind = QueryNode::Kind::AND;
            node->children.push_back(std::move(left));
            node->children.push_back(parse_unary());
            left = std::move(node);
        }
        return left;
    }

    std::unique_ptr<QueryNode> parse_unary() {
        if (word_is("not")) {
            next();
            auto node = std::make_unique<QueryNode>();
            node->kind = QueryNode::Kind::NOT;
            // Recursing into parse_unary rather than parse_or limits not to the next operand: "not
            // a and b" is AND(NOT a, b).
            node->children.push_back(parse_unary());
            return node;
        }
        if (peek().kind == Token::Kind::LPAREN) {
            next();
            auto node = parse_or();
            if (next().kind != Token::Kind::RPAREN) throw QueryError("missing ')'");
            return node;
        }
        return parse_term();
    }

    bool parse_bool() {
        const Token& v = next();
        if (v.kind != Token::Kind::WORD || (lower(v.text) != "true" && lower(v.text) != "false")) {
            throw QueryError("expected true or false");
        }
        return lower(v.text) == "true";
    }

    std::unique_ptr<QueryNode> parse_term() {
        auto node = std::make_unique<QueryNode>();
        // A leading string can only be the form 'x' in parents, where the value comes before the
        // field.
        if (peek().kind == Token::Kind::STRING) {
            node->value = next().text;
            if (!word_is("in")) throw QueryError("expected 'in'");
            next();
            const Token& f = next();
            if (f.kind != Token::Kind::WORD || !IN_FIELDS.count(f.text)) throw QueryError("bad field after 'in'");
            node->kind = QueryNode::Kind::IN;
            node->field = f.text;
            return node;
        }
        const Token& f = next();
        if (f.kind != Token::Kind::WORD) throw QueryError("expected a field");
        node->field = f.text;
        node->kind = QueryNode::Kind::COMPARE;
        if (BOOL_FIELDS.count(f.text)) {
            node->is_bool = true;
            if (peek().kind == Token::Kind::OP) {
                node->op = next().text;
                if (node->op != "=" && node->op != "!=") throw QueryError("bad operator for " + f.text);
                node->bool_value = parse_bool();
            } else {
                node->op = "=";  // a bare flag means "= true"
                node->bool_value = true;
            }
            return node;
        }
        if (f.text == "appProperties" || f.text == "properties") {
            if (!word_is("has")) throw QueryError("expected 'has'");
            next();
            if (next().kind != Token::Kind::LBRACE) throw QueryError("expected '{'");
            // Reads one name = 'text' pair inside the braces, as in properties has { key='a' and
            // value='b' }. The and between the pairs is consumed in this branch, so parse_and does
            // not see it as a conjunction.
            auto kv = [&](const char* name, std::string& out) {
                if (!word_is(name)) throw QueryError(std::string("expected ") + name);
                next();
                if (next().text != "=") throw QueryError("expected '='");
                const Token& s = next();
                if (s.kind != Token::Kind::STRING) throw QueryError("expected a string");
                out = s.text;
            };
            kv("key", node->value);
            if (!word_is("and")) throw QueryError("expected 'and'");
            next();
            kv("value", node->value2);
            if (next().kind != Token::Kind::RBRACE) throw QueryError("expected '}'");
            node->kind = QueryNode::Kind::HAS;
            return node;
        }
        if (!TEXT_FIELDS.count(f.text) && !TIME_FIELDS.count(f.text)) throw QueryError("unknown field " + f.text);
        if (word_is("contains")) {
            next();
            node->op = "contains";
            if (TIME_FIELDS.count(f.text)) throw QueryError("contains is not valid for " + f.text);
        } else if (peek().kind == Token::Kind::OP) {
            node->op = next().text;
            // Text has no ordering here, so name < 'b' is refused, and fullText accepts nothing
            // but contains.
            bool ordered = node->op != "=" && node->op != "!=";
            if (f.text == "fullText" || (ordered && TEXT_FIELDS.count(f.text))) {
                throw QueryError("bad operator for " + f.text);
            }
        } else {
            throw QueryError("expected an operator after " + f.text);
        }
        const Token& v = next();
        if (v.kind != Token::Kind::STRING) throw QueryError("expected a quoted value");
        node->value = v.text;
        if (TIME_FIELDS.count(f.text)) {
            // Parsing the time now makes a bad one fail the whole query at once and lets eval
            // compare without parsing for each file.
            node->time = parse_time(v.text);
            if (!node->time) throw QueryError("bad time " + v.text);
        }
        return node;
    }

    std::vector<Token> t_;
    std::size_t pos_ = 0;
};

// Matches term, ignoring case, at the start of the text or of a word inside it. For "My-Report
// 2024", rep matches at index 3 because a dash precedes it, while port does not, since it sits in
// the middle of a word. A term may span words, so "report 2024" matches too.
bool word_prefix(const std::string& text, const std::string& term) {
    std::string t = lower(text);
    std::string q = lower(term);
    if (q.empty()) return true;
    if (t.rfind(q, 0) == 0) return true;
    for (std::size_t i = 1; i < t.size(); ++i) {
        bool boundary = !std::isalnum(static_cast<unsigned char>(t[i - 1])) && std::isalnum(static_cast<unsigned char>(t[i]));
        if (boundary && t.compare(i, q.size(), q) == 0) return true;
    }
    return false;
}

bool compare_time(TimePoint a, const std::string& op, TimePoint b) {
    if (op == "=") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    if (op == ">=") return a >= b;
    return false;
}

// who must already be lowercase, since only the permission's address is folded here. The search
// goes on after an address match with another role, because a later entry may fit.
bool has_role(const File& f, const std::string& who, std::initializer_list<const char*> roles) {
    for (const auto& p : f.permissions) {
        if (lower(p.email) != who) continue;
        for (const char* r : roles) {
            if (p.role == r) return true;
        }
    }
    return false;
}

bool eval(const QueryNode& n, const File& f, const GdAccount& account, const std::string& me) {
    using K = QueryNode::Kind;
    switch (n.kind) {
        case K::ALL: return true;
        case K::AND: return eval(*n.children[0], f, account, me) && eval(*n.children[1], f, account, me);
        case K::OR: return eval(*n.children[0], f, account, me) || eval(*n.children[1], f, account, me);
        case K::NOT: return !eval(*n.children[0], f, account, me);
        case K::HAS: {
            const Json& props = n.field == "appProperties" ? f.app_properties : f.properties;
            auto it = props.find(n.value);
            return it != props.end() && it->is_string() && it->get<std::string>() == n.value2;
        }
        case K::IN: {
            if (n.field == "parents") {
                // Only direct parents count; a file deeper in the tree does not match its
                // grandparent. The value goes through resolve first, as ids do in visible_file.
                std::string parent = account.resolve(n.value);
                return std::find(f.parents.begin(), f.parents.end(), parent) != f.parents.end();
            }
            std::string who = lower(n.value == "me" ? me : n.value);
            if (n.field == "owners") return !f.drive_id.size() && lower(f.owner_email) == who;
            // The owner passes as writer and reader without needing a permission entry. A
            // commenter is a reader but not a writer.
            if (n.field == "writers") return lower(f.owner_email) == who || has_role(f, who, {"writer", "organizer", "fileOrganizer"});
            return lower(f.owner_email) == who || has_role(f, who, {"reader", "commenter", "writer", "organizer", "fileOrganizer"});
        }
        case K::COMPARE: break;
    }
    if (n.is_bool) {
        bool actual = false;
        if (n.field == "trashed") actual = f.trashed;
        else if (n.field == "starred") actual = f.starred;
        else if (n.field == "sharedWithMe") actual = f.shared_with_me.has_value();
        return n.op == "=" ? actual == n.bool_value : actual != n.bool_value;
    }
    if (n.time) {
        std::optional<TimePoint> actual;
        if (n.field == "modifiedTime") actual = f.modified;
        else if (n.field == "createdTime") actual = f.created;
        else if (n.field == "viewedByMeTime") actual = f.viewed_by_me;
        else if (n.field == "sharedWithMeTime") actual = f.shared_with_me;
        // A time the file lacks fails every operator, even !=, so a file with no viewed time
        // cannot match a viewedByMeTime condition.
        return actual && compare_time(*actual, n.op, *n.time);
    }
    // = and != compare exact case, while contains goes to word_prefix: name = 'report' misses a
    // file called Report, but name contains 'report' finds it.
    if (n.field == "name") {
        if (n.op == "=") return f.name == n.value;
        if (n.op == "!=") return f.name != n.value;
        return word_prefix(f.name, n.value);
    }
    if (n.field == "mimeType") {
        if (n.op == "=") return f.mime_type == n.value;
        if (n.op == "!=") return f.mime_type != n.value;
        return f.mime_type.find(n.value) != std::string::npos;
    }
    // fullText: the name, the description and the content of small held text.
    std::string needle = lower(n.value);
    if (lower(f.name).find(needle) != std::string::npos || lower(f.description).find(needle) != std::string::npos) {
        return true;
    }
    // Content is searched only up to and including 1,048,576 bytes; larger or generated blobs are
    // skipped, so a query does not load them whole.
    if (f.blob && !f.blob->is_generated() && f.blob->size() <= 1024 * 1024) {
        return lower(f.blob->all()).find(needle) != std::string::npos;
    }
    return false;
}

}  // namespace

Query::Query() : root_(std::make_unique<QueryNode>()) {}
Query::~Query() = default;
// A moved-from Query has a null root_, so assign to it again before calling matches or
// required_parent.
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;

Query Query::parse(const std::string& text) {
    Query q;
    bool blank = std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    // Blank text keeps the ALL node; sent to Parser it would fail with "expected a field".
    if (!blank) q.root_ = Parser(tokenize(text)).parse_all();
    return q;
}

bool Query::matches(const File& file, const GdAccount& account, const std::string& me_email) const {
    return eval(*root_, file, account, me_email);
}

// Gives a parent that any match must have, as written in the query and not resolved. OR and NOT
// are not entered, as a parent named there is not required: "'A' in parents or starred" gives
// nothing.
std::optional<std::string> Query::required_parent() const {
    // Walk the top-level conjunction.
    std::vector<const QueryNode*> stack{root_.get()};
    while (!stack.empty()) {
        // The right child is popped first, so "'A' in parents and 'B' in parents" gives B. Either
        // answer is correct, since a match needs both.
        const QueryNode* n = stack.back();
        stack.pop_back();
        if (n->kind == QueryNode::Kind::AND) {
            for (const auto& c : n->children) stack.push_back(c.get());
        } else if (n->kind == QueryNode::Kind::IN && n->field == "parents") {
            return n->value;
        }
    }
    return std::nullopt;
}

}  // namespace orvane::fakecloud::gd
