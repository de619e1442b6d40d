/*
 * Turns the XPath-like query text into one predicate closure. Tokenize splits the text into tokens
 * and always ends the list with an End token. Parser then reads them top-down: Or calls And, And
 * calls Unary, and Unary calls Term. Each level returns an EventFilter that wraps the closures of
 * its operands. Scope tells Term which names and attributes are allowed inside the current
 * brackets: "System[" switches to System terms, and "Provider[" switches to the @Name test. Any
 * unexpected token fails the whole parse. `out` is assigned only when ParseSelect succeeds.
 */
#include "event_filter.h"

#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace vexa::evtlog {

namespace {

// Op covers only =, !=, <, <=, > and >=. The words and, or and not arrive as Name tokens and are
// recognised by the parser.
enum class Tok {
  Name,
  At,
  String,
  Number,
  Op,
  LBracket,
  RBracket,
  LParen,
  RParen,
  Comma,
  Star,
  End
};

// For String tokens, text holds the characters between the quotes, without the quotes themselves.
struct Token {
  Tok kind;
  std::string text;
};

// Appends tokens to `out`. Returns false on an unterminated quote, a lone '!', or any character
// outside the accepted set. For example, "EventID>=4" gives Name "EventID", Op ">=", Number "4",
// End.
bool Tokenize(const std::string& s, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Tok::Name, s.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      // A hex literal keeps its 0x prefix in the token text, and ParseNumber reads it back as base
      // 16.
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        j += 2;
        while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      } else {
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      out.push_back({Tok::Number, s.substr(i, j - i)});
      i = j;
    } else if (c == '\'' || c == '"') {
      // There is no escape handling; a string ends at the next quote of the same kind. So the
      // other kind of quote may appear inside: "it's" yields it's.
      const std::size_t end = s.find(c, i + 1);
      if (end == std::string::npos) return false;
      out.push_back({Tok::String, s.substr(i + 1, end - i - 1)});
      i = end + 1;
    } else if (c == '=') {
      out.push_back({Tok::Op, "="});
      ++i;
    } else if (c == '!' || c == '<' || c == '>') {
      if (i + 1 < s.size() && s[i + 1] == '=') {
        out.push_back({Tok::Op, s.substr(i, 2)});
        i += 2;
      } else if (c == '!') {
        // '!' is only valid as the first half of "!=".
        return false;
      } else {
        out.push_back({Tok::Op, std::string(1, c)});
        ++i;
      }
    } else {
      Tok kind;
      switch (c) {
        case '@':
          kind = Tok::At;
          break;
        case '[':
          kind = Tok::LBracket;
          break;
        case ']':
          kind = Tok::RBracket;
          break;
        case '(':
          kind = Tok::LParen;
          break;
        case ')':
          kind = Tok::RParen;
          break;
        case ',':
          kind = Tok::Comma;
          break;
        case '*':
          kind = Tok::Star;
          break;
        default:
          return false;
      }
      out.push_back({kind, std::string(1, c)});
      ++i;
    }
  }
  // The End sentinel lets Peek read past the last real token without a bounds check.
  out.push_back({Tok::End, ""});
  return true;
}

// Needs only == and < from T. The tokenizer produces just the six operators, so anything that is
// not one of the first five is ">=".
template <typename T>
bool Compare(const std::string& op, const T& a, const T& b) {
  if (op == "=") return a == b;
  if (op == "!=") return !(a == b);
  if (op == "<") return a < b;
  if (op == "<=") return !(b < a);
  if (op == ">") return b < a;
  return !(a < b);  // ">="
}

bool CompareText(const std::string& op, const std::string& a, const std::string& b) {
  // Applies the operator to CompareNoCase's result against zero. "<" therefore holds when a's
  // result against b is below zero.
  return Compare(op, platform::CompareNoCase(std::string_view(a), std::string_view(b)), 0);
}

// Accepts String tokens as well as Number tokens, so EventID='4624' parses like EventID=4624.
// Returns nullopt on empty text, a non-digit, or a value above UINT64_MAX. For example, "0x1F"
// gives 31, while "0x" stays base 10 and fails on the 'x'.
std::optional<std::uint64_t> ParseNumber(const Token& t) {
  if (t.kind != Tok::Number && t.kind != Tok::String) return std::nullopt;
  const std::string& s = t.text;
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t i = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < s.size(); ++i) {
    int digit;
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // v*base+digit fits in 64 bits exactly when v <= (UINT64_MAX-digit)/base. So
    // 18446744073709551615 parses, but 18446744073709551616 gives nullopt.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return v;
}

