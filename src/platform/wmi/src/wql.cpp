// WQL: SELECT (* | name {, name}) FROM class [WHERE condition].
#include <cctype>
#include <cstdlib>

#include "model.h"
#include "platform/text.h"

namespace vexa::wmi::detail {

namespace {

// Bounds on what a query may hold, so that neither the parser nor the
// evaluation recurses without limit.
constexpr std::size_t kMaxQueryBytes = 64 * 1024;
// kMaxNesting limits NOT and parenthesis depth; kMaxPredicates limits predicates in the whole
// query, however they are combined.
constexpr int kMaxNesting = 64;
constexpr int kMaxPredicates = 512;

struct Token {
  enum Kind { Name, String, Integer, Symbol, End } kind = End;
  std::string text;
};

// Fails on an unknown character, an unclosed string, or digits followed directly by a letter, '_'
// or '.', so "1.5" and "12ab" are rejected. Success always ends with an End token, so the parser's
// Peek never runs past the vector.
bool Tokenize(const std::string& text, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (std::isalpha(c) || c == '_') {
      std::size_t j = i;
      while (j < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
        ++j;
      out.push_back({Token::Name, text.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(c) || (c == '-' && i + 1 < text.size() &&
                                   std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
      std::size_t j = i + 1;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() &&
          (std::isalpha(static_cast<unsigned char>(text[j])) || text[j] == '_' || text[j] == '.'))
        return false;
      out.push_back({Token::Integer, text.substr(i, j - i)});
      i = j;
    } else if (c == '\'' || c == '"') {
      std::string value;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < text.size()) {
        // A backslash takes the next character literally, so 'it\'s' yields it's. A backslash as
        // the last character is kept, and the string then fails as unclosed.
        if (text[j] == '\\' && j + 1 < text.size()) {
          value.push_back(text[j + 1]);
          j += 2;
        } else if (text[j] == static_cast<char>(c)) {
          closed = true;
          ++j;
          break;
        } else {
          value.push_back(text[j++]);
        }
      }
      if (!closed) return false;
      out.push_back({Token::String, value});
      i = j;
    } else {
      // Two-character symbols come first so that "<=" is not split into "<" and "=".
      static const char* const kSymbols[] = {"<>", "!=", "<=", ">=", "=", "<",
                                             ">",  "(",  ")",  ",",  "*"};
      bool matched = false;
      for (const char* symbol : kSymbols) {
        const std::size_t n = std::char_traits<char>::length(symbol);
        if (text.compare(i, n, symbol) == 0) {
          out.push_back({Token::Symbol, symbol});
          i += n;
          matched = true;
          break;
        }
      }
      if (!matched) return false;
    }
  }
  out.push_back({Token::End, ""});
  return true;
}

// These words, in any case, cannot be used as property or class names.
bool IsKeyword(const std::string& word) {
  static const char* const kKeywords[] = {"SELECT", "FROM", "WHERE", "AND",  "OR",   "NOT",
                                          "LIKE",   "IS",   "NULL",  "TRUE", "FALSE"};
  for (const char* keyword : kKeywords) {
    if (SameName(word, keyword)) return true;
  }
  return false;
}

// A recursive-descent parser: OR binds loosest, then AND, then NOT, parentheses and single
// predicates. Each binary chain builds a left-leaning tree.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  bool ParseQuery(Query& out) {
    if (!Keyword("SELECT")) return false;
    if (Symbol("*")) {
      out.all = true;
    } else {
      do {
        std::string name;
        if (!PropertyName(name)) return false;
        out.columns.push_back(name);
      } while (Symbol(","));
    }
    if (!Keyword("FROM")) return false;
    if (!PropertyName(out.className)) return false;
    if (Keyword("WHERE")) {
      Condition condition;
      if (!ParseOr(condition)) return false;
      out.where = std::move(condition);
    }
    // Any leftover token before End rejects the whole query.
    return Peek().kind == Token::End;
  }

