#include "PatternBudget.h"

#include <re2/re2.h>

#include <cstdio>
#include <iterator>
#include <mutex>

#include "TextScanLog.h"
#include "platform/module_pin.h"
#include "platform/text.h"

namespace Telemetry {

namespace {

thread_local SearchClock::time_point t_deadline = SearchClock::time_point::max();

bool IsSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One code point as an RE2 escape: "\x{HHHH}" (letters and digits as they are).
std::string Literal(wchar_t c) {
  if ((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) {
    return std::string(1, static_cast<char>(c));
  }
  char text[16];
  std::snprintf(text, sizeof text, "\\x{%X}", static_cast<unsigned>(c));
  return text;
}

// The character classes as std::regex_traits<wchar_t> of the classic locale
// sees them: ASCII only.
constexpr char kDigit[] = "0-9";
constexpr char kWord[] = "0-9A-Za-z_";
constexpr char kSpace[] = "\\t\\n\\x{B}\\f\\r ";
// ECMAScript's "." stops at the line terminators.
constexpr char kAnyButTerminator[] = "[^\\n\\r\\x{2028}\\x{2029}]";

// "\n" "\t" "\v" "\f" "\r" as the control character, 0 for anything else.
wchar_t ControlEscape(wchar_t c) {
  switch (c) {
    case L'n': return L'\n';
    case L't': return L'\t';
    case L'v': return L'\v';
    case L'f': return L'\f';
    case L'r': return L'\r';
    default: return 0;
  }
}

bool IsSyntax(wchar_t c) { return std::wstring_view(L"^$\\.*+?()[]{}|/-").find(c) != std::wstring_view::npos; }

// A quantifier at p ("*", "+", "?", "{n}", "{n,}", "{n,m}", each maybe
// followed by "?"), appended to out; false when the text there is none of them
// or RE2 cannot repeat that often.
bool Quantifier(const std::wstring& p, std::size_t& i, std::string& out) {
  const wchar_t c = p[i];
  if (c == L'*' || c == L'+' || c == L'?') {
    out.push_back(static_cast<char>(c));
    ++i;
  } else {
    std::size_t j = i + 1;
    auto number = [&](long& value) {
      const std::size_t from = j;
      value = 0;
      while (j < p.size() && p[j] >= L'0' && p[j] <= L'9' && value <= 1000) {
        value = value * 10 + (p[j] - L'0');
        ++j;
      }
      return j > from && value <= 1000;
    };
    long low = 0, high = -1;
    if (!number(low)) return false;
    std::string text = "{" + std::to_string(low);
    if (j < p.size() && p[j] == L',') {
      ++j;
      text += ",";
      if (j < p.size() && p[j] != L'}') {
        if (!number(high) || high < low) return false;
        text += std::to_string(high);
      }
    }
    if (j >= p.size() || p[j] != L'}') return false;
    out += text + "}";
    i = j + 1;
  }
  if (i < p.size() && p[i] == L'?') {
    out.push_back('?');
    ++i;
  }
  return true;
}

// A class from its "[" at p[i]; false when it holds something outside the subset.
bool Class(const std::wstring& p, std::size_t& i, std::string& out) {
  ++i;
  out += "[";
  if (i < p.size() && p[i] == L'^') {
    out += "^";
    ++i;
  }
  if (i < p.size() && p[i] == L']') return false;  // "[]" differs between the engines
  bool first = true;
  // One member that stands for one character; 0 when it is a class escape.
  auto single = [&](wchar_t& value) -> bool {
    if (p[i] == L'\\') {
      if (i + 1 >= p.size()) return false;
      const wchar_t e = p[i + 1];
      if (const wchar_t control = ControlEscape(e)) {
        value = control;
      } else if (IsSyntax(e)) {
        value = e;
      } else {
        return false;
      }
      i += 2;
      return true;
    }
    if (p[i] == L'[' || IsSurrogate(p[i])) return false;
    value = p[i++];
    return true;
  };
  while (i < p.size() && p[i] != L']') {
    if (p[i] == L'\\' && i + 1 < p.size() &&
        (p[i + 1] == L'd' || p[i + 1] == L'w' || p[i + 1] == L's')) {
      out += p[i + 1] == L'd' ? kDigit : p[i + 1] == L'w' ? kWord : kSpace;
      i += 2;
      first = false;
      continue;
    }
    if (p[i] == L'-' && (first || (i + 1 < p.size() && p[i + 1] == L']'))) {
      out += "\\-";
      ++i;
      first = false;
      continue;
    }
    wchar_t low = 0;
    if (!single(low)) return false;
    if (i + 1 < p.size() && p[i] == L'-' && p[i + 1] != L']') {
      ++i;
      wchar_t high = 0;
      if (!single(high) || high < low) return false;
      out += Literal(low) + "-" + Literal(high);
    } else {
      out += Literal(low);
    }
    first = false;
  }
  if (i >= p.size()) return false;
  ++i;
  out += "]";
  return true;
}

// A bidirectional iterator over wide text that counts its steps and throws
// BudgetExceeded once the deadline has passed, so a backtracking match cannot
// outlive its budget.
class BudgetedIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = wchar_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const wchar_t*;
  using reference = const wchar_t&;

  BudgetedIterator() = default;
  BudgetedIterator(const wchar_t* p, std::uint64_t* steps, SearchClock::time_point deadline)
      : p_(p), steps_(steps), deadline_(deadline) {}
  reference operator*() const {
    Step();
    return *p_;
  }
  BudgetedIterator& operator++() {
    Step();
    ++p_;
    return *this;
  }
  BudgetedIterator operator++(int) {
    BudgetedIterator old = *this;
    ++*this;
    return old;
  }
  BudgetedIterator& operator--() {
    Step();
    --p_;
    return *this;
  }
  BudgetedIterator operator--(int) {
    BudgetedIterator old = *this;
    --*this;
    return old;
  }
  bool operator==(const BudgetedIterator& other) const {
    Step();
    return p_ == other.p_;
  }
  bool operator!=(const BudgetedIterator& other) const { return !(*this == other); }

 private:
  void Step() const {
    if (steps_ != nullptr && (++*steps_ & 0x3FFF) == 0 && SearchClock::now() > deadline_) {
      throw BudgetExceeded();
    }
  }
  const wchar_t* p_ = nullptr;
  std::uint64_t* steps_ = nullptr;
  SearchClock::time_point deadline_{};
};

}  // namespace

ScopedSearchDeadline::ScopedSearchDeadline(SearchClock::time_point deadline)
    : previous_(t_deadline) {
  t_deadline = deadline;
}

ScopedSearchDeadline::~ScopedSearchDeadline() { t_deadline = previous_; }

SearchClock::time_point CurrentSearchDeadline() { return t_deadline; }

std::string Re2OfEcmaScript(const std::wstring& p) {
  std::string out;
  bool canRepeat = false;  // the last item is an atom a quantifier may follow
  for (std::size_t i = 0; i < p.size();) {
    const wchar_t c = p[i];
    if (IsSurrogate(c)) return "";
    switch (c) {
      case L'*':
      case L'+':
      case L'?':
      case L'{':
        if (!canRepeat || !Quantifier(p, i, out)) return "";
        canRepeat = false;
        continue;
      case L'(':
        if (i + 1 < p.size() && p[i + 1] == L'?') {
          if (i + 2 >= p.size() || p[i + 2] != L':') return "";
          out += "(?:";
          i += 3;
        } else {
          out += "(";
          ++i;
        }
        canRepeat = false;
        continue;
      case L')':
        out += ")";
        ++i;
        canRepeat = true;
        continue;
      case L'|':
        out += "|";
        ++i;
        canRepeat = false;
        continue;
      case L'^':
      case L'$':
        out.push_back(static_cast<char>(c));
        ++i;
        canRepeat = false;
        continue;
      case L'.':
        out += kAnyButTerminator;
        ++i;
        canRepeat = true;
        continue;
      case L'[':
        if (!Class(p, i, out)) return "";
        canRepeat = true;
        continue;
      case L']':
      case L'}':
        return "";
      case L'\\': {
        if (i + 1 >= p.size()) return "";
        const wchar_t e = p[i + 1];
        i += 2;
        canRepeat = true;
        if (const wchar_t control = ControlEscape(e)) {
          out += Literal(control);
        } else if (IsSyntax(e)) {
          out += Literal(e);
        } else if (e == L'd' || e == L'w' || e == L's') {
          out += std::string("[") + (e == L'd' ? kDigit : e == L'w' ? kWord : kSpace) + "]";
        } else if (e == L'D' || e == L'W' || e == L'S') {
          out += std::string("[^") + (e == L'D' ? kDigit : e == L'W' ? kWord : kSpace) + "]";
        } else {
          return "";
        }
        continue;
      }
      default:
        out += Literal(c);
        ++i;
        canRepeat = true;
    }
  }
  return out;
}

void KeepLinearEngineLoaded() {
  static std::once_flag pinned;
  std::call_once(pinned, [] {
    // Any function of the library names it, whatever its file is called.
    if (vexa::platform::PinLibraryHolding(reinterpret_cast<const void*>(&re2::RE2::QuoteMeta)) !=
        vexa::platform::kErrorSuccess) {
      VEXA_LOG(Warning, nullptr, L"The linear-time regex library could not be kept loaded");
    }
  });
}

NamePattern::NamePattern(const std::wstring& pattern) : regex_(pattern) {
  const std::string translated = Re2OfEcmaScript(pattern);
  // A name that is not valid UTF-8 reaches RE2 with U+FFFD for its stray
  // bytes: only a pattern that never names U+FFFD cannot tell them apart.
  patternHasReplacement_ = pattern.find(L'\uFFFD') != std::wstring::npos;
  if (translated.empty() && !pattern.empty()) return;
  if (patternHasReplacement_) return;
  KeepLinearEngineLoaded();
  RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_unique<re2::RE2>(translated, options);
  if (compiled->ok()) linear_ = std::move(compiled);
}

NamePattern::~NamePattern() = default;

bool NamePattern::Matches(const std::wstring& name, SearchClock::time_point deadline) const {
  if (linear_ != nullptr) {
    std::wstring replaced = name;
    for (wchar_t& c : replaced) {
      if (IsSurrogate(c)) c = L'\uFFFD';
    }
    const std::string utf8 = vexa::platform::WideToUtf8(replaced);
    return linear_->Match(utf8, 0, utf8.size(), re2::RE2::ANCHOR_BOTH, nullptr, 0);
  }
  std::uint64_t steps = 0;
  const BudgetedIterator begin(name.data(), &steps, deadline);
  const BudgetedIterator end(name.data() + name.size(), &steps, deadline);
  return std::regex_match(begin, end, regex_);
}

}  // namespace Telemetry