// Selects which terms Term accepts at the current bracket level. Term accepts nothing in DataName.
enum class Scope { Event, System, EventData, Provider, Security, TimeCreated, DataName };

// at_ indexes the next unread token in t_. depth_ counts the calls to Or that are currently open.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Accepts "*" or "Event", either alone (a filter that matches everything) or with exactly one
  // bracketed predicate. Any token after the closing bracket fails.
  bool ParseSelect(EventFilter& out) {
    if (!(Peek().kind == Tok::Star || (Peek().kind == Tok::Name && Peek().text == "Event")))
      return false;
    ++at_;
    if (Peek().kind == Tok::End) {
      out = [](const EventRecord&, std::int64_t) { return true; };
      return true;
    }
    if (!Accept(Tok::LBracket)) return false;
    EventFilter f;
    if (!Or(Scope::Event, f) || !Accept(Tok::RBracket) || Peek().kind != Tok::End) return false;
    out = std::move(f);
    return true;
  }

 private:
  const Token& Peek(std::size_t ahead = 0) const {
    // Clamps to the last token, which is End, so looking ahead past the input yields End.
    return t_[std::min(at_ + ahead, t_.size() - 1)];
  }
  bool Accept(Tok kind) {
    if (Peek().kind != kind) return false;
    ++at_;
    return true;
  }
  bool AcceptName(const char* name) {
    if (Peek().kind != Tok::Name || Peek().text != name) return false;
    ++at_;
    return true;
  }
  bool Op(std::string& op) {
    if (Peek().kind != Tok::Op) return false;
    op = Peek().text;
    ++at_;
    return true;
  }
  bool Literal(Token& out) {
    if (Peek().kind != Tok::String && Peek().kind != Tok::Number) return false;
    out = Peek();
    ++at_;
    return true;
  }

  // Or has the lowest precedence, and both Or and And group left to right. So "a and b or c" reads
  // as (a and b) or c.
  bool Or(Scope scope, EventFilter& out) {
    // Nesting is bounded: a query of 64 KiB of "(" must not exhaust the stack.
    if (++depth_ > kMaxDepth) return false;
    // Decrements depth_ on every return path, including failures, so sibling subexpressions each
    // start from the same depth.
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    EventFilter left;
    if (!And(scope, left)) return false;
    while (AcceptName("or")) {
      EventFilter right;
      if (!And(scope, right)) return false;
      // The || and && operators short-circuit, so the right closure runs only when the left one
      // leaves the result open.
      left = [l = std::move(left), r = std::move(right)](const EventRecord& e, std::int64_t n) {
        return l(e, n) || r(e, n);
      };
    }
    out = std::move(left);
    return true;
  }
  bool And(Scope scope, EventFilter& out) {
    EventFilter left;
    if (!Unary(scope, left)) return false;
    while (AcceptName("and")) {
      EventFilter right;
      if (!Unary(scope, right)) return false;
      left = [l = std::move(left), r = std::move(right)](const EventRecord& e, std::int64_t n) {
        return l(e, n) && r(e, n);
      };
    }
    out = std::move(left);
    return true;
  }
  bool Unary(Scope scope, EventFilter& out) {
    // "not" counts as an operator only when the next token is "(". Otherwise the name goes to
    // Term, which rejects it.
    if (Peek().kind == Tok::Name && Peek().text == "not" && Peek(1).kind == Tok::LParen) {
      at_ += 2;
      EventFilter inner;
      if (!Or(scope, inner) || !Accept(Tok::RParen)) return false;
      out = [i = std::move(inner)](const EventRecord& e, std::int64_t n) { return !i(e, n); };
      return true;
    }
    if (Accept(Tok::LParen)) {
      // Parentheses, not() and brackets all re-enter through Or, so kMaxDepth limits all three
      // kinds of nesting together.
      return Or(scope, out) && Accept(Tok::RParen);
    }
    return Term(scope, out);
  }

  // Element[ predicate ] where the predicate is read in `inner`.
  bool Bracketed(Scope inner, EventFilter& out) {
    return Accept(Tok::LBracket) && Or(inner, out) && Accept(Tok::RBracket);
  }

  bool Term(Scope scope, EventFilter& out) {
    switch (scope) {
      case Scope::Event:
        if (AcceptName("System")) return Bracketed(Scope::System, out);
        if (AcceptName("EventData")) return Bracketed(Scope::EventData, out);
        return false;
      case Scope::System:
        return SystemTerm(out);
      case Scope::EventData:
        return DataTerm(out);
      case Scope::Provider:
        return AttributeTerm(
            "Name",
            [](const EventRecord& e) -> std::optional<std::string> {
              if (!e.hasProvider) return std::nullopt;
              return e.provider;
            },
            out);
      case Scope::Security:
        return AttributeTerm(
            "UserID",
            [](const EventRecord& e) -> std::optional<std::string> {
              // An empty userId counts as absent, just like a missing provider.
              if (e.userId.empty()) return std::nullopt;
              return e.userId;
            },
            out);
      case Scope::TimeCreated:
        return TimeTerm(out);
      case Scope::DataName:
        return false;
    }
    return false;
  }

  // Parses "@name op literal". If the getter yields nullopt, the test is false whatever the
  // operator.
  bool AttributeTerm(const char* name, std::optional<std::string> (*get)(const EventRecord&),
                     EventFilter& out) {
    std::string op;
    Token literal;
    if (!Accept(Tok::At) || !AcceptName(name) || !Op(op) || !Literal(literal)) return false;
    out = [get, op, value = literal.text](const EventRecord& e, std::int64_t) {
      const std::optional<std::string> v = get(e);
      return v.has_value() && CompareText(op, *v, value);
    };
    return true;
  }

  // Two forms. timediff compares an event's age in milliseconds against the literal; @SystemTime
  // compares the event time against a parsed timestamp. Events without a time never match either
  // form.
  bool TimeTerm(EventFilter& out) {
    std::string op;
    Token literal;
    if (AcceptName("timediff")) {
      if (!Accept(Tok::LParen) || !Accept(Tok::At) || !AcceptName("SystemTime") ||
          !Accept(Tok::RParen) || !Op(op) || !Literal(literal)) {
        return false;
      }
      const std::optional<std::uint64_t> ms = ParseNumber(literal);
      // Rejects a literal beyond INT64_MAX/10000, the largest millisecond span that 100 ns ticks
      // in an int64 can express.
      if (!ms || *ms > static_cast<std::uint64_t>(INT64_MAX / 10000)) return false;
      out = [op, ms = static_cast<std::int64_t>(*ms)](const EventRecord& e, std::int64_t now) {
        // Dividing the tick difference by 10000 gives milliseconds. An event 2 s older than now
        // gives 20000000/10000 = 2000, so "<= 86400000" keeps the last day's events.
        return e.hasTime && Compare(op, (now - e.time) / 10000, ms);
      };
      return true;
    }
    if (!Accept(Tok::At) || !AcceptName("SystemTime") || !Op(op) || !Literal(literal)) return false;
    std::int64_t when = 0;
    // ParseSystemTime is defined in event_store.cpp and returns the same 100 ns tick unit that the
    // store uses.
    if (!ParseSystemTime(literal.text, when)) return false;
    out = [op, when](const EventRecord& e, std::int64_t) {
      return e.hasTime && Compare(op, e.time, when);
    };
    return true;
  }

  // The element name is consumed first, then matched. An unknown name fails later, at the text
  // lookup.
  bool SystemTerm(EventFilter& out) {
    if (Peek().kind != Tok::Name) return false;
    const std::string name = Peek().text;
    ++at_;
    if (name == "Provider") return Bracketed(Scope::Provider, out);
    if (name == "Security") return Bracketed(Scope::Security, out);
    if (name == "TimeCreated") return Bracketed(Scope::TimeCreated, out);
    std::string op;
    Token literal;
    // Without a comparison, the term is true when any mask bit is set in Keywords. With keywords
    // 0x30, band(Keywords, 0x10) is true, and band(Keywords, 0x10) = 0 is false.
    if (name == "band") {
      Token mask;
      if (!Accept(Tok::LParen) || !AcceptName("Keywords") || !Accept(Tok::Comma) ||
          !Literal(mask) || !Accept(Tok::RParen)) {
        return false;
      }
      const std::optional<std::uint64_t> m = ParseNumber(mask);
      if (!m) return false;
      if (Peek().kind != Tok::Op) {
        out = [m = *m](const EventRecord& e, std::int64_t) { return (e.keywords & m) != 0; };
        return true;
      }
      if (!Op(op) || !Literal(literal)) return false;
      const std::optional<std::uint64_t> v = ParseNumber(literal);
      if (!v) return false;
      out = [m = *m, op, v = *v](const EventRecord& e, std::int64_t) {
        return Compare(op, e.keywords & m, v);
      };
      return true;
    }
    if (!Op(op) || !Literal(literal)) return false;
    using Number = std::uint64_t (*)(const EventRecord&);
    Number number = nullptr;
    if (name == "EventID") number = [](const EventRecord& e) -> std::uint64_t { return e.eventId; };
    if (name == "Level") number = [](const EventRecord& e) -> std::uint64_t { return e.level; };
    if (name == "Task") number = [](const EventRecord& e) -> std::uint64_t { return e.task; };
    if (name == "Opcode") number = [](const EventRecord& e) -> std::uint64_t { return e.opcode; };
    if (name == "Keywords") number = [](const EventRecord& e) { return e.keywords; };
    if (name == "EventRecordID") number = [](const EventRecord& e) { return e.recordId; };
    if (number != nullptr) {
      // Number fields need a numeric literal, so EventID='abc' fails the parse rather than never
      // matching.
      const std::optional<std::uint64_t> v = ParseNumber(literal);
      if (!v) return false;
      out = [number, op, v = *v](const EventRecord& e, std::int64_t) {
        return Compare(op, number(e), v);
      };
      return true;
    }
    using Text = const std::string& (*)(const EventRecord&);
    Text text = nullptr;
    if (name == "Channel")
      text = [](const EventRecord& e) -> const std::string& { return e.channel; };
    if (name == "Computer")
      text = [](const EventRecord& e) -> const std::string& { return e.computer; };
    if (text == nullptr) return false;
    out = [text, op, v = literal.text](const EventRecord& e, std::int64_t) {
      return CompareText(op, text(e), v);
    };
    return true;
  }

  // Accepts Data[@Name op 'x'], Data[@Name op 'x'] op 'y', and Data op 'y'. Both tests must pass
  // on the same entry: Data[@Name='User']='bob' needs an entry named User whose value is bob. An
  // event with no Data entries never matches.
  bool DataTerm(EventFilter& out) {
    if (!AcceptName("Data")) return false;
    std::optional<std::pair<std::string, std::string>> nameTest;  // op, name
    if (Accept(Tok::LBracket)) {
      std::string op;
      Token literal;
      if (!Accept(Tok::At) || !AcceptName("Name") || !Op(op) || !Literal(literal) ||
          !Accept(Tok::RBracket)) {
        return false;
      }
      nameTest.emplace(op, literal.text);
    }
    std::optional<std::pair<std::string, std::string>> valueTest;  // op, value
    if (Peek().kind == Tok::Op) {
      std::string op;
      Token literal;
      if (!Op(op) || !Literal(literal)) return false;
      valueTest.emplace(op, literal.text);
    } else if (!nameTest) {
      return false;  // a bare "Data" selects nothing testable
    }
    out = [nameTest, valueTest](const EventRecord& e, std::int64_t) {
      for (const auto& [name, value] : e.data) {
        if (nameTest && !CompareText(nameTest->first, name, nameTest->second)) continue;
        if (valueTest && !CompareText(valueTest->first, value, valueTest->second)) continue;
        return true;
      }
      return false;
    };
    return true;
  }

  // Caps nesting at 64 open Or levels. Deeper input fails the parse instead of recursing further.
  static constexpr int kMaxDepth = 64;
  std::vector<Token> t_;
  std::size_t at_ = 0;
  int depth_ = 0;
};

}  // namespace

bool ParseEventFilter(const std::string& xpath, EventFilter& out) {
  // A token error and a grammar error both end up as the same false result.
  std::vector<Token> tokens;
  if (!Tokenize(xpath, tokens)) return false;
  Parser parser(std::move(tokens));
  return parser.ParseSelect(out);
}

}  // namespace vexa::evtlog