 private:
  // pos_ can't pass the End token, because no matcher below consumes End.
  const Token& Peek() const { return tokens_[pos_]; }
  bool Keyword(const char* word) {
    if (Peek().kind == Token::Name && SameName(Peek().text, word)) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Symbol(const char* symbol) {
    if (Peek().kind == Token::Symbol && Peek().text == symbol) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool PropertyName(std::string& out) {
    if (Peek().kind != Token::Name || IsKeyword(Peek().text)) return false;
    out = tokens_[pos_++].text;
    return true;
  }
  bool ParseOr(Condition& out) {
    Condition left;
    if (!ParseAnd(left)) return false;
    while (Keyword("OR")) {
      Condition right;
      if (!ParseAnd(right)) return false;
      Condition both;
      both.kind = Condition::Or;
      // "a OR b OR c" becomes Or(Or(a, b), c).
      both.operands = {std::move(left), std::move(right)};
      left = std::move(both);
    }
    out = std::move(left);
    return true;
  }
  bool ParseAnd(Condition& out) {
    Condition left;
    if (!ParseUnary(left)) return false;
    while (Keyword("AND")) {
      Condition right;
      if (!ParseUnary(right)) return false;
      Condition both;
      both.kind = Condition::And;
      both.operands = {std::move(left), std::move(right)};
      left = std::move(both);
    }
    out = std::move(left);
    return true;
  }
  bool ParseUnary(Condition& out) {
    // Each NOT and each '(' passes through here again, so the 65th nested level fails.
    if (++depth_ > kMaxNesting) return false;
    const bool parsed = ParseUnaryAt(out);
    --depth_;
    return parsed;
  }
  bool ParseUnaryAt(Condition& out) {
    if (Keyword("NOT")) {
      Condition inner;
      if (!ParseUnary(inner)) return false;
      out.kind = Condition::Not;
      out.operands = {std::move(inner)};
      return true;
    }
    if (Symbol("(")) {
      if (!ParseOr(out)) return false;
      return Symbol(")");
    }
    return ParsePredicate(out);
  }
  bool ParseLiteral(Literal& out) {
    const Token& token = Peek();
    if (token.kind == Token::String) {
      out.kind = Literal::String;
      out.text = token.text;
    } else if (token.kind == Token::Integer) {
      out.kind = Literal::Integer;
      out.text = token.text;
      // Integers keep both the token text and the value from strtold.
      out.number = std::strtold(token.text.c_str(), nullptr);
    } else if (token.kind == Token::Name &&
               (SameName(token.text, "TRUE") || SameName(token.text, "FALSE"))) {
      out.kind = Literal::Boolean;
      // TRUE and FALSE become Boolean literals with the numbers 1 and 0.
      out.number = SameName(token.text, "TRUE") ? 1 : 0;
      out.text = out.number != 0 ? "TRUE" : "FALSE";
    } else {
      return false;
    }
    ++pos_;
    return true;
  }
  bool ParsePredicate(Condition& out) {
    // The counter rises before the property check, so every attempted predicate counts.
    if (++predicates_ > kMaxPredicates) return false;
    if (!PropertyName(out.property)) return false;
    if (Keyword("IS")) {
      out.kind = Condition::IsNull;
      out.negated = Keyword("NOT");
      return Keyword("NULL");
    }
    // NOT is allowed only before LIKE here; "x NOT = 1" is rejected.
    const bool notLike = Keyword("NOT");
    if (Keyword("LIKE")) {
      out.kind = Condition::Like;
      out.negated = notLike;
      // A LIKE pattern has to be a string literal.
      if (Peek().kind != Token::String) return false;
      return ParseLiteral(out.literal);
    }
    if (notLike) return false;
    static const char* const kOperators[] = {"=", "<>", "!=", "<", ">", "<=", ">="};
    for (const char* op : kOperators) {
      if (Symbol(op)) {
        out.kind = Condition::Compare;
        // Symbol compares whole tokens, so list order doesn't matter; "!=" is stored as "<>" so
        // that Ordered sees a single spelling.
        out.op = std::string(op) == "!=" ? "<>" : op;
        return ParseLiteral(out.literal);
      }
    }
    return false;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int predicates_ = 0;
};

const Property* FindValue(const Instance& instance, const std::string& name) {
  for (const Property& p : instance) {
    if (SameName(p.name, name)) return &p;
  }
  return nullptr;
}

// Values held as BSTR are compared as text, except 64-bit integer types, which are compared
// numerically.
bool IsTextual(const Property& p) {
  return (p.value.vt == VT_BSTR) && p.type != CIM_SINT64 && p.type != CIM_UINT64;
}

int CompareTexts(const std::string& a, const std::string& b) {
  return vexa::platform::CompareNoCase(std::string_view(a), std::string_view(b));
}

// Maps a signed comparison onto the operator; any operator not listed falls through to ">=".
bool Ordered(int comparison, const std::string& op) {
  if (op == "=") return comparison == 0;
  if (op == "<>") return comparison != 0;
  if (op == "<") return comparison < 0;
  if (op == ">") return comparison > 0;
  if (op == "<=") return comparison <= 0;
  return comparison >= 0;  // ">="
}

// Succeeds only when the whole text is numeric, so "12x" and "" fail.
bool ParseNumber(const std::string& text, long double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtold(text.c_str(), &end);
  return end != nullptr && *end == '\0';
}

// Widens the text and case-folds each unit, so LIKE ignores case beyond ASCII.
std::u32string Fold(const std::string& utf8) {
  const std::wstring wide = vexa::platform::Utf8ToWide(utf8);
  std::u32string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) out.push_back(static_cast<char32_t>(vexa::platform::FoldCase(c)));
  return out;
}

}  // namespace

// An ASCII, byte-by-byte case-insensitive comparison; strings of different lengths never match.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool ParseWql(const std::string& text, Query& out) {
  // out is reset first, so a failed parse never leaves a partial query behind.
  out = Query{};
  if (text.size() > kMaxQueryBytes) return false;
  std::vector<Token> tokens;
  if (!Tokenize(text, tokens)) return false;
  return Parser(std::move(tokens)).ParseQuery(out);
}

// Collects each predicate's property depth-first, duplicates kept; operator nodes have no
// property.
void ConditionProperties(const Condition& condition, std::vector<std::string>& out) {
  if (!condition.property.empty()) out.push_back(condition.property);
  for (const Condition& operand : condition.operands) ConditionProperties(operand, out);
}

// '%' matches any run, '_' matches one character, and "[...]" matches a set with ranges like a-z
// and a leading '^' to negate it. Matching "a%c" against "abc": 'a' matches, '%' records its
// position, 'c' fails on 'b', so we retry one character later, where 'c' matches.
bool LikeMatch(const std::u32string& pattern, const std::u32string& text) {
  // Backtracking over the last '%' seen, as a wildcard matcher does.
  std::size_t p = 0, t = 0, starP = std::u32string::npos, starT = 0;
  auto one = [&](std::size_t& pi, char32_t c) -> int {  // 1 match, 0 no, -1 bad pattern
    if (pattern[pi] == U'_') {
      ++pi;
      return 1;
    }
    if (pattern[pi] == U'[') {
      std::size_t j = pi + 1;
      bool negate = j < pattern.size() && pattern[j] == U'^';
      if (negate) ++j;
      bool found = false;
      const std::size_t first = j;
      // A ']' directly after '[' or '[^' is a literal member, so "[]a]" matches ']' or 'a'.
      while (j < pattern.size() && (pattern[j] != U']' || j == first)) {
        if (j + 2 < pattern.size() && pattern[j + 1] == U'-' && pattern[j + 2] != U']') {
          if (c >= pattern[j] && c <= pattern[j + 2]) found = true;
          j += 3;
        } else {
          if (c == pattern[j]) found = true;
          ++j;
        }
      }
      // An unterminated bracket makes the whole match fail, not just this character.
      if (j >= pattern.size()) return -1;
      pi = j + 1;
      return found != negate ? 1 : 0;
    }
    if (pattern[pi] == c) {
      ++pi;
      return 1;
    }
    return 0;
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'%') {
      starP = p++;
      starT = t;
      continue;
    }
    std::size_t next = p;
    const int matched = p < pattern.size() ? one(next, text[t]) : 0;
    if (matched < 0) return false;
    if (matched == 1) {
      p = next;
      ++t;
    } else if (starP != std::u32string::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'%') ++p;
  return p == pattern.size();
}

// A missing property makes Like and Compare false but IsNull true, so "NOT x = 1" is true for an
// instance without x.
bool Evaluate(const Condition& c, const Instance& instance) {
  switch (c.kind) {
    case Condition::And:
      return Evaluate(c.operands[0], instance) && Evaluate(c.operands[1], instance);
    case Condition::Or:
      return Evaluate(c.operands[0], instance) || Evaluate(c.operands[1], instance);
    case Condition::Not:
      return !Evaluate(c.operands[0], instance);
    case Condition::IsNull: {
      const Property* p = FindValue(instance, c.property);
      const bool isNull = p == nullptr || p->value.vt == VT_NULL || p->value.vt == VT_EMPTY;
      return isNull != c.negated;
    }
    case Condition::Like: {
      const Property* p = FindValue(instance, c.property);
      // Arrays never match LIKE, and NOT LIKE is false for them as well.
      if (p == nullptr || p->value.vt == VT_NULL || (p->value.vt & VT_ARRAY) != 0) return false;
      return LikeMatch(Fold(c.literal.text), Fold(PlainText(p->value))) != c.negated;
    }
    case Condition::Compare: {
      const Property* p = FindValue(instance, c.property);
      if (p == nullptr || p->value.vt == VT_NULL || p->value.vt == VT_EMPTY ||
          (p->value.vt & VT_ARRAY) != 0)
        return false;
      // Text comparison is used only when the literal is a string and the property is textual.
      // Otherwise both sides are compared as numbers: Size = '10' compares 10 with a numeric Size,
      // while Size = 'ten' is false.
      if (c.literal.kind == Literal::String && IsTextual(*p)) {
        return Ordered(CompareTexts(PlainText(p->value), c.literal.text), c.op);
      }
      long double value = 0, wanted = c.literal.number;
      if (!NumberOf(*p, value)) return false;
      if (c.literal.kind == Literal::String && !ParseNumber(c.literal.text, wanted)) {
        return false;
      }
      // Value 5 with "<=" and a literal 7 gives -1, so the result is true.
      return Ordered(value < wanted ? -1 : value > wanted ? 1 : 0, c.op);
    }
  }
  return false;
}

// Returns the first integer equality found while descending through AND only, left side first;
// conditions under OR or NOT give no hint, since they don't restrict every match.
std::optional<KeyHint> FindKeyHint(const Condition& c) {
  if (c.kind == Condition::Compare && c.op == "=" && c.literal.kind == Literal::Integer) {
    return KeyHint{c.property, c.literal.number};
  }
  if (c.kind == Condition::And) {
    if (auto hint = FindKeyHint(c.operands[0])) return hint;
    return FindKeyHint(c.operands[1]);
  }
  return std::nullopt;
}

}  // namespace vexa::wmi::detail
